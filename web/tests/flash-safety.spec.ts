// A bulk flash is a deliberate act: it is confirmed before anything is sent, its width is
// bounded, a running task can be found again after a reload, failed miners can be retried on
// their own, and cached files can be deleted.
import { expect, test, type APIRequestContext, type Page } from '@playwright/test';
import { agentURL, eventually, listMiners, pickFirstInCatalog, setFarmAndWait, type Miner } from './support';

const flashRoute = /\/api\/v1\/miners\/firmware\/(install|update)$/;

interface CatalogChoice {
  version: string;
  asic: string;
  board: string;
  memory: string;
  url: string;
}

// The first file of the mock service's catalog, as the screen's first choice at every level.
async function firstCatalogFile(request: APIRequestContext): Promise<CatalogChoice> {
  const r = await request.get(`${agentURL}/api/v1/firmwares`);
  expect(r.status()).toBe(200);
  const version = (await r.json()).firmwares[0].versions[0];
  const asic = version.asics[0];
  const board = asic.boards[0];
  const memory = board.memories[0];
  return { version: version.version, asic: asic.asic, board: board.board, memory: memory.memory, url: memory.files[0].url };
}

function fileName(url: string): string {
  return new URL(url).pathname.split('/').filter(Boolean).pop() ?? '';
}

// Members of the farm (they hold the agent's key, which an upload carries), and one miner
// outside it that stands guard for the farm's control document.
async function flashableMiners(page: Page): Promise<{ managed: Miner[]; sentinel: string }> {
  const probe = await page.request.get(`${agentURL}/api/v1/miners/firmware/tasks`);
  test.skip(probe.status() !== 200, `firmware flashing is not available in this agent (task list answered ${probe.status()})`);
  const all = await listMiners(page.request);
  const managed = all.filter((m) => m.asic_status === 'managed' && m.mac);
  const sentinel = all.find((m) => m.asic_status !== 'managed')?.ip;
  expect(sentinel).toBeTruthy();
  return { managed, sentinel: sentinel as string };
}

// Every flash request the page sends, with its body.
function recordFlashRequests(page: Page): { route: string; body: Record<string, unknown> }[] {
  const sent: { route: string; body: Record<string, unknown> }[] = [];
  page.on('request', (r) => {
    const m = flashRoute.exec(r.url());
    if (r.method() === 'POST' && m) sent.push({ route: m[1], body: r.postDataJSON() });
  });
  return sent;
}

async function taskIds(request: APIRequestContext): Promise<Set<string>> {
  const r = await request.get(`${agentURL}/api/v1/miners/firmware/tasks`);
  return new Set(((await r.json()).tasks ?? []).map((t: { task_id: string }) => t.task_id));
}

interface EndedTask {
  status: string;
  miners: { mac: string; status: string; result_code?: string; version_before?: string; version_after?: string }[];
}

async function taskEnded(request: APIRequestContext, id: string): Promise<EndedTask> {
  return eventually(
    async () => {
      const t = await (await request.get(`${agentURL}/api/v1/miners/firmware/tasks/${id}`)).json();
      return t.status !== 'running' && t;
    },
    `flash task ${id} to end`,
    120_000,
  );
}

async function startInstall(request: APIRequestContext, macs: string[], url: string, parallel: string): Promise<string> {
  const r = await request.post(`${agentURL}/api/v1/miners/firmware/install`, { data: { asic_macs: macs, firmware_url: url, max_parallel_updates: parallel } });
  expect(r.status()).toBe(200);
  return (await r.json()).task_id as string;
}

