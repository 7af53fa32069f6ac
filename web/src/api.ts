// Calls to the agent's REST API. Every call goes to the page's own origin.

import { signInNeeded } from './auth';

export interface APIError {
  code: number;
  error_code: string;
  message: string;
}

export type ApiResult<T> =
  | { kind: 'ok'; status: number; data: T }
  | { kind: 'error'; status: number; error: APIError; data?: unknown }
  | { kind: 'unavailable'; status: number }
  | { kind: 'network'; message: string }
  | { kind: 'timeout'; seconds: number };

// A request the agent has not answered within this time is given up and shown as such, so that
// a button never waits for ever on an agent that is stalled or gone.
export const REQUEST_TIMEOUT_MS = 15_000;

// Key batches and removals ask one miner after another (an unlock and a change, each up to 10 s
// on the agent's side), so their limit grows with the number of miners named.
export function batchTimeoutMs(miners: number): number {
  return REQUEST_TIMEOUT_MS + Math.max(0, miners) * 20_000;
}

function isAPIError(v: unknown): v is APIError {
  return !!v && typeof v === 'object' && typeof (v as APIError).message === 'string' && 'error_code' in (v as object);
}

// `missingMeansUnavailable`: the endpoint has no legitimate 404 answer, so a 404 (or the
// application page served in its place) means this agent does not offer it.
export async function api<T>(
  method: 'GET' | 'POST' | 'DELETE',
  path: string,
  body?: unknown,
  missingMeansUnavailable = true,
  timeoutMs = REQUEST_TIMEOUT_MS,
): Promise<ApiResult<T>> {
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, timeoutMs);
  try {
    return await send<T>(method, path, body, missingMeansUnavailable, controller.signal);
  } catch (e) {
    if (timedOut) return { kind: 'timeout', seconds: Math.round(timeoutMs / 1000) };
    return { kind: 'network', message: e instanceof Error ? e.message : String(e) };
  } finally {
    clearTimeout(timer);
  }
}

// The limit covers the whole answer, its body included: an agent that sends the headers and
// then stalls is given up on as well.
async function send<T>(
  method: 'GET' | 'POST' | 'DELETE',
  path: string,
  body: unknown,
  missingMeansUnavailable: boolean,
  signal: AbortSignal,
): Promise<ApiResult<T>> {
  const res = await fetch(path, {
    method,
    headers: body === undefined ? undefined : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal,
  });
  // The agent's sign-in is on and this browser is not signed in (or its session ended).
  if (res.status === 401) signInNeeded.set(true);
  const type = res.headers.get('Content-Type') ?? '';
  if (type.startsWith('text/html')) return { kind: 'unavailable', status: res.status };
  if (res.status === 404 && missingMeansUnavailable) return { kind: 'unavailable', status: 404 };
  let data: unknown = undefined;
  const text = await res.text();
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = text;
    }
  }
  if (res.ok) return { kind: 'ok', status: res.status, data: data as T };
  if (isAPIError(data)) return { kind: 'error', status: res.status, error: data, data };
  return {
    kind: 'error',
    status: res.status,
    error: { code: 0, error_code: 'http_error', message: typeof data === 'string' && data ? data : `HTTP ${res.status}` },
    data,
  };
}

export function describe(r: ApiResult<unknown>): string {
  switch (r.kind) {
    case 'ok':
      return 'OK';
    case 'error':
      return r.error.message || r.error.error_code;
    case 'unavailable':
      return 'Not available in this agent';
    case 'network':
      return `The agent cannot be reached (${r.message})`;
    case 'timeout':
      return `The agent did not answer within ${r.seconds} s; what was asked may still be under way`;
  }
}
