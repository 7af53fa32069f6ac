import { createServer, type Server } from 'node:http';
import { expect, test } from '@playwright/test';
import { agentURL } from './support';

// A page of another web site on the operator's network (other-origin.test, mapped to a loopback
// address in the browser) tries to read the agent's API, change a setting and open the push
// channel.
let server: Server;
let siteURL = '';

test.beforeAll(async () => {
  const page = `<!doctype html><html><body><script>
    const agent = ${JSON.stringify(agentURL)};
    window.outcome = (async () => {
      const out = {};
      try { const r = await fetch(agent + '/api/v1/settings'); out.read = 'read ' + r.status + ' ' + (await r.text()).slice(0, 40); }
      catch (e) { out.read = 'blocked'; }
      try {
        const r = await fetch(agent + '/api/v1/settings', { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ farm_hash_id: 'taken-over' }) });
        out.write = 'status ' + r.status;
      } catch (e) { out.write = 'blocked'; }
      out.socket = await new Promise((resolve) => {
        const ws = new WebSocket(agent.replace('http', 'ws') + '/api/v1/miners/ws');
        ws.onmessage = () => { resolve('received data'); ws.close(); };
        ws.onerror = () => resolve('blocked');
        ws.onclose = () => resolve('blocked');
      });
      return out;
    })();
  </script></body></html>`;
  server = createServer((_, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.75.20.1', resolve));
  const address = server.address();
  siteURL = `http://other-origin.test:${typeof address === 'object' && address ? address.port : 0}/`;
});

test.afterAll(async () => {
  await new Promise((resolve) => server.close(resolve));
});

test('a page of another origin can neither read the API, nor change settings, nor open the push channel', async ({ page }) => {
  const before = (await (await page.request.get(`${agentURL}/api/v1/settings`)).json()).settings.farm_hash_id;
  await page.goto(siteURL);
  const outcome = await page.evaluate(() => (window as unknown as { outcome: Promise<Record<string, string>> }).outcome);
  console.log(`other origin: ${JSON.stringify(outcome)}`);
  expect(outcome.read).toBe('blocked');
  expect(outcome.socket).toBe('blocked');
  // Whatever the browser let the page see, the agent did not take the change.
  const after = (await (await page.request.get(`${agentURL}/api/v1/settings`)).json()).settings.farm_hash_id;
  expect(after).toBe(before);
  expect(after).not.toBe('taken-over');
});

test('the same requests from the agent\'s own page succeed', async ({ page }) => {
  await page.goto('/miners');
  const read = await page.evaluate(async () => (await fetch('/api/v1/settings')).status);
  expect(read).toBe(200);
});
