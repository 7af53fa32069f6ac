import { expect, test } from '@playwright/test';
import { agentURL, listMiners, pickFirstInCatalog, rows } from './support';

test('catalog browser, local download with progress, and the cached list', async ({ page }) => {
  await page.goto('/firmware');
  await pickFirstInCatalog(page);
  const file = (await page.getByRole('table', { name: 'Firmware files' }).locator('tbody tr td').first().innerText()).trim();
  const cachedBefore = await (await page.request.get(`${agentURL}/api/v1/firmware/cached`)).json();

  await page.getByRole('button', { name: "Download to the agent's cache" }).click();
  // Either a download task runs to completion, or an earlier run already cached the file.
  const task = page.getByTestId('download-task');
  const already = page.getByText(/^Already in the cache:/);
  await expect(task.or(already)).toBeVisible();
  if (await task.isVisible()) {
    await expect(task).toHaveAttribute('data-status', 'completed', { timeout: 60_000 });
    await expect(page.getByTestId('download-progress')).toHaveText('100%');
  }
  const cached = (await (await page.request.get(`${agentURL}/api/v1/firmware/cached`)).json()) as { filename: string }[];
  expect(cached.length).toBeGreaterThanOrEqual(Math.max(1, cachedBefore.length));
  const table = page.getByRole('table', { name: 'Cached firmware' });
  for (const f of cached) await expect(table).toContainText(f.filename);
  console.log(`catalog file ${file}; cache holds ${cached.map((f) => f.filename).join(', ')}`);

  // Asking again answers from the cache instead of downloading.
  await page.getByRole('button', { name: "Download to the agent's cache" }).click();
  await expect(page.getByText(/^Already in the cache:/)).toBeVisible();
});

test('install firmware from a catalog URL on two miners, with live progress to completion', async ({ page }) => {
  const probe = await page.request.get(`${agentURL}/api/v1/miners/firmware/tasks`);
  // Without flashing in the agent (no endpoint, or no tracker behind it) the screen says so,
  // and there is nothing to install.
  if (probe.status() !== 200 || (probe.headers()['content-type'] ?? '').startsWith('text/html')) {
    await page.goto('/firmware');
    await expect(page.getByTestId('not-available').filter({ hasText: 'Firmware flashing' })).toBeVisible();
    test.skip(true, `firmware flashing is not available in this agent (task list answered ${probe.status()})`);
  }
  // Members of the farm: they hold the agent's key, which the upload carries.
  const miners = (await listMiners(page.request)).filter((m) => m.asic_status === 'managed' && m.mac);
  const targets = miners.slice(-2);
  expect(targets).toHaveLength(2);

  await page.goto('/firmware');
  await pickFirstInCatalog(page);
  for (const m of targets) await page.getByLabel(`Select ${m.ip}`, { exact: true }).check();
  await expect(rows(page).filter({ has: page.locator('input:checked') })).toHaveCount(2);
  await page.locator('.hint a').first().click();
  await expect(page.locator('#flash-url')).not.toHaveValue('');
  await page.locator('#flash-parallel').fill('2');

  const stages = new Set<string>();
  page.on('websocket', (ws) =>
    ws.on('framereceived', (f) => {
      const text = typeof f.payload === 'string' ? f.payload : '';
      if (text.includes('firmware_flash_progress')) stages.add(JSON.parse(text).stage);
    }),
  );
  await page.getByRole('button', { name: /^Install on 2 selected/ }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Install on 2 miners' }).click();
  const view = page.getByTestId('flash-task');
  await expect(view).toBeVisible();
  await expect(view).toHaveAttribute('data-status', 'completed', { timeout: 120_000 });
  for (const m of targets) {
    const row = view.locator(`tr[data-mac="${m.mac}"]`);
    await expect(row).toHaveAttribute('data-stage', 'done');
    await expect(row).toContainText('100%');
  }
  console.log(`flash stages pushed to the page: ${[...stages].join(', ') || 'none seen'}`);
  const id = await view.getAttribute('data-task');
  // The finished task is in the task list and in the history, with each miner's result.
  await page.reload();
  await expect(page.getByRole('table', { name: 'Flash tasks' }).locator(`tr[data-task="${id}"]`)).toContainText('completed');
  const history = page.getByRole('table', { name: 'Flash history' }).locator(`tr[data-task="${id}"]`);
  await expect(history).toContainText('completed');
  for (const m of targets) await expect(history).toContainText(`${m.mac}: success`);
});
