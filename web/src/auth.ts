import { Store } from './store';

// Set when the agent answers 401: its sign-in is on and this browser holds no live session.
// The application then shows the sign-in screen instead of the one asked for.
export const signInNeeded = new Store<boolean>(false);

// Whether sign-in is on and this browser is signed in, as the agent last said.
export const session = new Store<{ required: boolean; signedIn: boolean }>({ required: false, signedIn: false });

export async function loadSession(): Promise<void> {
  try {
    const r = await fetch('/api/v1/login', { headers: { Accept: 'application/json' } });
    if (!r.ok) return;
    const s = (await r.json()) as { sign_in_required?: boolean; signed_in?: boolean };
    session.set({ required: !!s.sign_in_required, signedIn: !!s.signed_in });
  } catch {
    // the health line already says when the agent cannot be reached
  }
}

export type SignInOutcome = { ok: true } | { ok: false; message: string };

// The agent keeps the session in an HttpOnly cookie: no script here ever sees it.
export async function signIn(password: string): Promise<SignInOutcome> {
  let r: Response;
  try {
    r = await fetch('/api/v1/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ password }),
    });
  } catch (e) {
    return { ok: false, message: `The agent cannot be reached (${e instanceof Error ? e.message : String(e)})` };
  }
  if (r.ok) {
    signInNeeded.set(false);
    session.set({ required: true, signedIn: true });
    return { ok: true };
  }
  if (r.status === 401) return { ok: false, message: 'Wrong password' };
  if (r.status === 429) {
    const wait = r.headers.get('Retry-After');
    return { ok: false, message: `Too many failed attempts: try again in ${wait ?? 'a few'} s` };
  }
  let message = `HTTP ${r.status}`;
  try {
    const body = (await r.json()) as { message?: string };
    if (body.message) message = body.message;
  } catch {
    // keep the status
  }
  return { ok: false, message };
}

export async function signOut(): Promise<void> {
  try {
    await fetch('/api/v1/logout', { method: 'POST' });
  } finally {
    session.set({ required: true, signedIn: false });
    signInNeeded.set(true);
  }
}
