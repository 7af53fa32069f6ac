import { expect, test } from '@playwright/test';
import { agentURL } from './support';

test('settings: a refused value shows the agent\'s message, a valid one is saved, the password is never shown', async ({ page }) => {
  const before = (await (await page.request.get(`${agentURL}/api/v1/settings`)).json()).settings;
  await page.goto('/settings');
  const interval = page.locator('#set-scan_interval');
  await expect(interval).toHaveValue(String(before.scan_interval));
  await expect(page.locator('#set-scan_networks')).toHaveValue(before.scan_networks);
  await expect(page.locator('#set-password')).toHaveAttribute('type', 'password');
  await expect(page.locator('#set-password')).toHaveValue('');
  await expect(page.getByTestId('build-name')).toHaveText(before.build_name || '—');

  await interval.fill('59');
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByTestId('settings-note')).toHaveText('scan_interval must be at least 60');
  expect((await (await page.request.get(`${agentURL}/api/v1/settings`)).json()).settings.scan_interval).toBe(before.scan_interval);

  const next = before.scan_interval === 3600 ? 3500 : 3600;
  try {
    await interval.fill(String(next));
    await page.locator('#set-password').fill('new-miner-secret');
    await page.getByRole('button', { name: 'Save' }).click();
    await expect(page.getByTestId('settings-note')).toHaveText(/^Settings updated successfully\./);
    await expect(page.locator('#set-password')).toHaveValue('');
    const saved = await (await page.request.get(`${agentURL}/api/v1/settings`)).json();
    expect(saved.settings.scan_interval).toBe(next);
    expect(saved.settings.password).toBe('');
    await page.reload();
    await expect(interval).toHaveValue(String(next));
    expect(await page.content()).not.toContain('new-miner-secret');
  } finally {
    // The simulated miners keep the default password, which an empty one brings back.
    await page.request.post(`${agentURL}/api/v1/settings`, { data: { password: '', scan_interval: before.scan_interval } });
  }
});

test('settings: the API key is shown masked, kept when the field stays empty, and never sent back as shown', async ({ page }) => {
  const before = await (await page.request.get(`${agentURL}/api/v1/settings`)).json();
  await page.goto('/settings');
  const key = page.locator('#set-api_key');
  await expect(key).toHaveValue('');
  await expect(key).toHaveAttribute('type', 'password');
  if (before.api_key_set) {
    expect(before.settings.api_key).toMatch(/^••••/);
    await expect(key).toHaveAttribute('placeholder', before.settings.api_key);
    await expect(page.getByTestId('api-key-state')).toContainText(before.settings.api_key);
  }
  // Another change is saved without the key in the request.
  const sent: unknown[] = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/api/v1/settings')) sent.push(r.postDataJSON());
  });
  const interval = page.locator('#set-scan_interval');
  const next = before.settings.scan_interval === 3600 ? 3500 : 3600;
  try {
    await interval.fill(String(next));
    await page.getByRole('button', { name: 'Save' }).click();
    await expect(page.getByTestId('settings-note')).toHaveText(/^Settings updated successfully\./);
    expect(sent).toEqual([{ scan_interval: next }]);
    const after = await (await page.request.get(`${agentURL}/api/v1/settings`)).json();
    expect(after.settings.api_key).toBe(before.settings.api_key);
    expect(after.api_key_set).toBe(before.api_key_set);
  } finally {
    await page.request.post(`${agentURL}/api/v1/settings`, { data: { scan_interval: before.settings.scan_interval } });
  }
});

test('settings: the monitoring server choice lists the agent\'s options', async ({ page }) => {
  const answer = await (await page.request.get(`${agentURL}/api/v1/settings`)).json();
  await page.goto('/settings');
  const server = page.locator('#set-grpc_server');
  // The options arrive with the page's own settings request: each one is waited for.
  for (const o of answer.server_options ?? []) {
    await expect(server.locator('option', { hasText: o.label }).first()).toBeAttached();
  }
  await expect(server).toHaveValue(answer.settings.grpc_server || 'auto');
  if (answer.active_grpc_server) await expect(page.getByTestId('active-server')).toContainText(answer.active_grpc_server);
});

