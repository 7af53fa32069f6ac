import { expect, test } from '@playwright/test';
import { agentURL } from './support';

// The API viewer served by the agent renders every operation of the agent's own document, and
// loads nothing from anywhere else.
test('the API viewer lists every operation of the document', async ({ page, request }) => {
  const document = await (await request.get(`${agentURL}/swagger/doc.json`)).json();
  const operations = Object.values(document.paths as Record<string, Record<string, unknown>>)
    .reduce((count, methods) => count + Object.keys(methods).filter((k) => k !== 'parameters').length, 0);
  expect(operations).toBeGreaterThan(20);

  const elsewhere: string[] = [];
  page.on('request', (r) => {
    const url = r.url();
    if (!url.startsWith(agentURL) && !url.startsWith('data:') && !url.startsWith('blob:')) elsewhere.push(url);
  });
  await page.goto(`${agentURL}/swagger/index.html`);
  await expect(page.locator('.info .title')).toContainText('Talvane Agent API');
  await expect(page.locator('.opblock[id$="_api_v1_ping"], .opblock-summary-path[data-path="/api/v1/ping"]').first()).toBeVisible();
  await expect(page.locator('.opblock')).toHaveCount(operations);
  expect(elsewhere).toEqual([]);
});
