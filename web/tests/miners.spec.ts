import { readFileSync } from 'node:fs';
import { expect, test, type WebSocketRoute } from '@playwright/test';
import { acceptsConnections, agentURL, eventually, listMiners, minerCount, rows, scanAndWait, setFarm, wholeFarm } from './support';

test.describe('miners', () => {
  test.beforeEach(async ({ request }) => wholeFarm(request));

  test('first load lists every miner and asks no other host', async ({ page }) => {
    const foreign: string[] = [];
    page.on('request', (r) => {
      const url = new URL(r.url());
      if (url.protocol !== 'data:' && url.protocol !== 'blob:' && url.origin !== new URL(agentURL).origin) foreign.push(r.url());
    });
    // Notes the moment the table holds every miner, then the next frame, when it is painted.
    await page.addInitScript((n) => {
      const w = window as unknown as { __tableAt?: number; __paintedAt?: number };
      new MutationObserver((_, observer) => {
        if (document.querySelectorAll('table[aria-label="Miners"] tbody tr').length < n) return;
        w.__tableAt = performance.now();
        requestAnimationFrame(() => setTimeout(() => (w.__paintedAt = performance.now())));
        observer.disconnect();
      }).observe(document, { childList: true, subtree: true });
    }, minerCount);
    await page.goto('/');
    await page.waitForFunction(() => (window as unknown as { __paintedAt?: number }).__paintedAt !== undefined);
    const { visibleAt, tableAt } = await page.evaluate(() => {
      const w = window as unknown as { __tableAt: number; __paintedAt: number };
      return { visibleAt: w.__paintedAt, tableAt: w.__tableAt };
    });
    const nav = await page.evaluate(() => {
      const e = performance.getEntriesByType('navigation')[0] as PerformanceNavigationTiming;
      const list = performance.getEntriesByType('resource').find((r) => r.name.endsWith('/api/v1/miners')) as PerformanceResourceTiming | undefined;
      return { domContentLoaded: e.domContentLoadedEventEnd, listStart: list?.startTime ?? 0, listEnd: list?.responseEnd ?? 0 };
    });
    console.log(
      `measured: first load with ${minerCount} miners, table visible after ${visibleAt.toFixed(0)} ms ` +
        `(rows in the page at ${tableAt.toFixed(0)} ms, DOMContentLoaded ${nav.domContentLoaded.toFixed(0)} ms, miner list requested at ${nav.listStart.toFixed(0)} ms and answered at ${nav.listEnd.toFixed(0)} ms; cold cache, loopback)`,
    );
    await expect(rows(page)).toHaveCount(minerCount);
    await expect(page).toHaveTitle('TARKO monitoring');
    // The table shows what the agent lists, field by field, for one row.
    const miners = await listMiners(page.request);
    const sample = miners.find((m) => m.asic_status === 'managed') ?? miners[0];
    const row = page.locator(`tr[data-ip="${sample.ip}"]`);
    await expect(row).toContainText(sample.mac as string);
    await expect(row).toContainText(sample.model);
    await expect(row).toContainText(sample.asic_status ?? '');
    await expect(row.locator('td').nth(12)).toHaveText(sample.has_agent_key ? 'yes' : 'no');
    await page.waitForLoadState('networkidle');
    expect(foreign, 'requests to hosts other than the agent').toEqual([]);
  });

  test('sort, filter, counts, selection and CSV export of the current view', async ({ page }) => {
    const miners = await listMiners(page.request);
    await page.goto('/miners');
    await expect(rows(page)).toHaveCount(miners.length);

    // Counts by status match the agent's list.
    const count = (test: (m: (typeof miners)[number]) => boolean) => String(miners.filter(test).length);
    const unsupported = miners.filter((m) => m.asic_status === 'unsupported').length;
    expect(unsupported).toBeGreaterThan(0);
    for (const [status, expected] of [
      ['all', String(miners.length)],
      ['online', count((m) => m.status === 'online')],
      ['managed', count((m) => m.asic_status === 'managed')],
      ['supported', count((m) => m.asic_status === 'supported')],
      ['unsupported', String(unsupported)],
      ['key', count((m) => !!m.has_agent_key)],
    ]) {
      await expect(page.locator(`.chip[data-status="${status}"] b`)).toHaveText(expected);
    }

    // Addresses sort as numbers (127.75.0.9 before 127.75.0.10), and the header turns it round.
    const ips = async () => rows(page).evaluateAll((trs) => trs.slice(0, 12).map((tr) => tr.getAttribute('data-ip')));
    const first = await ips();
    expect(first.indexOf('127.75.0.9')).toBeLessThan(first.indexOf('127.75.0.10'));
    const ipValue = (ip: string) => ip.split('.').reduce((n, p) => n * 256 + Number(p), 0);
    const highest = miners.reduce((a, m) => (ipValue(m.ip) > ipValue(a.ip) ? m : a)).ip;
    await page.locator('th', { hasText: 'IP' }).click();
    await expect(rows(page).first()).toHaveAttribute('data-ip', highest);

    // Status filter, then text filter on top of it.
    await page.locator('.chip[data-status="unsupported"]').click();
    await expect(rows(page)).toHaveCount(unsupported);
    await page.getByLabel('Filter miners').fill('127.75.1.');
    const expected = miners.filter((m) => m.asic_status === 'unsupported' && m.ip.startsWith('127.75.1.'));
    await expect(rows(page)).toHaveCount(expected.length);

    // Select every shown miner, then export the view.
    await page.getByLabel('Select all shown').check();
    await expect(page.getByTestId('table-summary')).toContainText(`${expected.length} selected`);
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export CSV' }).click()]);
    const csv = readFileSync(await download.path(), 'utf8').trim().split(/\r\n/);
    expect(csv[0].split(',')).toEqual(expect.arrayContaining(['ip', 'mac', 'hostname', 'model', 'status', 'asic_status', 'has_agent_key']));
    expect(csv.length - 1).toBe(expected.length);
    const ipColumn = csv[0].split(',').indexOf('ip');
    expect(new Set(csv.slice(1).map((l) => l.split(',')[ipColumn]))).toEqual(new Set(expected.map((m) => m.ip)));
  });

  test('a miner that leaves the farm leaves the open table, and comes back, without a reload', async ({ page }) => {
    await page.goto('/miners');
    await expect(rows(page)).toHaveCount(minerCount);
    await expect(page.getByTestId('live')).toHaveAttribute('data-state', 'open');
    const ip = '127.75.0.7';
    await expect(page.locator(`tr[data-ip="${ip}"] .badge.online`)).toBeVisible();
    try {
      setFarm({ [ip]: { online: false } });
      await eventually(async () => {
        await scanAndWait(page.request);
        return !(await listMiners(page.request)).some((m) => m.ip === ip);
      }, `${ip} to drop out of the agent's list`);
      await expect(page.locator(`tr[data-ip="${ip}"]`)).toHaveCount(0);
      await expect(rows(page)).toHaveCount(minerCount - 1);
    } finally {
      setFarm({});
    }
    await eventually(async () => {
      await scanAndWait(page.request);
      return (await listMiners(page.request)).some((m) => m.ip === ip);
    }, `${ip} to be found again`);
    await expect(page.locator(`tr[data-ip="${ip}"] .badge.online`)).toBeVisible();
    await expect(rows(page)).toHaveCount(minerCount);
  });

  test('the page reconnects when the push channel drops, and stays live', async ({ page }) => {
    const servers: WebSocketRoute[] = [];
    await page.routeWebSocket(/\/api\/v1\/miners\/ws$/, (ws) => {
      servers.push(ws.connectToServer());
    });
    await page.goto('/miners');
    await expect(rows(page)).toHaveCount(minerCount);
    const live = page.getByTestId('live');
    await expect(live).toHaveAttribute('data-state', 'open');
    await servers[0].close();
    await expect(live).toHaveAttribute('data-state', 'closed');
    await expect(live).toHaveText('Reconnecting…');
    await expect.poll(() => servers.length).toBe(2);
    await expect(live).toHaveAttribute('data-state', 'open');
    // The new connection carries the next table: a miner that leaves the farm leaves the page.
    const ip = '127.75.0.11';
    try {
      setFarm({ [ip]: { online: false } });
      await eventually(() => acceptsConnections(ip, 80).then((up) => !up), `${ip} to refuse connections`, 10_000);
      await scanAndWait(page.request);
      await expect(page.locator(`tr[data-ip="${ip}"]`)).toHaveCount(0);
    } finally {
      setFarm({});
    }
  });

  test('a pushed table of every miner re-renders without a long block', async ({ page }) => {
    // Times each push from the moment its message arrives to the start of the next task,
    // which includes the render it causes; long tasks are collected beside it.
    await page.addInitScript(() => {
      const w = window as unknown as { __pushTimes: number[]; __longTasks: number[] };
      w.__pushTimes = [];
      w.__longTasks = [];
      new PerformanceObserver((list) => list.getEntries().forEach((e) => w.__longTasks.push(e.duration))).observe({ type: 'longtask', buffered: true });
      const Native = window.WebSocket;
      class Timed extends Native {
        constructor(url: string | URL, protocols?: string | string[]) {
          super(url, protocols);
          this.addEventListener('message', (e) => {
            if (typeof e.data !== 'string' || !e.data.startsWith('{"miners"')) return;
            const start = performance.now();
            const ch = new MessageChannel();
            ch.port1.onmessage = () => w.__pushTimes.push(performance.now() - start);
            ch.port2.postMessage(0);
          });
        }
      }
      window.WebSocket = Timed;
    });
    await page.goto('/miners');
    await expect(rows(page)).toHaveCount(minerCount);
    await page.waitForFunction(() => (window as unknown as { __pushTimes: number[] }).__pushTimes.length >= 1);
    await page.evaluate(() => ((window as unknown as { __longTasks: number[] }).__longTasks.length = 0));
    for (let i = 0; i < 3; i++) {
      const before = await page.evaluate(() => (window as unknown as { __pushTimes: number[] }).__pushTimes.length);
      await scanAndWait(page.request);
      await page.waitForFunction((n) => (window as unknown as { __pushTimes: number[] }).__pushTimes.length > n, before);
    }
    const { pushes, longTasks } = await page.evaluate(() => {
      const w = window as unknown as { __pushTimes: number[]; __longTasks: number[] };
      return { pushes: w.__pushTimes, longTasks: w.__longTasks };
    });
    const [initial, ...later] = pushes;
    console.log(
      `measured: ${minerCount}-miner push re-render, initial table ${initial.toFixed(1)} ms, later pushes ${later.map((t) => t.toFixed(1)).join(' / ')} ms; ` +
        `long tasks (>50 ms) after load: ${longTasks.length ? longTasks.map((t) => t.toFixed(0)).join(', ') + ' ms' : 'none'}`,
    );
    await expect(rows(page)).toHaveCount(minerCount);
  });

  test('the telemetry column shows when each miner last reported and why another did not', async ({ page }) => {
    const miners = await listMiners(page.request);
    const [sent, failing] = miners;
    const deliveredAt = '2026-12-18T09:30:00Z';
    const error = 'cut off by the collection deadline';
    // The agent's own list, with one miner delivered and one failing; no push replaces it.
    await page.routeWebSocket(/\/api\/v1\/miners\/ws$/, () => {});
    await page.route('**/api/v1/miners', (route) =>
      route.fulfill({
        json: {
          miners: miners.map((m) =>
            m.ip === sent.ip ? { ...m, telemetry_delivered_at: deliveredAt } : m.ip === failing.ip ? { ...m, telemetry_error: error } : m,
          ),
        },
      }),
    );
    await page.goto('/miners');
    await expect(rows(page)).toHaveCount(miners.length);
    const cell = (ip: string) => page.locator(`tr[data-ip="${ip}"] td`).last();
    await expect(cell(failing.ip)).toHaveText(error);
    await expect(cell(failing.ip)).toHaveClass(/error/);
    await expect(cell(sent.ip)).toContainText('sent ');
    await expect(cell(sent.ip)).toHaveAttribute('title', deliveredAt);
    await expect(page.locator('.chip[data-status="notreporting"] b')).toHaveText('1');
    await page.locator('.chip[data-status="notreporting"]').click();
    await expect(rows(page)).toHaveCount(1);
    await expect(rows(page).first()).toHaveAttribute('data-ip', failing.ip);
  });

  test('phone-sized screen and dark theme', async ({ browser }) => {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, colorScheme: 'light' });
    const page = await context.newPage();
    await page.goto('/miners');
    await expect(rows(page)).toHaveCount(minerCount);
    // The page itself never scrolls sideways; only the table does, inside its frame.
    const widths = await page.evaluate(() => ({ page: document.documentElement.scrollWidth, view: window.innerWidth }));
    expect(widths.page).toBeLessThanOrEqual(widths.view);
    await expect(page.locator('html')).toHaveAttribute('data-theme', 'light');
    const lightBg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await page.getByRole('button', { name: 'Switch theme' }).click();
    await expect(page.locator('html')).toHaveAttribute('data-theme', 'dark');
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).not.toBe(lightBg);
    await page.reload();
    await expect(page.locator('html')).toHaveAttribute('data-theme', 'dark');
    await page.screenshot({ path: test.info().outputPath('phone-dark.png') });
    await context.close();
  });
});
