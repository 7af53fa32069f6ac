import { api } from './api';
import { Emitter, Store } from './store';
import type { MinerData, PushEvent } from './types';

export type Connection = 'connecting' | 'open' | 'closed';

export const miners = new Store<MinerData[]>([]);
export const minersLoaded = new Store<boolean>(false);
export const selection = new Store<ReadonlySet<string>>(new Set());
export const connection = new Store<Connection>('connecting');
// How many miner tables the push channel delivered, and when the last one came.
export const tablesReceived = new Store<{ count: number; at: Date | null }>({ count: 0, at: null });
export const pushEvents = new Emitter<PushEvent>();

export function minerKey(m: MinerData): string {
  return m.mac || m.ip;
}

let pushSnapshotSeen = false;

function setMiners(list: MinerData[] | null | undefined): void {
  miners.set(list ?? []);
  minersLoaded.set(true);
  // Miners that left the table leave the selection too, so no action reaches a miner the
  // user can no longer see.
  const present = new Set((list ?? []).map(minerKey));
  const sel = selection.get();
  if ([...sel].some((k) => !present.has(k))) selection.set(new Set([...sel].filter((k) => present.has(k))));
}

export async function loadMiners(): Promise<void> {
  const r = await api<{ miners: MinerData[] | null }>('GET', '/api/v1/miners');
  // The push channel's snapshot is at least as new as this answer.
  if (r.kind === 'ok' && !pushSnapshotSeen) setMiners(r.data.miners);
}

export function handlePushMessage(text: string): void {
  let msg: unknown;
  try {
    msg = JSON.parse(text);
  } catch {
    return;
  }
  if (!msg || typeof msg !== 'object') return;
  const obj = msg as Record<string, unknown>;
  if (typeof obj.type === 'string') {
    pushEvents.emit(obj as PushEvent);
    return;
  }
  if ('miners' in obj) {
    pushSnapshotSeen = true;
    setMiners(obj.miners as MinerData[] | null);
    tablesReceived.update((t) => ({ count: t.count + 1, at: new Date() }));
  }
}

// Keeps one WebSocket to the agent, reconnecting after a loss with a growing, jittered delay
// (1 s doubling to 30 s), reset once a connection opens.
export function startPushChannel(): () => void {
  let attempt = 0;
  let socket: WebSocket | null = null;
  let timer: number | undefined;
  let stopped = false;
  const connect = () => {
    connection.set('connecting');
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    const ws = new WebSocket(`${scheme}://${location.host}/api/v1/miners/ws`);
    socket = ws;
    let opened = false;
    ws.onopen = () => {
      opened = true;
      attempt = 0;
      connection.set('open');
    };
    ws.onmessage = (e) => {
      if (typeof e.data === 'string') handlePushMessage(e.data);
    };
    ws.onclose = () => {
      if (socket !== ws) return;
      socket = null;
      connection.set('closed');
      if (stopped) return;
      // A channel the agent would not open may be one it refuses for want of a sign-in (its
      // password was set or changed): asking for the table tells, and a 401 brings the sign-in
      // screen.
      if (!opened) void loadMiners();
      const base = Math.min(30000, 1000 * 2 ** attempt);
      attempt = Math.min(attempt + 1, 10);
      timer = window.setTimeout(connect, base * (0.75 + Math.random() * 0.5));
    };
  };
  connect();
  return () => {
    stopped = true;
    window.clearTimeout(timer);
    socket?.close();
  };
}
