import { Component } from 'preact';
import { useCallback, useMemo, useRef, useState } from 'preact/hooks';
import { formatTime, ipKey, saveFile, toCSV } from '../format';
import { minerKey, miners, minersLoaded, selection } from '../state';
import { useStore } from '../store';
import { minerFields, type MinerData } from '../types';

type Column = { key: keyof MinerData | 'key_state' | 'telemetry'; title: string; narrow?: boolean };

const columns: Column[] = [
  { key: 'status', title: 'Status' },
  { key: 'ip', title: 'IP' },
  { key: 'mac', title: 'MAC' },
  { key: 'hostname', title: 'Host name', narrow: true },
  { key: 'model', title: 'Model' },
  { key: 'platform', title: 'Platform', narrow: true },
  { key: 'install_type', title: 'Install type', narrow: true },
  { key: 'build_name', title: 'Build', narrow: true },
  { key: 'fw_name', title: 'Firmware', narrow: true },
  { key: 'version', title: 'Version' },
  { key: 'asic_status', title: 'Farm' },
  { key: 'key_state', title: 'Agent key' },
  { key: 'telemetry', title: 'Telemetry' },
];

// Filters by status word; each also counts the miners it would show.
export const statusFilters: { id: string; label: string; test: (m: MinerData) => boolean }[] = [
  { id: 'all', label: 'All', test: () => true },
  { id: 'online', label: 'Online', test: (m) => m.status === 'online' },
  { id: 'discovered', label: 'Discovered', test: (m) => m.status !== 'online' },
  { id: 'managed', label: 'Managed', test: (m) => m.asic_status === 'managed' },
  { id: 'supported', label: 'Supported', test: (m) => m.asic_status === 'supported' },
  { id: 'unsupported', label: 'Unsupported', test: (m) => m.asic_status === 'unsupported' },
  { id: 'key', label: 'With agent key', test: (m) => !!m.has_agent_key },
  { id: 'nokey', label: 'Without agent key', test: (m) => !m.has_agent_key },
  { id: 'notreporting', label: 'Telemetry failing', test: (m) => !!m.telemetry_error },
];

// What the telemetry cell says: why the last cycle got nothing, else when data last arrived.
function telemetryText(m: MinerData): string {
  if (m.telemetry_error) return m.telemetry_error;
  return m.telemetry_delivered_at ? `sent ${formatTime(m.telemetry_delivered_at)}` : '';
}

function cellValue(m: MinerData, key: Column['key']): string {
  if (key === 'key_state') return m.has_agent_key ? 'yes' : 'no';
  if (key === 'telemetry') return telemetryText(m);
  const v = m[key];
  return v === undefined || v === null ? '' : String(v);
}

function sameRow(a: MinerData, b: MinerData): boolean {
  for (const f of minerFields) if (f !== 'id' && a[f] !== b[f]) return false;
  return true;
}

interface RowProps {
  miner: MinerData;
  selected: boolean;
  toggle: (key: string, extend: boolean) => void;
}

// A row re-renders only when its miner's fields or its selection changed, so a pushed table
// of hundreds of miners touches the DOM only where something differs.
class Row extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps) {
    return next.selected !== this.props.selected || !sameRow(next.miner, this.props.miner);
  }
  render({ miner: m, selected, toggle }: RowProps) {
    const key = minerKey(m);
    return (
      <tr class={selected ? 'selected' : ''} data-mac={m.mac ?? ''} data-ip={m.ip}>
        <td>
          <input
            type="checkbox"
            aria-label={`Select ${m.ip}`}
            checked={selected}
            onClick={(e) => toggle(key, (e as MouseEvent).shiftKey)}
          />
        </td>
        <td>
          <span class={`badge ${m.status ?? ''}`}>{m.status ?? ''}</span>
        </td>
        <td>{m.ip}</td>
        <td>{m.mac ?? ''}</td>
        <td class="hide-narrow">{m.hostname}</td>
        <td>{m.model}</td>
        <td class="hide-narrow">{m.platform}</td>
        <td class="hide-narrow">{m.install_type}</td>
        <td class="hide-narrow">{m.build_name}</td>
        <td class="hide-narrow">{m.fw_name ?? ''}</td>
        <td>{m.version}</td>
        <td>{m.asic_status ? <span class={`badge ${m.asic_status}`}>{m.asic_status}</span> : ''}</td>
        <td>{m.has_agent_key ? <span class="badge success">yes</span> : <span class="muted">no</span>}</td>
        <td class={m.telemetry_error ? 'error small' : 'muted small'} title={m.telemetry_delivered_at ?? ''}>
          {telemetryText(m)}
        </td>
      </tr>
    );
  }
}

