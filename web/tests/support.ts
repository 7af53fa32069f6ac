import { renameSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { expect, type APIRequestContext, type Page } from '@playwright/test';

export const agentURL = process.env.AGENT_URL ?? 'http://127.0.0.1:8082';
export const minerCount = Number(process.env.MINERS ?? 300);

export interface Miner {
  ip: string;
  mac?: string;
  status?: string;
  asic_status?: string;
  has_agent_key?: boolean;
  model: string;
}

// Waits on an agent answer with a bounded number of polls (each a real request, no fixed sleep
// standing in for an event).
export async function eventually<T>(probe: () => Promise<T | undefined | null | false>, what: string, limitMs = 30_000): Promise<T> {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

export async function listMiners(request: APIRequestContext): Promise<Miner[]> {
  const r = await request.get(`${agentURL}/api/v1/miners`);
  expect(r.status()).toBe(200);
  return ((await r.json()).miners as Miner[] | null) ?? [];
}

// Starts a manual scan (one that drops miners it does not find) and waits until it has ended.
export async function scanAndWait(request: APIRequestContext): Promise<number> {
  await eventually(async () => !(await (await request.get(`${agentURL}/api/v1/scan/status`)).json()).running, 'the running scan to end', 60_000);
  const r = await request.post(`${agentURL}/api/v1/scan`);
  expect([200, 202]).toContain(r.status());
  const id = (await r.json()).scan_id as number;
  await eventually(
    async () => {
      const s = await (await request.get(`${agentURL}/api/v1/scan/status`)).json();
      return !s.running && (s.scan_id ?? 0) >= id;
    },
    `scan ${id} to end`,
    60_000,
  );
  return id;
}

// Brings simulated miners offline or back (the farm re-reads this file within about a second).
// Written whole under another name and moved into place, so the farm never reads half a file.
export type FarmEntry = { online?: boolean; fault?: string; status?: number; path?: string; delay_ms?: number };
export function setFarm(miners: Record<string, FarmEntry>): void {
  const file = process.env.FARM_CONTROL as string;
  writeFileSync(`${file}.new`, JSON.stringify({ miners }));
  renameSync(`${file}.new`, file);
}

export function rows(page: Page) {
  return page.locator('table[aria-label="Miners"] tbody tr');
}

export function acceptsConnections(host: string, port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = connect({ host, port, timeout: 1000 });
    socket.once('connect', () => (socket.destroy(), resolve(true)));
    socket.once('error', () => resolve(false));
    socket.once('timeout', () => (socket.destroy(), resolve(false)));
  });
}

// Scans until every simulated miner is listed again (a test that took one offline may leave it
// out of the agent's list for a scan).
export async function wholeFarm(request: APIRequestContext): Promise<void> {
  await eventually(async () => {
    if ((await listMiners(request)).length >= minerCount) return true;
    await scanAndWait(request);
    return false;
  }, `all ${minerCount} miners in the agent's list`, 90_000);
}

let farmGeneration = 0;

// Like setFarm, and waits until the farm has taken the document: a miner the test does not
// otherwise use (the sentinel) answers a path no client asks for with a status unique to this
// document, and the farm applies a document in one step.
export async function setFarmAndWait(request: APIRequestContext, sentinelIP: string, miners: Record<string, FarmEntry>): Promise<void> {
  const status = 520 + (farmGeneration++ % 70);
  setFarm({ ...miners, [sentinelIP]: { fault: 'status', status, path: '/farm-sentinel' } });
  await eventually(
    async () => {
      const r = await request.get(`http://${sentinelIP}/farm-sentinel`, { timeout: 5000 }).catch(() => null);
      return r?.status() === status;
    },
    'the simulated farm to take its new control document',
    15_000,
  );
}

// Picks the first entry at every level of the Firmware screen's catalog browser.
export async function pickFirstInCatalog(page: Page): Promise<void> {
  for (const level of ['Partner', 'Version', 'ASIC', 'Board', 'Memory']) {
    const select = page.getByRole('combobox', { name: level, exact: true });
    await expect(select).toBeEnabled();
    await select.selectOption({ index: 1 });
  }
  await expect(page.getByRole('table', { name: 'Firmware files' }).locator('tbody tr').first()).toBeVisible();
}
