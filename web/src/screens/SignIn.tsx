import { useState } from 'preact/hooks';
import { signIn } from '../auth';

// Shown in place of every screen while the agent asks for its web password.
export function SignInScreen({ onSignedIn }: { onSignedIn?: () => void }) {
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    const outcome = await signIn(password);
    setBusy(false);
    if (outcome.ok) {
      setPassword('');
      onSignedIn?.();
    } else {
      setError(outcome.message);
    }
  };

  return (
    <section class="panel sign-in" aria-labelledby="sign-in-title">
      <h2 id="sign-in-title">Sign in</h2>
      <p class="muted">This agent asks for its web password before it shows the farm.</p>
      <form class="form" onSubmit={submit}>
        <label for="sign-in-password">Web password</label>
        <input
          id="sign-in-password"
          type="password"
          autocomplete="current-password"
          autofocus
          value={password}
          onInput={(e) => setPassword((e.target as HTMLInputElement).value)}
        />
        <span />
        <div class="row">
          <button type="submit" disabled={busy || password === ''}>
            {busy ? 'Signing in…' : 'Sign in'}
          </button>
        </div>
      </form>
      {error && (
        <div class="message error" role="alert">
          {error}
        </div>
      )}
    </section>
  );
}
