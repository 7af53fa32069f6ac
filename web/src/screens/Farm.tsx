import { useEffect, useState } from 'preact/hooks';
import { api, batchTimeoutMs, describe } from '../api';
import { MinerTable } from '../components/MinerTable';
import { BatchResults } from '../components/Results';
import { miners, selection } from '../state';
import { useStore } from '../store';
import type { BatchResponse, SettingsResponse } from '../types';

type Action = 'set' | 'delete' | 'remove';

export function selectedMACs(): string[] {
  const sel = selection.get();
  return miners
    .get()
    .filter((m) => m.mac && sel.has(m.mac))
    .map((m) => m.mac as string);
}

export function FarmScreen() {
  const selected = useStore(selection);
  const [apiKey, setApiKey] = useState('');
  const [farmId, setFarmId] = useState('');
  const [busy, setBusy] = useState<Action | null>(null);
  const [result, setResult] = useState<{ title: string; answer: BatchResponse } | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    api<SettingsResponse>('GET', '/api/v1/settings').then((r) => {
      if (r.kind === 'ok') setApiKey((k) => k || r.data.settings.api_key || '');
    });
  }, []);

  const run = async (action: Action) => {
    const macs = selectedMACs();
    if (macs.length === 0) return;
    if (action !== 'set' && !confirm(`${action === 'remove' ? 'Remove' : 'Delete the agent key from'} ${macs.length} miner(s)?`)) return;
    setBusy(action);
    setError(null);
    const r =
      action === 'set'
        ? await api<BatchResponse>(
            'POST',
            '/api/v1/miners/apikey/set',
            {
              asic_macs: macs,
              api_key: apiKey,
              ...(farmId.trim() ? { farm_hash_id: farmId.trim() } : {}),
            },
            true,
            batchTimeoutMs(macs.length),
          )
        : await api<BatchResponse>(
            'POST',
            action === 'delete' ? '/api/v1/miners/apikey/delete' : '/api/v1/miners/remove',
            { macs },
            true,
            batchTimeoutMs(macs.length),
          );
    setBusy(null);
    if (r.kind === 'ok') {
      setResult({ title: action === 'set' ? 'Set API key' : action === 'delete' ? 'Delete API key' : 'Remove from farm', answer: r.data });
    } else {
      setResult(null);
      setError(describe(r));
    }
  };

  const none = selected.size === 0;
  return (
    <div>
      <h1>Farm membership</h1>
      <div class="panel">
        <div class="form">
          <label for="farm-api-key">API key</label>
          <input id="farm-api-key" type="text" autocomplete="off" value={apiKey} onInput={(e) => setApiKey((e.target as HTMLInputElement).value)} />
          {apiKey.startsWith('••••') && <div class="hint">The agent's own key, shown masked; the agent installs it as it is.</div>}
          <label for="farm-id">Farm id (optional)</label>
          <input
            id="farm-id"
            type="text"
            placeholder="add the miners to this farm's monitoring"
            value={farmId}
            onInput={(e) => setFarmId((e.target as HTMLInputElement).value)}
          />
        </div>
        <div class="row" style={{ marginTop: '12px' }}>
          <button onClick={() => run('set')} disabled={none || !apiKey || busy !== null}>
            {busy === 'set' ? 'Setting key…' : `Set key on ${selected.size} selected`}
          </button>
          <button class="secondary" onClick={() => run('delete')} disabled={none || busy !== null}>
            {busy === 'delete' ? 'Deleting…' : 'Delete key'}
          </button>
          <button class="danger" onClick={() => run('remove')} disabled={none || busy !== null}>
            {busy === 'remove' ? 'Removing…' : 'Remove from farm'}
          </button>
          {none && <span class="muted">Select miners in the table below.</span>}
        </div>
        {error && <div class="message error" data-testid="farm-error">{error}</div>}
      </div>
      {result && <BatchResults title={result.title} answer={result.answer} />}
      <MinerTable compact />
    </div>
  );
}