test('a bulk flash starts only once the operator confirms what it will do', async ({ page }) => {
  const { managed } = await flashableMiners(page);
  const targets = managed.slice(0, 2);
  expect(targets).toHaveLength(2);
  const sent = recordFlashRequests(page);
  const before = await taskIds(page.request);

  await page.goto('/firmware');
  await pickFirstInCatalog(page);
  for (const m of targets) await page.getByLabel(`Select ${m.ip}`, { exact: true }).check();
  await page.locator('.hint a').first().click();
  const url = await page.locator('#flash-url').inputValue();
  await page.locator('#flash-parallel').fill('2');
  await page.locator('#flash-pilot').check();

  const review = page.getByRole('button', { name: /^Install on 2 selected/ });
  const dialog = page.getByRole('dialog');
  await review.click();
  await expect(dialog).toBeVisible();
  await expect(dialog.getByRole('heading')).toHaveText(`Install ${fileName(url)} on 2 miners?`);
  await expect(dialog.getByTestId('confirm-miners')).toHaveText('2');
  await expect(dialog.getByTestId('confirm-file')).toContainText(fileName(url));
  await expect(dialog.getByTestId('confirm-parallel')).toHaveText('2');
  await expect(dialog.getByTestId('confirm-pilot')).toContainText('On');
  const confirm = dialog.getByRole('button', { name: 'Install on 2 miners' });
  await expect(confirm).toBeFocused();

  // Escape and Cancel both close it with nothing sent.
  await page.keyboard.press('Escape');
  await expect(dialog).toBeHidden();
  await review.click();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await expect(dialog).toBeHidden();
  expect(sent).toHaveLength(0);
  expect(await taskIds(page.request)).toEqual(before);

  // Enter confirms: one request, one task, followed live to its end.
  await review.click();
  await expect(confirm).toBeFocused();
  await page.keyboard.press('Enter');
  const view = page.getByTestId('flash-task');
  await expect(view).toBeVisible();
  await expect(dialog).toBeHidden();
  await expect(view).toHaveAttribute('data-status', 'completed', { timeout: 120_000 });
  expect(sent).toEqual([
    { route: 'install', body: { asic_macs: targets.map((m) => m.mac), max_parallel_updates: '2', pilot: true, firmware_url: url } },
  ]);
  const after = await taskIds(page.request);
  const created = [...after].filter((id) => !before.has(id));
  expect(created).toEqual([await view.getAttribute('data-task')]);
});

test('miners at a time is bounded from 1 to 50, in the form and by the agent', async ({ page }) => {
  const { managed } = await flashableMiners(page);
  const target = managed[0];
  const { url } = await firstCatalogFile(page.request);
  await page.goto('/firmware');
  await page.getByLabel(`Select ${target.ip}`, { exact: true }).check();
  await page.locator('#flash-url').fill(url);
  const input = page.locator('#flash-parallel');
  await expect(input).toHaveAttribute('min', '1');
  await expect(input).toHaveAttribute('max', '50');
  const review = page.getByRole('button', { name: /^Install on 1 selected/ });
  const cases: [string, boolean][] = [
    ['51', false],
    ['0', false],
    ['2.5', false],
    ['50', true],
    ['1', true],
    ['', true],
  ];
  for (const [value, ok] of cases) {
    await input.fill(value);
    if (ok) {
      await expect(page.getByTestId('parallel-error'), value).toBeHidden();
      await expect(review, value).toBeEnabled();
    } else {
      await expect(page.getByTestId('parallel-error'), value).toHaveText('Miners at a time must be a whole number from 1 to 50.');
      await expect(review, value).toBeDisabled();
    }
  }
  // An empty field is the agent's default, and the confirmation says which.
  await review.click();
  await expect(page.getByRole('dialog').getByTestId('confirm-parallel')).toHaveText('3');
  await page.keyboard.press('Escape');

  const before = await taskIds(page.request);
  for (const route of ['install', 'update']) {
    const r = await page.request.post(`${agentURL}/api/v1/miners/firmware/${route}`, {
      data: { asic_macs: [target.mac], firmware_url: url, version: '1.0', max_parallel_updates: '51' },
    });
    expect(r.status(), route).toBe(400);
    expect(await r.json(), route).toEqual({ code: 2, error_code: 'binding_error', message: 'max_parallel_updates must be between 1 and 50' });
  }
  expect(await taskIds(page.request)).toEqual(before);
});

