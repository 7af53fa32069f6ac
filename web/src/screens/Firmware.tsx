import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api, describe, type ApiResult } from '../api';
import { ConfirmDialog } from '../components/ConfirmDialog';
import { MinerTable } from '../components/MinerTable';
import {
  defaultParallel,
  fileNameOf,
  isFailed,
  maxParallelLimit,
  outcomeOf,
  parallelOf,
  parallelProblem,
  requestBody,
  resultMessage,
  retryPlan,
  type FlashPlan,
} from '../flash';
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

function CachedList({ version, onChanged }: { version: number; onChanged: () => void }) {
  const [r, setR] = useState<ApiResult<CachedFirmware[]> | null>(null);
  const [doomed, setDoomed] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<{ kind: 'ok' | 'error'; text: string } | null>(null);
  useEffect(() => {
    api<CachedFirmware[]>('GET', '/api/v1/firmware/cached').then(setR);
  }, [version]);

  const remove = async () => {
    if (!doomed || busy) return;
    const name = doomed;
    setBusy(true);
    const res = await api<{ status: string; filename: string }>('DELETE', `/api/v1/firmware/cached/${encodeURIComponent(name)}`, undefined, false);
    setBusy(false);
    setDoomed(null);
    if (res.kind === 'ok') setNote({ kind: 'ok', text: `Deleted ${res.data?.filename ?? name} from the cache.` });
    else if (res.kind === 'unavailable') setNote({ kind: 'error', text: 'Deleting cached files is not available in this agent.' });
    else if (res.kind === 'error' && res.status === 409) setNote({ kind: 'error', text: `${name} is being downloaded; delete it once the download has ended.` });
    else setNote({ kind: 'error', text: `Could not delete ${name}: ${describe(res)}` });
    onChanged();
  };

  if (!r) return <div class="muted">Loading…</div>;
  if (r.kind !== 'ok') return <Unavailable what="The firmware cache" result={r} />;
  const message = note && (
    <div class={`message ${note.kind}`} data-testid="cache-note" role={note.kind === 'error' ? 'alert' : 'status'}>
      {note.text}
    </div>
  );
  if (!r.data || r.data.length === 0)
    return (
      <>
        {message}
        <div class="muted" data-testid="cached-empty">
          The cache is empty.
        </div>
      </>
    );
  return (
    <>
      {message}
      <table class="grid" aria-label="Cached firmware">
        <thead>
          <tr>
            <th>File</th>
            <th>Size</th>
            <th>Downloaded</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {r.data.map((f) => (
            <tr data-file={f.filename}>
              <td>{f.filename}</td>
              <td>{formatBytes(f.size)}</td>
              <td>{formatTime(f.downloaded_at)}</td>
              <td>
                <button class="secondary" aria-label={`Delete ${f.filename}`} onClick={() => (setNote(null), setDoomed(f.filename))}>
                  Delete
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {doomed && (
        <ConfirmDialog
          testId="confirm-cache-delete"
          title={`Delete ${doomed} from the cache?`}
          confirmLabel="Delete"
          danger
          busy={busy}
          onConfirm={remove}
          onCancel={() => setDoomed(null)}
        >
          <p>A later flash that needs this file downloads it again.</p>
        </ConfirmDialog>
      )}
    </>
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
            version_before: (e.version_before as string) ?? m.version_before,
            version_after: (e.version_after as string) ?? m.version_after,
          },
    );
    return { ...task, miners };
  }
  if (e.type === 'firmware_flash_task_done') return { ...task, status: e.status as string, summary: (e.summary as FlashTask['summary']) ?? task.summary };
  return task;
}

function Versions({ before, after }: { before?: string; after?: string }) {
  if (!before && !after) return null;
  return (
    <span data-testid="versions">
      {before || '?'} → {after || '…'}
    </span>
  );
}

function RetryButton({ plan, onRetry }: { plan: FlashPlan | string | null; onRetry: (p: FlashPlan) => void }) {
  if (plan === null) return null;
  return (
    <>
      <button class="secondary" disabled={typeof plan === 'string'} title={typeof plan === 'string' ? plan : undefined} onClick={() => typeof plan !== 'string' && onRetry(plan)}>
        Retry failed miners
      </button>
      {typeof plan === 'string' && <span class="muted small">{plan}</span>}
    </>
  );
}

function TaskView({ initial, onRetry }: { initial: FlashTask; onRetry: (p: FlashPlan) => void }) {
  const [task, setTask] = useState(initial);
  const [failedOnly, setFailedOnly] = useState(false);
  const panel = useRef<HTMLDivElement>(null);
  useEffect(() => setTask(initial), [initial]);
  useEffect(() => panel.current?.scrollIntoView?.({ block: 'nearest' }), [initial.task_id]);
  const running = task.status === 'running';
  // Rows follow the push channel; polling fills what a reconnect missed, and stops after one
  // last read once the task has ended.
  useEffect(() => {
    const off = pushEvents.on((e) => setTask((t) => applyFlashEvent(t, e)));
    let poll: number | undefined;
    const refresh = async () => {
      const r = await api<FlashTask>('GET', `/api/v1/miners/firmware/tasks/${initial.task_id}`, undefined, false);
      if (r.kind === 'ok') setTask(r.data);
    };
    refresh();
    if (running) poll = window.setInterval(refresh, 3000);
    return () => {
      off();
      window.clearInterval(poll);
    };
  }, [initial.task_id, running]);
  const s = task.summary;
  const finished = !running;
  const failed = task.miners.filter((m) => isFailed(m, finished));
  const shown = failedOnly ? failed : task.miners;
  const withVersions = task.miners.some((m) => m.version_before || m.version_after);
  return (
    <div class="panel" ref={panel} data-testid="flash-task" data-task={task.task_id} data-status={task.status}>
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
      <div class="row" style={{ marginBottom: '8px' }}>
        <label class="small">
          <input type="checkbox" checked={failedOnly} onChange={(e) => setFailedOnly((e.target as HTMLInputElement).checked)} /> Failed miners only ({failed.length})
        </label>
        {finished && <RetryButton plan={retryPlan(task, failed.map((m) => m.mac))} onRetry={onRetry} />}
      </div>
      <div class="table-wrap">
        <table class="grid" aria-label="Task miners">
          <thead>
            <tr>
              <th>MAC</th>
              <th>IP</th>
              <th>Stage</th>
              <th>Progress</th>
              {withVersions && <th>Firmware before → after</th>}
              <th>Result</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((m) => {
              const code = outcomeOf(m);
              return (
                <tr data-mac={m.mac} data-stage={m.stage} data-status={m.status} data-result={m.result_code ?? m.err_code ?? ''}>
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
                  {withVersions && (
                    <td>
                      <Versions before={m.version_before} after={m.version_after} />
                    </td>
                  )}
                  <td title={code}>{m.err_message ?? (m.err_code || m.result_code ? resultMessage(code) : '')}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
      {failedOnly && shown.length === 0 && <p class="muted">No miner of this task has failed.</p>}
    </div>
  );
}

function FlashForm({ files, fileVersion, onPlan }: { files: FirmwareFileRecord[]; fileVersion: string; onPlan: (p: FlashPlan) => void }) {
  const selected = useStore(selection);
  const [mode, setMode] = useState<'install' | 'update'>('install');
  const [url, setUrl] = useState('');
  const [version, setVersion] = useState('');
  const [parallel, setParallel] = useState('');
  const [pilot, setPilot] = useState(false);
  const [stopAfter, setStopAfter] = useState('');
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

  const problem = parallelProblem(parallel);
  const review = () => {
    if (problem) return;
    onPlan({
      mode,
      macs: selectedMACs(),
      firmwareUrl: mode === 'install' ? url.trim() : undefined,
      version: mode === 'update' ? version.trim() : undefined,
      maxParallel: parallelOf(parallel),
      pilot,
      stopAfterFailures: Number(stopAfter.trim()) || undefined,
    });
  };

  const ready = selected.size > 0 && !problem && (mode === 'install' ? url.trim() !== '' : version.trim() !== '');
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
        <input
          id="flash-parallel"
          type="number"
          min={1}
          max={maxParallelLimit}
          step={1}
          placeholder={String(defaultParallel)}
          value={parallel}
          aria-invalid={problem ? 'true' : undefined}
          aria-describedby="flash-parallel-help"
          onInput={(e) => setParallel((e.target as HTMLInputElement).value)}
        />
        {problem ? (
          <div class="field-error" id="flash-parallel-help" role="alert" data-testid="parallel-error">
            {problem}
          </div>
        ) : (
          <div class="hint" id="flash-parallel-help">
            1 to {maxParallelLimit}; {defaultParallel} when left empty.
          </div>
        )}
        <label for="flash-pilot">Pilot</label>
        <label>
          <input id="flash-pilot" type="checkbox" checked={pilot} onChange={(e) => setPilot((e.target as HTMLInputElement).checked)} /> flash one miner first and
          go on only if it succeeds
        </label>
        <label for="flash-stop">Stop after failures</label>
        <input id="flash-stop" type="number" min={1} placeholder="never" value={stopAfter} onInput={(e) => setStopAfter((e.target as HTMLInputElement).value)} />
      </div>
      <div class="row" style={{ marginTop: '12px' }}>
        <button onClick={review} disabled={!ready}>
          {mode === 'install' ? 'Install' : 'Update'} on {selected.size} selected…
        </button>
        {selected.size === 0 && <span class="muted">Select miners in the table below.</span>}
      </div>
    </div>
  );
}

function FlashConfirm({ plan, busy, error, onConfirm, onCancel }: { plan: FlashPlan; busy: boolean; error: string | null; onConfirm: () => void; onCancel: () => void }) {
  const n = plan.macs.length;
  const miners = `${n} miner${n === 1 ? '' : 's'}`;
  const title = plan.mode === 'install' ? `Install ${fileNameOf(plan.firmwareUrl ?? '')} on ${miners}?` : `Update ${miners} to version ${plan.version}?`;
  return (
    <ConfirmDialog
      testId="confirm-flash"
      title={title}
      confirmLabel={plan.mode === 'install' ? `Install on ${miners}` : `Update ${miners}`}
      busy={busy}
      error={error}
      onConfirm={onConfirm}
      onCancel={onCancel}
    >
      <dl class="facts">
        <dt>Miners</dt>
        <dd data-testid="confirm-miners">
          {n}
          {plan.retryOf && <span class="muted"> (the failed miners of task {plan.retryOf})</span>}
        </dd>
        {plan.mode === 'install' ? (
          <>
            <dt>File</dt>
            <dd data-testid="confirm-file">
              {fileNameOf(plan.firmwareUrl ?? '')}
              <div class="muted small" style={{ wordBreak: 'break-all' }}>
                {plan.firmwareUrl}
              </div>
            </dd>
          </>
        ) : (
          <>
            <dt>Version</dt>
            <dd data-testid="confirm-version">{plan.version}</dd>
          </>
        )}
        <dt>Miners at a time</dt>
        <dd data-testid="confirm-parallel">{plan.maxParallel}</dd>
        <dt>Pilot</dt>
        <dd data-testid="confirm-pilot">{plan.pilot ? 'On: one miner is flashed first, the others only if it succeeds' : 'Off'}</dd>
        {plan.stopAfterFailures ? (
          <>
            <dt>Stop after failures</dt>
            <dd>{plan.stopAfterFailures}</dd>
          </>
        ) : null}
      </dl>
      <p class="small">Nothing is sent to the miners until you confirm. A miner that is given the wrong firmware may not start again.</p>
    </ConfirmDialog>
  );
}

type HistoryEntry = {
  task_id?: string;
  mode?: string;
  status?: string;
  version?: string;
  firmware_url?: string;
  max_parallel?: number;
  finished_at?: string;
  started_at?: string;
  time?: string;
  results?: Record<string, string>;
  miners?: (MinerFlashStatus & { result_code?: string })[];
};

function TaskList({ refresh, openId, onOpen, onRetry }: { refresh: number; openId?: string; onOpen: (t: FlashTask) => void; onRetry: (p: FlashPlan) => void }) {
  const [active, setActive] = useState(false);
  const [failedOnly, setFailedOnly] = useState(false);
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
  const historyRows: HistoryEntry[] =
    history?.kind === 'ok'
      ? Array.isArray(history.data)
        ? history.data
        : ((history.data as Record<string, unknown>)?.history as HistoryEntry[]) ?? ((history.data as Record<string, unknown>)?.tasks as HistoryEntry[]) ?? []
      : [];
  const outcomes = (h: HistoryEntry): { mac: string; code: string; message?: string; before?: string; after?: string }[] =>
    h.miners?.map((m) => ({ mac: m.mac, code: outcomeOf(m), message: m.err_message, before: m.version_before, after: m.version_after })) ??
    Object.entries(h.results ?? {}).map(([mac, code]) => ({ mac, code }));
  const failedOf = (h: HistoryEntry) => outcomes(h).filter((o) => isFailed({ mac: o.mac, result_code: o.code }, true));
  // The parallelism is the task's own while the agent still holds it.
  const retryFromHistory = async (h: HistoryEntry, plan: FlashPlan) => {
    const t = await api<FlashTask>('GET', `/api/v1/miners/firmware/tasks/${h.task_id}`, undefined, false);
    const parallel = t.kind === 'ok' && t.data.max_parallel >= 1 ? Math.min(t.data.max_parallel, maxParallelLimit) : plan.maxParallel;
    onRetry({ ...plan, maxParallel: parallel });
  };
  const shownHistory = failedOnly ? historyRows.filter((h) => failedOf(h).length > 0) : historyRows;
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
                <th />
              </tr>
            </thead>
            <tbody>
              {list.map((t) => (
                <tr data-task={t.task_id} class={t.task_id === openId ? 'selected' : ''}>
                  <td>{formatTime(t.started_at)}</td>
                  <td>{t.mode}</td>
                  <td>{t.version ?? t.firmware_url ?? ''}</td>
                  <td>
                    <span class={`badge ${t.status}`}>{t.status}</span>
                  </td>
                  <td>
                    {t.summary.completed}/{t.summary.total} done, {t.summary.failed} failed
                  </td>
                  <td>
                    <button class="secondary" aria-label={`Open task ${t.task_id}`} onClick={() => onOpen(t)}>
                      Open
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
      <div class="panel">
        <div class="row">
          <h2 class="grow" style={{ margin: 0 }}>
            History
          </h2>
          <label class="small">
            <input type="checkbox" checked={failedOnly} onChange={(e) => setFailedOnly((e.target as HTMLInputElement).checked)} /> Failed miners only
          </label>
        </div>
        {history && history.kind !== 'ok' ? (
          <Unavailable what="The flash history" result={history} />
        ) : shownHistory.length === 0 ? (
          <p class="muted">{failedOnly && historyRows.length > 0 ? 'No recorded task has failed miners.' : 'No finished tasks recorded.'}</p>
        ) : (
          <table class="grid" aria-label="Flash history">
            <thead>
              <tr>
                <th>Finished</th>
                <th>Mode</th>
                <th>Target</th>
                <th>Status</th>
                <th>Results</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {shownHistory.map((h) => {
                const failed = failedOf(h);
                const shown = failedOnly ? failed : outcomes(h);
                const plan = h.task_id
                  ? retryPlan({ task_id: h.task_id, mode: h.mode ?? '', version: h.version, firmware_url: h.firmware_url, max_parallel: h.max_parallel }, failed.map((o) => o.mac))
                  : 'The task has no id.';
                return (
                  <tr data-task={String(h.task_id ?? '')}>
                    <td>{formatTime(String(h.finished_at ?? h.time ?? h.started_at ?? ''))}</td>
                    <td>{String(h.mode ?? '')}</td>
                    <td>{String(h.version || h.firmware_url || '')}</td>
                    <td>
                      <span class={`badge ${String(h.status ?? '')}`}>{String(h.status ?? '')}</span>
                    </td>
                    <td class="small" style={{ whiteSpace: 'normal' }}>
                      {shown.map((o) => (
                        <div data-mac={o.mac} data-result={o.code} title={o.message ?? resultMessage(o.code)}>
                          {o.mac}: {o.code}
                          {(o.before || o.after) && (
                            <span class="muted">
                              {' '}
                              (<Versions before={o.before} after={o.after} />)
                            </span>
                          )}
                          {o.code !== 'success' && <span class="muted"> · {o.message ?? resultMessage(o.code)}</span>}
                        </div>
                      ))}
                    </td>
                    <td>
                      <RetryButton plan={plan} onRetry={(p) => retryFromHistory(h, p)} />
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
  const [plan, setPlan] = useState<FlashPlan | null>(null);
  const [sending, setSending] = useState(false);
  const [sendError, setSendError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  // A second Enter or click while the first request is on its way must not start a second task.
  const inFlight = useRef(false);
  useEffect(
    () =>
      pushEvents.on((e) => {
        if (e.type === 'firmware_flash_task_done' || e.type === 'firmware_flash_task_created') setTasksVersion((n) => n + 1);
      }),
    [],
  );

  const review = (p: FlashPlan) => {
    setSendError(null);
    setPlan(p);
  };
  const start = async () => {
    if (!plan || inFlight.current) return;
    inFlight.current = true;
    setSending(true);
    setSendError(null);
    const r = await api<{ task_id: string; message: string }>('POST', `/api/v1/miners/firmware/${plan.mode}`, requestBody(plan));
    if (r.kind !== 'ok') {
      inFlight.current = false;
      setSending(false);
      setSendError(describe(r));
      return;
    }
    const t = await api<FlashTask>('GET', `/api/v1/miners/firmware/tasks/${r.data.task_id}`, undefined, false);
    setTask(
      t.kind === 'ok'
        ? t.data
        : {
            task_id: r.data.task_id,
            mode: plan.mode,
            status: 'running',
            version: plan.version,
            firmware_url: plan.firmwareUrl,
            max_parallel: plan.maxParallel,
            started_at: new Date().toISOString(),
            summary: { total: plan.macs.length, completed: 0, failed: 0, running: 0, pending: plan.macs.length },
            miners: plan.macs.map((mac) => ({ mac, status: 'pending', stage: 'queued', progress: 0 })),
          },
    );
    setNote(r.data.message);
    setPlan(null);
    setSending(false);
    inFlight.current = false;
    setTasksVersion((n) => n + 1);
  };
  const cancel = () => {
    if (inFlight.current) return;
    setPlan(null);
    setSendError(null);
  };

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
        <CachedList version={cacheVersion} onChanged={() => setCacheVersion((n) => n + 1)} />
      </div>
      <div class="panel">
        <h2>Flash selected miners</h2>
        <FlashForm files={files.files} fileVersion={files.version} onPlan={review} />
        {note && (
          <div class="message ok" data-testid="flash-note">
            {note}
          </div>
        )}
      </div>
      {plan && <FlashConfirm plan={plan} busy={sending} error={sendError} onConfirm={start} onCancel={cancel} />}
      {task && <TaskView key={task.task_id} initial={task} onRetry={review} />}
      <TaskList refresh={tasksVersion} openId={task?.task_id} onOpen={setTask} onRetry={review} />
      <MinerTable compact />
    </div>
  );
}
