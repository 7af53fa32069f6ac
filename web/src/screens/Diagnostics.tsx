import { useState } from 'preact/hooks';
import { api, describe } from '../api';

type Outcome = { kind: 'ok' | 'error'; lines: string[] };

export function DiagnosticsScreen() {
  const [address, setAddress] = useState('');
  const [port, setPort] = useState('3333');
  const [busy, setBusy] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<{ title: string; o: Outcome } | null>(null);

  const run = async (what: 'ping' | 'lookup' | 'flush') => {
    setBusy(what);
    const path = what === 'ping' ? '/api/v1/ping' : what === 'lookup' ? '/api/v1/dns/lookup' : '/api/v1/dns/flush';
    const r = await api<Record<string, unknown>>('POST', path, { address: address.trim(), port: Number(port) });
    setBusy(null);
    const title = what === 'ping' ? `Connect to ${address}:${port}` : what === 'lookup' ? `Look up ${address}` : 'Flush DNS cache';
    if (r.kind !== 'ok') {
      setOutcome({ title, o: { kind: 'error', lines: [describe(r)] } });
      return;
    }
    const d = r.data;
    const ok = d.success === true;
    const lines: string[] = [];
    if (what === 'ping') lines.push(ok ? 'The port accepts connections.' : String(d.error ?? 'Failed'));
    if (what === 'lookup') {
      if (ok) {
        if (d.hostname) lines.push(`Name: ${d.hostname}`);
        for (const ip of (d.ips as string[] | undefined) ?? []) lines.push(`Address: ${ip}`);
      } else lines.push(String(d.error ?? 'Failed'));
    }
    if (what === 'flush') {
      lines.push(String(d.message ?? ''));
      if (d.error) lines.push(String(d.error));
    }
    setOutcome({ title, o: { kind: ok ? 'ok' : 'error', lines } });
  };

  const valid = address.trim() !== '' && Number(port) >= 1 && Number(port) <= 65535;
  return (
    <div>
      <h1>Network diagnostics</h1>
      <div class="panel">
        <div class="form">
          <label for="diag-address">Host or address</label>
          <input id="diag-address" value={address} placeholder="pool.example.com" onInput={(e) => setAddress((e.target as HTMLInputElement).value)} />
          <label for="diag-port">Port</label>
          <input id="diag-port" type="number" min={1} max={65535} value={port} onInput={(e) => setPort((e.target as HTMLInputElement).value)} />
        </div>
        <div class="row" style={{ marginTop: '12px' }}>
          <button onClick={() => run('ping')} disabled={!valid || busy !== null}>
            {busy === 'ping' ? 'Connecting…' : 'Test connection'}
          </button>
          <button class="secondary" onClick={() => run('lookup')} disabled={!valid || busy !== null}>
            {busy === 'lookup' ? 'Looking up…' : 'DNS lookup'}
          </button>
          <button class="secondary" onClick={() => run('flush')} disabled={!valid || busy !== null}>
            {busy === 'flush' ? 'Flushing…' : 'Flush DNS cache'}
          </button>
        </div>
      </div>
      {outcome && (
        <div class={`message ${outcome.o.kind}`} data-testid="diag-result" data-outcome={outcome.o.kind}>
          <b>{outcome.title}</b>
          {outcome.o.lines.map((l) => (
            <div>{l}</div>
          ))}
        </div>
      )}
    </div>
  );
}