export function MinerTable({ compact = false }: { compact?: boolean }) {
  const list = useStore(miners);
  const loaded = useStore(minersLoaded);
  const selected = useStore(selection);
  const [filter, setFilter] = useState('');
  const [statusFilter, setStatusFilter] = useState('all');
  const [sort, setSort] = useState<{ key: Column['key']; dir: 1 | -1 }>({ key: 'ip', dir: 1 });
  // Rows keep the first toggle they were given, so it reads the current view through refs.
  const anchor = useRef<string | null>(null);
  const viewRef = useRef<MinerData[]>([]);

  const counts = useMemo(() => {
    const c: Record<string, number> = {};
    for (const f of statusFilters) c[f.id] = 0;
    for (const m of list) for (const f of statusFilters) if (f.test(m)) c[f.id]++;
    return c;
  }, [list]);

  const view = useMemo(() => {
    const test = statusFilters.find((f) => f.id === statusFilter)?.test ?? (() => true);
    const needle = filter.trim().toLowerCase();
    const rows = list.filter(
      (m) => test(m) && (!needle || columns.some((c) => cellValue(m, c.key).toLowerCase().includes(needle))),
    );
    const { key, dir } = sort;
    rows.sort((a, b) => {
      if (key === 'ip') return (ipKey(a.ip) - ipKey(b.ip)) * dir;
      const x = cellValue(a, key);
      const y = cellValue(b, key);
      return (x < y ? -1 : x > y ? 1 : ipKey(a.ip) - ipKey(b.ip)) * dir;
    });
    return rows;
  }, [list, filter, statusFilter, sort]);

  viewRef.current = view;

  const toggle = useCallback((key: string, extend: boolean) => {
    const next = new Set(selection.get());
    const on = !next.has(key);
    if (extend && anchor.current) {
      const keys = viewRef.current.map(minerKey);
      const a = keys.indexOf(anchor.current);
      const b = keys.indexOf(key);
      if (a >= 0 && b >= 0) {
        for (const k of keys.slice(Math.min(a, b), Math.max(a, b) + 1)) on ? next.add(k) : next.delete(k);
        selection.set(next);
        anchor.current = key;
        return;
      }
    }
    on ? next.add(key) : next.delete(key);
    selection.set(next);
    anchor.current = key;
  }, []);
  const allInView = view.length > 0 && view.every((m) => selected.has(minerKey(m)));
  const toggleAll = () => {
    const next = new Set(selection.get());
    for (const m of view) allInView ? next.delete(minerKey(m)) : next.add(minerKey(m));
    selection.set(next);
  };

  const exportCSV = () => {
    const rows = view.map((m) => minerFields.map((f) => m[f]));
    const stamp = new Date().toISOString().replace(/[:.]/g, '-');
    saveFile(`miners-${stamp}.csv`, 'text/csv;charset=utf-8', toCSV(minerFields as string[], rows));
  };

  return (
    <div>
      <div class="row" style={{ marginBottom: '10px' }}>
        <input
          type="search"
          class="grow"
          placeholder="Filter by IP, MAC, model, firmware…"
          aria-label="Filter miners"
          value={filter}
          onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
        />
        <select
          aria-label="Status filter"
          value={statusFilter}
          onChange={(e) => setStatusFilter((e.target as HTMLSelectElement).value)}
        >
          {statusFilters.map((f) => (
            <option value={f.id}>{`${f.label} (${counts[f.id]})`}</option>
          ))}
        </select>
        {!compact && (
          <button class="secondary" onClick={exportCSV} disabled={view.length === 0}>
            Export CSV
          </button>
        )}
      </div>
      {!compact && (
        <div class="chips" style={{ marginBottom: '10px' }} aria-label="Counts by status">
          {statusFilters.map((f) => (
            <button
              class={`chip ${statusFilter === f.id ? 'active' : ''}`}
              data-status={f.id}
              onClick={() => setStatusFilter(f.id)}
            >
              {f.label}: <b>{counts[f.id]}</b>
            </button>
          ))}
        </div>
      )}
      <div class="muted small" style={{ marginBottom: '6px' }} data-testid="table-summary">
        {`Showing ${view.length} of ${list.length} miners · ${selected.size} selected`}
      </div>
      <div class="table-wrap">
        <table class="grid" aria-label="Miners">
          <thead>
            <tr>
              <th>
                <input type="checkbox" aria-label="Select all shown" checked={allInView} onClick={toggleAll} />
              </th>
              {columns.map((c) => (
                <th
                  class={`${sort.key === c.key ? 'sorted' : ''} ${c.narrow ? 'hide-narrow' : ''}`}
                  aria-sort={sort.key === c.key ? (sort.dir === 1 ? 'ascending' : 'descending') : undefined}
                  onClick={() => setSort((s) => ({ key: c.key, dir: s.key === c.key ? (-s.dir as 1 | -1) : 1 }))}
                >
                  {c.title}
                  {sort.key === c.key ? (sort.dir === 1 ? ' ▲' : ' ▼') : ''}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {view.map((m) => (
              <Row key={minerKey(m)} miner={m} selected={selected.has(minerKey(m))} toggle={toggle} />
            ))}
          </tbody>
        </table>
        {view.length === 0 && (
          <div class="unavailable" style={{ margin: '10px' }}>
            {!loaded ? 'Loading miners…' : list.length === 0 ? 'No miners found yet. Start a scan or check the scan ranges in Settings.' : 'No miner matches the filter.'}
          </div>
        )}
      </div>
    </div>
  );
}
