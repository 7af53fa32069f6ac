import { useEffect, useState } from 'preact/hooks';
import { api, describe } from '../api';
import { connection, miners, tablesReceived } from '../state';
import { useStore } from '../store';

interface ScanStatus {
  running: boolean;
  scan_id?: number;
}

export function ScanScreen() {
  const [status, setStatus] = useState<ScanStatus | null>(null);
  const [note, setNote] = useState<{ kind: 'ok' | 'error' | 'info'; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const tables = useStore(tablesReceived);
  const list = useStore(miners);
  const conn = useStore(connection);

  const refresh = async () => {
    const r = await api<ScanStatus>('GET', '/api/v1/scan/status');
    if (r.kind === 'ok') setStatus(r.data);
    else setNote({ kind: 'error', text: describe(r) });
  };

  useEffect(() => {
    refresh();
    const t = window.setInterval(refresh, 2000);
    return () => window.clearInterval(t);
  }, []);
  // A pushed table means a scan has just finished.
  useEffect(() => {
    if (tables.count > 0) refresh();
  }, [tables.count]);

  const start = async () => {
    setBusy(true);
    const r = await api<{ status: string; scan_id: number }>('POST', '/api/v1/scan');
    setBusy(false);
    if (r.kind === 'ok') {
      setNote(
        r.data.status === 'already_running'
          ? { kind: 'info', text: `Scan #${r.data.scan_id} is already running` }
          : { kind: 'ok', text: 'Scan started' },
      );
      refresh();
    } else {
      setNote({ kind: 'error', text: describe(r) });
    }
  };

  return (
    <div>
      <h1>Network scan</h1>
      <div class="panel">
        <div class="row">
          <button onClick={start} disabled={busy || !!status?.running}>
            {status?.running ? 'Scanning…' : 'Start scan'}
          </button>
          <div data-testid="scan-state" data-running={status ? String(status.running) : ''}>
            {status === null
              ? 'Reading scan status…'
              : status.running
                ? `Scan #${status.scan_id ?? '?'} is running`
                : status.scan_id
                  ? `Idle · last scan #${status.scan_id}`
                  : 'Idle'}
          </div>
        </div>
        {note && <div class={`message ${note.kind}`} data-testid="scan-note">{note.text}</div>}
      </div>
      <div class="panel">
        <h2>Results</h2>
        <p data-testid="scan-results">
          {list.length} miners listed.{' '}
          {tables.at
            ? `Last table pushed at ${tables.at.toLocaleTimeString()} (${tables.count} received on this page).`
            : 'No table pushed yet on this page.'}
        </p>
        <p class="muted small">Live channel: {conn}</p>
      </div>
    </div>
  );
}
