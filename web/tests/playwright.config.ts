import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { defineConfig } from '@playwright/test';

export default defineConfig({
  testDir: '.',
  // One agent and one farm serve every test, and several tests change them.
  workers: 1,
  fullyParallel: false,
  retries: 0,
  outputDir: process.env.WEB_TEST_OUTPUT ?? join(tmpdir(), 'talvane-web-results'),
  timeout: 90_000,
  expect: { timeout: 20_000 },
  reporter: [['list']],
  globalSetup: './global-setup.ts',
  use: {
    baseURL: process.env.AGENT_URL,
    headless: true,
    launchOptions: {
      executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
      // other-origin.test stands for a web site on the operator's network: a name, not an address.
      args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--host-resolver-rules=MAP other-origin.test 127.75.20.1'],
    },
    trace: 'off',
  },
});
