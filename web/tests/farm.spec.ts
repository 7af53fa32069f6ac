import { expect, test } from '@playwright/test';
import { acceptsConnections, eventually, listMiners, rows, scanAndWait, setFarm } from './support';

test('set key on three miners of which one is unreachable, then delete it from the two that took it', async ({ page }) => {
  const miners = await listMiners(page.request);
  const targets = miners.filter((m) => m.asic_status === 'supported' && !m.has_agent_key && m.mac).slice(0, 3);
  expect(targets).toHaveLength(3);
  const [good1, good2, broken] = targets;

  await page.goto('/miners');
  await expect(rows(page)).toHaveCount(miners.length);
  for (const m of targets) await page.getByLabel(`Select ${m.ip}`, { exact: true }).check();
  await expect(page.getByTestId('table-summary')).toContainText('3 selected');
  await page.getByRole('button', { name: /Farm membership/ }).click();
  await expect(page).toHaveURL(/\/farm$/);

  setFarm({ [broken.ip]: { online: false } });
  try {
    // The farm applies its control file within about a second: wait until the miner is gone.
    await eventually(async () => !(await acceptsConnections(broken.ip, 80)), `${broken.ip} to refuse connections`, 10_000);
    await page.getByRole('button', { name: /Set key on 3 selected/ }).click();
    const result = page.getByTestId('batch-result');
    await expect(result).toHaveAttribute('data-status', 'partial');
    await expect(page.getByTestId('batch-message')).toHaveText('Set API keys on 2 out of 3 ASICs');
    for (const m of [good1, good2]) {
      await expect(result.locator(`tr[data-mac="${m.mac}"]`)).toHaveAttribute('data-code', 'success');
      await expect(result.locator(`tr[data-mac="${m.mac}"]`)).toContainText('Success');
    }
    const failed = result.locator(`tr[data-mac="${broken.mac}"]`);
    await expect(failed).toHaveAttribute('data-code', /^error:/);
    await expect(failed.locator('td').nth(2)).not.toBeEmpty();
  } finally {
    setFarm({});
  }
  await eventually(() => acceptsConnections(broken.ip, 80), `${broken.ip} to listen again`, 10_000);

  // The next scan finds the key on the two miners, and the open table shows it.
  await page.goto('/miners');
  await scanAndWait(page.request);
  for (const m of [good1, good2]) await expect(page.locator(`tr[data-ip="${m.ip}"] td`).nth(12)).toHaveText('yes');

  // Delete the key again from those two (the page was loaded afresh, so nothing is selected).
  await expect(page.getByTestId('table-summary')).toContainText('0 selected');
  for (const m of [good1, good2]) await page.getByLabel(`Select ${m.ip}`, { exact: true }).check();
  await page.getByRole('button', { name: /Farm membership/ }).click();
  page.once('dialog', (d) => d.accept());
  await page.getByRole('button', { name: 'Delete key' }).click();
  await expect(page.getByTestId('batch-result')).toHaveAttribute('data-status', 'success');
  await expect(page.getByTestId('batch-message')).toHaveText('API key cleared on 2 of 2 ASICs');
});