test('scan: start a scan and follow it to its end', async ({ page }) => {
  await page.goto('/scan');
  const state = page.getByTestId('scan-state');
  await expect(state).toHaveAttribute('data-running', /true|false/);
  await expect(page.getByRole('button', { name: 'Start scan' })).toBeEnabled({ timeout: 60_000 });
  const before = (await (await page.request.get(`${agentURL}/api/v1/scan/status`)).json()).scan_id ?? 0;
  await page.getByRole('button', { name: 'Start scan' }).click();
  await expect(page.getByTestId('scan-note')).toHaveText(/^(Scan started|Scan #\d+ is already running)$/);
  // The page follows the scan through its running state to its end, under a newer number.
  await expect(state).toHaveText(/^Idle · last scan #\d+$/, { timeout: 60_000 });
  await expect
    .poll(async () => Number((await state.innerText()).match(/#(\d+)/)?.[1] ?? 0), { timeout: 60_000 })
    .toBeGreaterThan(before);
  await expect(page.getByTestId('scan-results')).toContainText('Last table pushed at');
});

test('header: health state and partner links come from the agent', async ({ page }) => {
  const health = await page.request.get(`${agentURL}/api/v1/health`);
  const body = await health.json();
  await page.goto('/miners');
  const header = page.getByTestId('health');
  await expect(header).toHaveAttribute('data-state', body.status);
  await expect(header).toContainText(body.status === 'healthy' ? 'Connected to monitoring' : body.message);
  const links = await page.request.get(`${agentURL}/api/v1/partner/links`);
  if (links.status() === 200) {
    const l = await links.json();
    if (l.support_url) await expect(page.getByRole('link', { name: 'Support' })).toHaveAttribute('href', l.support_url);
  }
});

test.describe('diagnostics', () => {
  test.beforeEach(async ({ page }) => {
    const r = await page.request.post(`${agentURL}/api/v1/ping`, { data: { address: '127.0.0.1', port: 1 } });
    if (r.status() === 404 || (r.headers()['content-type'] ?? '').startsWith('text/html')) {
      await page.goto('/diagnostics');
      await page.locator('#diag-address').fill('127.0.0.1');
      await page.getByRole('button', { name: 'Test connection' }).click();
      await expect(page.getByTestId('diag-result')).toContainText('Not available in this agent');
      test.skip(true, 'this agent has no network diagnostics endpoints');
    }
  });

  test('ping a listening and a closed port, look up an address, flush the cache', async ({ page }) => {
    const port = new URL(agentURL).port;
    await page.goto('/diagnostics');
    await page.locator('#diag-address').fill('127.0.0.1');
    await page.locator('#diag-port').fill(port);
    await page.getByRole('button', { name: 'Test connection' }).click();
    await expect(page.getByTestId('diag-result')).toHaveAttribute('data-outcome', 'ok');
    await expect(page.getByTestId('diag-result')).toContainText('accepts connections');

    await page.locator('#diag-port').fill('1');
    await page.getByRole('button', { name: 'Test connection' }).click();
    await expect(page.getByTestId('diag-result')).toHaveAttribute('data-outcome', 'error');
    await expect(page.getByTestId('diag-result')).toContainText('Failed to connect to 127.0.0.1:1');

    await page.getByRole('button', { name: 'DNS lookup' }).click();
    await expect(page.getByTestId('diag-result')).toContainText('Address: 127.0.0.1');

    await page.getByRole('button', { name: 'Flush DNS cache' }).click();
    await expect(page.getByTestId('diag-result')).toContainText(/flush|Failed to execute/i);
  });
});