test('a running task is opened again from the task list after a reload and followed to its end', async ({ page }) => {
  const { managed, sentinel } = await flashableMiners(page);
  const target = managed[2];
  const { url } = await firstCatalogFile(page.request);
  // The miner takes its time to answer the upload, so the task is still running after the reload.
  await setFarmAndWait(page.request, sentinel, { [target.ip]: { fault: 'slow', delay_ms: 15_000, path: '/api/v1/firmware/update' } });
  try {
    await page.goto('/firmware');
    const id = await startInstall(page.request, [target.mac as string], url, '1');
    await page.reload();
    const listed = page.getByRole('table', { name: 'Flash tasks' }).locator(`tr[data-task="${id}"]`);
    await expect(listed).toContainText('running');
    await expect(page.getByTestId('flash-task')).toHaveCount(0);
    await listed.getByRole('button', { name: 'Open' }).click();

    const view = page.getByTestId('flash-task');
    await expect(view).toHaveAttribute('data-task', id);
    await expect(view).toHaveAttribute('data-status', 'running');
    const row = view.locator(`tr[data-mac="${target.mac}"]`);
    await expect(row).toHaveAttribute('data-status', 'running');
    await expect(row).toContainText(target.ip);
    // No reload from here on: the open view follows the flash by itself.
    await expect(view).toHaveAttribute('data-status', 'completed', { timeout: 120_000 });
    await expect(row).toHaveAttribute('data-stage', 'done');
    await expect(row).toContainText('100%');
    // The firmware versions before and after, as the agent recorded them for the miner.
    const recorded = (await taskEnded(page.request, id)).miners[0];
    if (recorded.version_before || recorded.version_after)
      await expect(row.getByTestId('versions')).toHaveText(`${recorded.version_before || '?'} → ${recorded.version_after || '…'}`);
    else await expect(row.getByTestId('versions')).toHaveCount(0);
  } finally {
    await setFarmAndWait(page.request, sentinel, {});
  }
});

test('the failed miners of a task can be shown alone and flashed again in a new task', async ({ page }) => {
  const { managed, sentinel } = await flashableMiners(page);
  const targets = managed.slice(3, 6);
  expect(targets).toHaveLength(3);
  const [good, ...bad] = targets;
  const failedMACs = bad.map((m) => m.mac as string);
  const { url } = await firstCatalogFile(page.request);
  const sent = recordFlashRequests(page);

  // Two of the three refuse the upload.
  await setFarmAndWait(
    page.request,
    sentinel,
    Object.fromEntries(bad.map((m) => [m.ip, { fault: 'status', status: 500, path: '/api/v1/firmware/update' }])),
  );
  let first: string;
  try {
    first = await startInstall(page.request, targets.map((m) => m.mac as string), url, '2');
    const ended = await taskEnded(page.request, first);
    expect(ended.status).toBe('partial');
  } finally {
    await setFarmAndWait(page.request, sentinel, {});
  }

  await page.goto('/firmware');
  // The history keeps the failures: filtered, the task shows its failed miners only.
  const history = page.getByRole('table', { name: 'Flash history' }).locator(`tr[data-task="${first}"]`);
  await expect(history).toContainText(`${good.mac}: success`);
  await page.getByRole('checkbox', { name: 'Failed miners only', exact: true }).check();
  await expect(history.locator('[data-mac]')).toHaveCount(2);
  await expect(history).not.toContainText(good.mac as string);
  for (const mac of failedMACs) await expect(history.locator(`[data-mac="${mac}"]`)).toContainText('error:firmware_upload_failed');
  // A retry from the history asks first too; cancelled, it sends nothing.
  await history.getByRole('button', { name: 'Retry failed miners' }).click();
  await expect(page.getByRole('dialog').getByTestId('confirm-miners')).toContainText('2');
  await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
  expect(sent).toHaveLength(0);

  // The task opened from the list: filtered to its failures, then retried on exactly them.
  await page.getByRole('table', { name: 'Flash tasks' }).locator(`tr[data-task="${first}"]`).getByRole('button', { name: 'Open' }).click();
  const view = page.getByTestId('flash-task');
  await expect(view).toHaveAttribute('data-task', first);
  await expect(view.locator('tbody tr')).toHaveCount(3);
  await view.getByRole('checkbox', { name: /^Failed miners only/ }).check();
  await expect(view.locator('tbody tr')).toHaveCount(2);
  for (const mac of failedMACs) {
    await expect(view.locator(`tr[data-mac="${mac}"]`)).toHaveAttribute('data-result', 'error:firmware_upload_failed');
    await expect(view.locator(`tr[data-mac="${mac}"]`)).toContainText('Firmware upload to device failed');
  }
  await view.getByRole('button', { name: 'Retry failed miners' }).click();
  const dialog = page.getByRole('dialog');
  await expect(dialog.getByTestId('confirm-miners')).toContainText('2');
  await expect(dialog.getByTestId('confirm-file')).toContainText(fileName(url));
  await expect(dialog.getByTestId('confirm-parallel')).toHaveText('2');
  await dialog.getByRole('button', { name: 'Install on 2 miners' }).click();

  await expect(view).not.toHaveAttribute('data-task', first);
  const second = (await view.getAttribute('data-task')) as string;
  expect(sent).toEqual([{ route: 'install', body: { asic_macs: failedMACs, max_parallel_updates: '2', firmware_url: url } }]);
  await expect(view).toHaveAttribute('data-status', 'completed', { timeout: 120_000 });
  const retried = await taskEnded(page.request, second);
  expect(retried.miners.map((m) => [m.mac, m.result_code])).toEqual(failedMACs.map((mac) => [mac, 'success']));
});

