import { expect, test } from '@playwright/test';
import { agentURL, eventually } from './support';

const password = 'web-sign-in-check';
const bearer = { Authorization: `Bearer ${password}` };

test.afterEach(async ({ request }) => {
  // Sign-in off again for the tests that follow. A wrong guess of this test may still make the
  // agent hold this address back for a second, so the call is repeated until it is taken.
  await eventually(
    async () => (await request.post(`${agentURL}/api/v1/settings`, { data: { web_password: '' }, headers: bearer })).status() === 200,
    'sign-in to be turned off',
  );
});

test('sign-in: with a web password the app asks for it, refuses a wrong one and shows the farm after the right one', async ({ page, request }) => {
  const on = await request.post(`${agentURL}/api/v1/settings`, { data: { web_password: password } });
  expect(on.status()).toBe(200);
  expect((await on.json()).settings.web_password).toBeUndefined();
  expect((await request.get(`${agentURL}/api/v1/miners`)).status()).toBe(401);

  await page.goto('/miners');
  await expect(page.getByRole('heading', { name: 'Sign in' })).toBeVisible();
  await expect(page.getByRole('table', { name: 'Miners' })).toHaveCount(0);

  await page.getByLabel('Web password').fill('not-the-password');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page.getByRole('alert')).toHaveText('Wrong password');
  await expect(page.getByRole('heading', { name: 'Sign in' })).toBeVisible();

  // The right password is taken once the agent no longer holds this address back after the
  // wrong one; until then the screen says how long to wait.
  await page.getByLabel('Web password').fill(password);
  await expect(async () => {
    if (await page.getByRole('heading', { name: 'Sign in' }).isVisible()) {
      await page.getByRole('button', { name: 'Sign in' }).click();
    }
    await expect(page.getByRole('table', { name: 'Miners' })).toBeVisible({ timeout: 2_000 });
  }).toPass({ timeout: 20_000 });

  // The session lives in a cookie no script of the page can read.
  const cookie = (await page.context().cookies()).find((c) => c.name === 'talvane_session');
  expect(cookie?.httpOnly).toBe(true);
  expect(cookie?.sameSite).toBe('Strict');
  expect(await page.evaluate(() => document.cookie)).not.toContain('talvane_session');
  await expect(page.getByRole('row')).not.toHaveCount(0);

  // Signing out brings the sign-in screen back and the old cookie no longer opens the API.
  await page.getByRole('button', { name: 'Sign out' }).click();
  await expect(page.getByRole('heading', { name: 'Sign in' })).toBeVisible();
  const after = await page.evaluate(async () => (await fetch('/api/v1/miners')).status);
  expect(after).toBe(401);
});

test('sign-in: the settings page turns it on, keeps the operator signed in, and turns it off again', async ({ page, request, browser }) => {
  // Another browser, with the miner table open while the agent is still open to everyone.
  const other = await browser.newPage();
  await other.goto(`${agentURL}/miners`);
  await expect(other.getByRole('table', { name: 'Miners' })).toBeVisible();

  await page.goto('/settings');
  await expect(page.getByTestId('web-password-state')).toContainText('Sign-in is off');
  await page.locator('#set-web_password').fill(password);
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByTestId('settings-note')).toHaveText(/^Settings updated successfully\./);
  await expect(page.getByTestId('web-password-state')).toContainText('Sign-in is on');
  await expect(page.locator('#set-web_password')).toHaveValue('');
  // Others now need the password; this browser signed in with it and stays on its page.
  expect((await request.get(`${agentURL}/api/v1/miners`)).status()).toBe(401);
  expect(await page.evaluate(async () => (await fetch('/api/v1/miners')).status)).toBe(200);
  await expect(page.getByRole('heading', { name: 'Sign in' })).toHaveCount(0);
  // The other browser's push channel was closed and is now refused: it asks for the password.
  await expect(other.getByRole('heading', { name: 'Sign in' })).toBeVisible();
  await expect(other.getByRole('table', { name: 'Miners' })).toHaveCount(0);
  await other.close();

  await page.getByRole('checkbox', { name: /Turn\s+sign-in off/ }).check();
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByTestId('web-password-state')).toContainText('Sign-in is off');
  expect((await request.get(`${agentURL}/api/v1/miners`)).status()).toBe(200);
});
