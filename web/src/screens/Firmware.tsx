import { useEffect, useMemo, useState } from 'preact/hooks';
import { api, describe, type ApiResult } from '../api';
import { MinerTable } from '../components/MinerTable';
import { formatBytes, formatTime } from '../format';
import { pushEvents, selection } from '../state';
import { useStore } from '../store';
import type {
  CachedFirmware,
  DownloadTask,
  FirmwareFileRecord,
  FirmwareListResponse,
  FlashTask,
  MinerFlashStatus,
  PushEvent,
  SettingsResponse,
} from '../types';
import { selectedMACs } from './Farm';

function Unavailable({ what, result }: { what: string; result: ApiResult<unknown> }) {
  return (
    <div class="unavailable" data-testid="not-available">
      {result.kind === 'unavailable' ? `${what} is not available in this agent.` : `${what}: ${describe(result)}`}
    </div>
  );
}

function Progress({ value }: { value: number }) {
  return (
    <div class="progress" role="progressbar" aria-valuenow={value} aria-valuemin={0} aria-valuemax={100}>
      <div style={{ width: `${Math.max(0, Math.min(100, value))}%` }} />
    </div>
  );
}

type Choice = { partner: string; version: string; asic: string; board: string; memory: string };

function CatalogBrowser({ onFiles, onCached }: { onFiles: (version: string, files: FirmwareFileRecord[]) => void; onCached: () => void }) {
  const [catalog, setCatalog] = useState<ApiResult<FirmwareListResponse> | null>(null);
  const [c, setC] = useState<Choice>({ partner: '', version: '', asic: '', board: '', memory: '' });
  const [task, setTask] = useState<DownloadTask | null>(null);
  const [note, setNote] = useState<{ kind: 'ok' | 'error'; text: string } | null>(null);

  useEffect(() => {
    api<FirmwareListResponse>('GET', '/api/v1/firmwares').then(setCatalog);
  }, []);

  const trees = catalog?.kind === 'ok' ? catalog.data.firmwares ?? [] : [];
  const tree = trees.find((t) => t.partner === c.partner);
  const version = tree?.versions.find((v) => v.version === c.version);
  const asic = version?.asics.find((a) => a.asic === c.asic);
  const board = asic?.boards.find((b) => b.board === c.board);
  const memory = board?.memories.find((m) => m.memory === c.memory);

  useEffect(() => {
    onFiles(c.version, memory?.files ?? []);
  }, [memory, c.version]);

  // Follows the local download from the push channel, and by polling its task in case a
  // push was missed while reconnecting.
  useEffect(() => {
    if (!task || task.status !== 'downloading') return;
    const id = task.task_id;
    const off = pushEvents.on((e: PushEvent) => {
      if (e.task_id !== id) return;
      if (e.type === 'firmware_download_progress')
        setTask((t) => t && { ...t, progress: e.progress as number, speed_mbps: e.speed_mbps as number, downloaded_bytes: e.downloaded_bytes as number, total_bytes: e.total_bytes as number });
      else if (e.type === 'firmware_download_complete') {
        setTask((t) => t && { ...t, status: 'completed', progress: 100, file_path: e.file_path as string });
        onCached();
      } else if (e.type === 'firmware_download_error') setTask((t) => t && { ...t, status: 'error', error: e.error as string });
    });
    const poll = window.setInterval(async () => {
      const r = await api<DownloadTask>('GET', `/api/v1/firmware/download-local/${id}`, undefined, false);
      if (r.kind === 'ok') {
        setTask((t) => (t && t.status === 'downloading' ? { ...t, ...r.data } : t));
        if (r.data.status === 'completed') onCached();
      }
    }, 2000);
    return () => {
      off();
      window.clearInterval(poll);
    };
  }, [task?.task_id, task?.status]);

  if (!catalog) return <div class="muted">Loading the firmware catalog…</div>;
  if (catalog.kind !== 'ok') return <Unavailable what="The firmware catalog" result={catalog} />;

  const pick = (level: keyof Choice, value: string) => {
    const order: (keyof Choice)[] = ['partner', 'version', 'asic', 'board', 'memory'];
    const next = { ...c, [level]: value };
    for (const l of order.slice(order.indexOf(level) + 1)) next[l] = '';
    setC(next);
  };
  const select = (level: keyof Choice, label: string, options: string[]) => (
    <label class="small muted">
      {label}
      <select aria-label={label} value={c[level]} disabled={options.length === 0} onChange={(e) => pick(level, (e.target as HTMLSelectElement).value)} style={{ width: '100%' }}>
        <option value="">—</option>
        {options.map((o) => (
          <option value={o}>{o}</option>
        ))}
      </select>
    </label>
  );

  const download = async () => {
    setNote(null);
    const r = await api<{ status: string; task_id?: string; filename?: string; file_path?: string }>('POST', '/api/v1/firmware/download-local', {
      version: c.version,
      asic: c.asic,
      board: c.board,
      memory: c.memory,
    });
    if (r.kind !== 'ok') {
      setNote({ kind: 'error', text: describe(r) });
      return;
    }
    if (r.data.status === 'already_cached') {
      setTask(null);
      setNote({ kind: 'ok', text: `Already in the cache: ${r.data.filename}` });
      onCached();
    } else if (r.data.task_id) {
      setTask({ task_id: r.data.task_id, status: 'downloading', progress: 0 });
    }
  };

  return (
    <div>
      {catalog.data.last_version && <p class="muted small">Latest version for this build: {catalog.data.last_version}</p>}
      <div class="cascade">
        {select('partner', 'Partner', trees.map((t) => t.partner))}
        {select('version', 'Version', tree?.versions.map((v) => v.version) ?? [])}
        {select('asic', 'ASIC', version?.asics.map((a) => a.asic) ?? [])}
        {select('board', 'Board', asic?.boards.map((b) => b.board) ?? [])}
        {select('memory', 'Memory', board?.memories.map((m) => m.memory) ?? [])}
      </div>
      {memory && (
        <div style={{ marginTop: '10px' }}>
          <table class="grid" aria-label="Firmware files">
            <thead>
              <tr>
                <th>File</th>
                <th>Kind</th>
                <th>Size</th>
              </tr>
            </thead>
            <tbody>
              {memory.files.map((f) => (
                <tr>
                  <td title={f.url}>{f.label}</td>
                  <td>{f.kind ?? ''}</td>
                  <td>{f.file_size ? formatBytes(f.file_size) : ''}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <div class="row" style={{ marginTop: '10px' }}>
            <button onClick={download} disabled={task?.status === 'downloading'}>
              Download to the agent's cache
            </button>
          </div>
        </div>
      )}
      {note && <div class={`message ${note.kind}`}>{note.text}</div>}
      {task && (
        <div class="panel" data-testid="download-task" data-status={task.status} style={{ marginTop: '10px' }}>
          <div class="row">
            <span class={`badge ${task.status}`}>{task.status}</span>
            <Progress value={task.progress} />
            <span data-testid="download-progress">{task.progress}%</span>
            {task.speed_mbps !== undefined && task.status === 'downloading' && <span>{task.speed_mbps.toFixed(1)} Mbit/s</span>}
            {task.total_bytes ? (
              <span class="muted small">
                {formatBytes(task.downloaded_bytes)} of {formatBytes(task.total_bytes)}
              </span>
            ) : null}
          </div>
          {task.error && <div class="message error">{task.error}</div>}
          {task.file_path && <div class="muted small">Saved as {task.file_path}</div>}
        </div>
      )}
    </div>
  );
}

function CachedList({ version }: { version: number }) {
  const [r, setR] = useState<ApiResult<CachedFirmware[]> | null>(null);
  useEffect(() => {
    api<CachedFirmware[]>('GET', '/api/v1/firmware/cached').then(setR);
  }, [version]);
  if (!r) return <div class="muted">Loading…</div>;
  if (r.kind !== 'ok') return <Unavailable what="The firmware cache" result={r} />;
  if (!r.data || r.data.length === 0) return <div class="muted" data-testid="cached-empty">The cache is empty.</div>;
  return (
    <table class="grid" aria-label="Cached firmware">
      <thead>
        <tr>
          <th>File</th>
          <th>Size</th>
          <th>Downloaded</th>
        </tr>
      </thead>
      <tbody>
        {r.data.map((f) => (
          <tr>
            <td>{f.filename}</td>
            <td>{formatBytes(f.size)}</td>
            <td>{formatTime(f.downloaded_at)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function applyFlashEvent(task: FlashTask, e: PushEvent): FlashTask {
  if (e.task_id !== task.task_id) return task;
  if (e.type === 'firmware_flash_progress' || e.type === 'firmware_flash_miner_done') {
    const miners = task.miners.map((m): MinerFlashStatus =>
      m.mac !== e.mac
        ? m
        : {
            ...m,
            status: (e.status as string) ?? m.status,
            stage: (e.stage as string) ?? (e.type === 'firmware_flash_miner_done' ? (e.status === 'completed' ? 'done' : 'failed') : m.stage),
            progress: typeof e.progress === 'number' ? e.progress : e.type === 'firmware_flash_miner_done' && e.status === 'completed' ? 100 : m.progress,
            err_code: (e.err_code as string) ?? m.err_code,
          },
    );
    return { ...task, miners };
  }
  if (e.type === 'firmware_flash_task_done') return { ...task, status: e.status as string, summary: (e.summary as FlashTask['summary']) ?? task.summary };
  return task;
}

function TaskView({ initial }: { initial: FlashTask }) {
  const [task, setTask] = useState(initial);
  useEffect(() => setTask(initial), [initial]);
  useEffect(() => {
    const off = pushEvents.on((e) => setTask((t) => applyFlashEvent(t, e)));
    const poll = window.setInterval(async () => {
      const r = await api<FlashTask>('GET', `/api/v1/miners/firmware/tasks/${initial.task_id}`, undefined, false);
      if (r.kind === 'ok') setTask(r.data);
    }, 3000);
    return () => {
      off();
      window.clearInterval(poll);
    };
  }, [initial.task_id]);
  const s = task.summary;
  return (
    <div class="panel" data-testid="flash-task" data-task={task.task_id} data-status={task.status}>
      <div class="row">
        <h2 class="grow" style={{ margin: 0 }}>
          {task.mode === 'update' ? `Update to ${task.version ?? ''}` : 'Install'} · <span class="muted small">{task.task_id}</span>
        </h2>
        <span class={`badge ${task.status}`}>{task.status}</span>
      </div>
      {task.firmware_url && <p class="muted small">{task.firmware_url}</p>}
      {s && (
        <p class="small">
          {s.total} miners: {s.completed} completed, {s.failed} failed, {s.running} running, {s.pending} pending · {task.max_parallel} at a time
        </p>
      )}
      <div class="table-wrap">
        <table class="grid">
          <thead>
            <tr>
              <th>MAC</th>
              <th>IP</th>
              <th>Stage</th>
              <th>Progress</th>
              <th>Result</th>
            </tr>
          </thead>
          <tbody>
            {task.miners.map((m) => (
              <tr data-mac={m.mac} data-stage={m.stage} data-status={m.status}>
                <td>{m.mac}</td>
                <td>{m.ip ?? ''}</td>
                <td>
                  <span class={`badge ${m.status}`}>{m.stage}</span>
                </td>
                <td>
                  <div class="row">
                    <Progress value={m.progress} />
                    <span>{m.progress}%</span>
                  </div>
                </td>
                <td>{m.err_message ?? m.err_code ?? m.result_code ?? ''}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}

function FlashForm({ files, fileVersion, onStarted }: { files: FirmwareFileRecord[]; fileVersion: string; onStarted: (t: FlashTask) => void }) {
  const selected = useStore(selection);
  const [mode, setMode] = useState<'install' | 'update'>('install');
  const [url, setUrl] = useState('');
  const [version, setVersion] = useState('');
  const [parallel, setParallel] = useState('');
  const [pilot, setPilot] = useState(false);
  const [stopAfter, setStopAfter] = useState('');
  const [note, setNote] = useState<{ kind: 'ok' | 'error'; text: string } | null>(null);
  const [available, setAvailable] = useState<ApiResult<unknown> | null>(null);

  useEffect(() => {
    api('GET', '/api/v1/miners/firmware/tasks').then(setAvailable);
    api<SettingsResponse>('GET', '/api/v1/settings').then((r) => {
      if (r.kind === 'ok') setParallel((p) => p || r.data.settings.max_parallel_updates || '');
    });
  }, []);
  useEffect(() => {
    if (fileVersion) setVersion(fileVersion);
  }, [fileVersion]);

  if (available && available.kind !== 'ok') return <Unavailable what="Firmware flashing" result={available} />;

  const submit = async () => {
    const macs = selectedMACs();
    const body: Record<string, unknown> = { asic_macs: macs };
    if (parallel.trim()) body.max_parallel_updates = parallel.trim();
    if (pilot) body.pilot = true;
    if (stopAfter.trim()) body.stop_after_failures = Number(stopAfter);
    if (mode === 'install') body.firmware_url = url.trim();
    else body.version = version.trim();
    setNote(null);
    const r = await api<{ task_id: string; message: string }>('POST', `/api/v1/miners/firmware/${mode}`, body);
    if (r.kind !== 'ok') {
      setNote({ kind: 'error', text: describe(r) });
      return;
    }
    setNote({ kind: 'ok', text: r.data.message });
    const t = await api<FlashTask>('GET', `/api/v1/miners/firmware/tasks/${r.data.task_id}`, undefined, false);
    onStarted(
      t.kind === 'ok'
        ? t.data
        : {
            task_id: r.data.task_id,
            mode,
            status: 'running',
            max_parallel: Number(parallel) || 3,
            started_at: new Date().toISOString(),
            summary: { total: macs.length, completed: 0, failed: 0, running: 0, pending: macs.length },
            miners: macs.map((mac) => ({ mac, status: 'pending', stage: 'queued', progress: 0 })),
          },
    );
  };

  const ready = selected.size > 0 && (mode === 'install' ? url.trim() !== '' : version.trim() !== '');
  return (
    <div>
      <div class="row" style={{ marginBottom: '10px' }}>
        <label>
          <input type="radio" name="flash-mode" checked={mode === 'install'} onChange={() => setMode('install')} /> Install from URL
        </label>
        <label>
          <input type="radio" name="flash-mode" checked={mode === 'update'} onChange={() => setMode('update')} /> Update to a catalog version
        </label>
      </div>
      <div class="form">
        {mode === 'install' ? (
          <>
            <label for="flash-url">Firmware URL</label>
            <input id="flash-url" type="url" value={url} onInput={(e) => setUrl((e.target as HTMLInputElement).value)} />
            {files.length > 0 && (
              <div class="hint">
                From the catalog:{' '}
                {files.map((f) => (
                  <a href="#" onClick={(e) => (e.preventDefault(), setUrl(f.url))} style={{ marginRight: '8px' }}>
                    {f.label}
                  </a>
                ))}
              </div>
            )}
          </>
        ) : (
          <>
            <label for="flash-version">Version</label>
            <input id="flash-version" type="text" value={version} onInput={(e) => setVersion((e.target as HTMLInputElement).value)} />
          </>
        )}
        <label for="flash-parallel">Miners at a time</label>
        <input id="flash-parallel" type="number" min={1} value={parallel} onInput={(e) => setParallel((e.target as HTMLInputElement).value)} />
        <label for="flash-pilot">Pilot</label>
        <label>
          <input id="flash-pilot" type="checkbox" checked={pilot} onChange={(e) => setPilot((e.target as HTMLInputElement).checked)} /> flash one miner first and
          go on only if it succeeds
        </label>
        <label for="flash-stop">Stop after failures</label>
        <input id="flash-stop" type="number" min={1} placeholder="never" value={stopAfter} onInput={(e) => setStopAfter((e.target as HTMLInputElement).value)} />
      </div>
      <div class="row" style={{ marginTop: '12px' }}>
        <button onClick={submit} disabled={!ready}>
          {mode === 'install' ? 'Install' : 'Update'} on {selected.size} selected
        </button>
        {selected.size === 0 && <span class="muted">Select miners in the table below.</span>}
      </div>
      {note && <div class={`message ${note.kind}`} data-testid="flash-note">{note.text}</div>}
    </div>
  );
}

function TaskList({ refresh }: { refresh: number }) {
  const [active, setActive] = useState(false);
  const [tasks, setTasks] = useState<ApiResult<{ tasks: FlashTask[] | null }> | null>(null);
  const [history, setHistory] = useState<ApiResult<unknown> | null>(null);
  useEffect(() => {
    api<{ tasks: FlashTask[] | null }>('GET', `/api/v1/miners/firmware/tasks${active ? '?active=true' : ''}`).then(setTasks);
    api('GET', '/api/v1/miners/firmware/history').then(setHistory);
  }, [active, refresh]);
  const list = useMemo(
    () => (tasks?.kind === 'ok' ? [...(tasks.data.tasks ?? [])].sort((a, b) => (a.started_at < b.started_at ? 1 : -1)) : []),
    [tasks],
  );
  const historyRows: Record<string, unknown>[] =
    history?.kind === 'ok'
      ? Array.isArray(history.data)
        ? history.data
        : ((history.data as Record<string, unknown>)?.history as Record<string, unknown>[]) ?? ((history.data as Record<string, unknown>)?.tasks as Record<string, unknown>[]) ?? []
      : [];
  return (
    <>
      <div class="panel">
        <div class="row">
          <h2 class="grow" style={{ margin: 0 }}>
            Flash tasks
          </h2>
          <label class="small">
            <input type="checkbox" checked={active} onChange={(e) => setActive((e.target as HTMLInputElement).checked)} /> running only
          </label>
        </div>
        {tasks && tasks.kind !== 'ok' ? (
          <Unavailable what="The flash task list" result={tasks} />
        ) : list.length === 0 ? (
          <p class="muted">No flash tasks.</p>
        ) : (
          <table class="grid" aria-label="Flash tasks">
            <thead>
              <tr>
                <th>Started</th>
                <th>Mode</th>
                <th>Target</th>
                <th>Status</th>
                <th>Miners</th>
              </tr>
            </thead>
            <tbody>
              {list.map((t) => (
                <tr data-task={t.task_id}>
                  <td>{formatTime(t.started_at)}</td>
                  <td>{t.mode}</td>
                  <td>{t.version ?? t.firmware_url ?? ''}</td>
                  <td>
                    <span class={`badge ${t.status}`}>{t.status}</span>
                  </td>
                  <td>
                    {t.summary.completed}/{t.summary.total} done, {t.summary.failed} failed
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
      <div class="panel">
        <h2>History</h2>
        {history && history.kind !== 'ok' ? (
          <Unavailable what="The flash history" result={history} />
        ) : historyRows.length === 0 ? (
          <p class="muted">No finished tasks recorded.</p>
        ) : (
          <table class="grid" aria-label="Flash history">
            <thead>
              <tr>
                <th>Finished</th>
                <th>Mode</th>
                <th>Target</th>
                <th>Status</th>
                <th>Results</th>
              </tr>
            </thead>
            <tbody>
              {historyRows.map((h) => {
                const miners = (h.miners as MinerFlashStatus[] | undefined) ?? [];
                const results = (h.results as Record<string, string> | undefined) ?? Object.fromEntries(miners.map((m) => [m.mac, m.result_code ?? m.status]));
                return (
                  <tr data-task={String(h.task_id ?? '')}>
                    <td>{formatTime(String(h.finished_at ?? h.time ?? h.started_at ?? ''))}</td>
                    <td>{String(h.mode ?? '')}</td>
                    <td>{String(h.version || h.firmware_url || '')}</td>
                    <td>
                      <span class={`badge ${String(h.status ?? '')}`}>{String(h.status ?? '')}</span>
                    </td>
                    <td class="small">
                      {Object.entries(results)
                        .map(([mac, code]) => `${mac}: ${code}`)
                        .join(', ')}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </div>
    </>
  );
}

export function FirmwareScreen() {
  const [files, setFiles] = useState<{ version: string; files: FirmwareFileRecord[] }>({ version: '', files: [] });
  const [cacheVersion, setCacheVersion] = useState(0);
  const [task, setTask] = useState<FlashTask | null>(null);
  const [tasksVersion, setTasksVersion] = useState(0);
  useEffect(
    () =>
      pushEvents.on((e) => {
        if (e.type === 'firmware_flash_task_done' || e.type === 'firmware_flash_task_created') setTasksVersion((n) => n + 1);
      }),
    [],
  );
  return (
    <div>
      <h1>Firmware</h1>
      <div class="panel">
        <h2>Catalog</h2>
        <CatalogBrowser onFiles={(version, f) => setFiles({ version, files: f })} onCached={() => setCacheVersion((n) => n + 1)} />
      </div>
      <div class="panel">
        <div class="row">
          <h2 class="grow" style={{ margin: 0 }}>
            Cached firmware
          </h2>
          <button class="secondary" onClick={() => setCacheVersion((n) => n + 1)}>
            Refresh
          </button>
        </div>
        <CachedList version={cacheVersion} />
      </div>
      <div class="panel">
        <h2>Flash selected miners</h2>
        <FlashForm files={files.files} fileVersion={files.version} onStarted={setTask} />
      </div>
      {task && <TaskView initial={task} />}
      <TaskList refresh={tasksVersion} />
      <MinerTable compact />
    </div>
  );
}