test('a cached file is deleted after a confirmation, and a failed delete says why', async ({ page }) => {
  const choice = await firstCatalogFile(page.request);
  // Fills the cache with the catalog's first file and returns its name.
  const cacheIt = async (): Promise<string> => {
    const r = await page.request.post(`${agentURL}/api/v1/firmware/download-local`, {
      data: { version: choice.version, asic: choice.asic, board: choice.board, memory: choice.memory },
    });
    expect(r.status()).toBe(200);
    const started = await r.json();
    if (started.status === 'already_cached') return started.filename as string;
    const done = await eventually(
      async () => {
        const t = await (await page.request.get(`${agentURL}/api/v1/firmware/download-local/${started.task_id}`)).json();
        return t.status !== 'downloading' && t;
      },
      'the local download to end',
      60_000,
    );
    expect(done.status).toBe('completed');
    return done.filename as string;
  };
  const cachedNames = async () =>
    ((await (await page.request.get(`${agentURL}/api/v1/firmware/cached`)).json()) as { filename: string }[]).map((f) => f.filename);

  const name = await cacheIt();
  const probe = await page.request.delete(`${agentURL}/api/v1/firmware/cached/${encodeURIComponent('no-such-file.bin')}`);
  test.skip((probe.headers()['content-type'] ?? '').startsWith('text/html'), 'this agent has no route to delete a cached file');

  await page.goto('/firmware');
  const table = page.getByRole('table', { name: 'Cached firmware' });
  const dialog = page.getByRole('dialog');
  await expect(table.locator(`tr[data-file="${name}"]`)).toBeVisible();
  await page.getByRole('button', { name: `Delete ${name}` }).click();
  await expect(dialog).toContainText(name);
  await page.keyboard.press('Escape');
  await expect(dialog).toBeHidden();
  expect(await cachedNames()).toContain(name);

  await page.getByRole('button', { name: `Delete ${name}` }).click();
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await expect(page.getByTestId('cache-note')).toHaveText(`Deleted ${name} from the cache.`);
  await expect(table.locator(`tr[data-file="${name}"]`)).toHaveCount(0);
  expect(await cachedNames()).not.toContain(name);

  // Gone by the time the operator confirms: the agent's answer is shown.
  expect(await cacheIt()).toBe(name);
  await page.getByRole('button', { name: 'Refresh' }).click();
  await page.getByRole('button', { name: `Delete ${name}` }).click();
  expect((await page.request.delete(`${agentURL}/api/v1/firmware/cached/${encodeURIComponent(name)}`)).status()).toBe(200);
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await expect(page.getByTestId('cache-note')).toContainText(`Could not delete ${name}`);
  await expect(page.getByTestId('cache-note')).toHaveAttribute('role', 'alert');
});
