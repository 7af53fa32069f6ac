// Calls to the agent's REST API. Every call goes to the page's own origin.

export interface APIError {
  code: number;
  error_code: string;
  message: string;
}

export type ApiResult<T> =
  | { kind: 'ok'; status: number; data: T }
  | { kind: 'error'; status: number; error: APIError; data?: unknown }
  | { kind: 'unavailable'; status: number }
  | { kind: 'network'; message: string };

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
): Promise<ApiResult<T>> {
  let res: Response;
  try {
    res = await fetch(path, {
      method,
      headers: body === undefined ? undefined : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (e) {
    return { kind: 'network', message: e instanceof Error ? e.message : String(e) };
  }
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
  }
}
