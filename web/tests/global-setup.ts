import { request } from '@playwright/test';
import { agentURL, eventually, listMiners, minerCount, scanAndWait } from './support';

// Links the agent to the mock monitoring service started for this run and waits until its
// scans have found the whole simulated farm.
export default async function globalSetup() {
  const api = await request.newContext();
  const cloud = process.env.CLOUD_GRPC;
  if (cloud) {
    const r = await api.post(`${agentURL}/api/v1/settings`, { data: { grpc_server: cloud } });
    if (r.status() !== 200) throw new Error(`pointing the agent at ${cloud}: ${r.status()} ${await r.text()}`);
  }
  await eventually(async () => {
    const miners = await listMiners(api);
    if (miners.length >= minerCount) return true;
    const s = await (await api.get(`${agentURL}/api/v1/scan/status`)).json();
    if (!s.running) await api.post(`${agentURL}/api/v1/scan`);
    return false;
  }, `${minerCount} miners in the agent's list`, 90_000);
  await eventually(async () => (await api.get(`${agentURL}/api/v1/health`)).status() === 200, 'a healthy link to the mock service', 30_000).catch(() => {
    console.log('global-setup: the agent did not report a healthy link; health-dependent checks will see a warning');
  });
  // A scan with the link up takes the farm's members from the service, so some rows are managed.
  await scanAndWait(api);
  await api.dispose();
}
