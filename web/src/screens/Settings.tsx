import { useEffect, useState } from 'preact/hooks';
import { api, describe } from '../api';
import { signIn } from '../auth';
import type { Settings, SettingsResponse } from '../types';

type Form = {
  api_key: string;
  password: string;
  scan_networks: string;
  scan_interval: string;
  node_id: string;
  farm_hash_id: string;
  grpc_server: string;
  max_parallel_updates: string;
  max_parallel_discovery_ip: string;
  firmware_bins_url: string;
  firmware_version_list: string;
};

function toForm(s: Settings): Form {
  return {
    // The agent shows its key masked; the field holds only a new key the user types.
    api_key: '',
    password: '',
    scan_networks: s.scan_networks ?? '',
    scan_interval: String(s.scan_interval ?? ''),
    node_id: s.node_id ?? '',
    farm_hash_id: s.farm_hash_id ?? '',
    grpc_server: s.grpc_server || 'auto',
    max_parallel_updates: s.max_parallel_updates ?? '',
    max_parallel_discovery_ip: s.max_parallel_discovery_ip ?? '',
    firmware_bins_url: s.firmware_bins_url ?? '',
    firmware_version_list: (s.firmware_version_list ?? []).join(', '),
  };
}

// Only the settings the user changed are sent; the password and the key only when one was
// typed (the key's removal is asked for on its own).
function changes(from: Form, to: Form, removeKey: boolean): Record<string, unknown> {
  const body: Record<string, unknown> = {};
  for (const k of Object.keys(to) as (keyof Form)[]) {
    if (k === 'password') {
      if (to.password !== '') body.password = to.password;
    } else if (k === 'api_key') {
      if (to.api_key.trim() !== '') body.api_key = to.api_key.trim();
      else if (removeKey) body.api_key = '';
    } else if (to[k] !== from[k]) {
      if (k === 'scan_interval') body.scan_interval = Number(to.scan_interval);
      else if (k === 'firmware_version_list')
        body.firmware_version_list = to.firmware_version_list
          .split(',')
          .map((v) => v.trim())
          .filter(Boolean);
      else body[k] = to[k];
    }
  }
  return body;
}

export function SettingsScreen() {
  const [answer, setAnswer] = useState<SettingsResponse | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [form, setForm] = useState<Form | null>(null);
  const [note, setNote] = useState<{ kind: 'ok' | 'error'; text: string } | null>(null);
  const [saving, setSaving] = useState(false);
  const [removeKey, setRemoveKey] = useState(false);
  // The web password is write-only: typed to set or change it, or turned off on its own.
  const [webPassword, setWebPassword] = useState('');
  const [signInOff, setSignInOff] = useState(false);

  useEffect(() => {
    api<SettingsResponse>('GET', '/api/v1/settings').then((r) => {
      if (r.kind === 'ok') {
        setAnswer(r.data);
        setForm(toForm(r.data.settings));
      } else setLoadError(describe(r));
    });
  }, []);

  if (loadError) return <div class="message error">{loadError}</div>;
  if (!answer || !form) return <div class="muted">Loading settings…</div>;
  const initial = toForm(answer.settings);
  const body = changes(initial, form, removeKey);
  if (webPassword !== '') body.web_password = webPassword;
  else if (signInOff) body.web_password = '';
  const set = (k: keyof Form) => (e: Event) => setForm({ ...form, [k]: (e.target as HTMLInputElement).value });

  const save = async (e: Event) => {
    e.preventDefault();
    setSaving(true);
    const r = await api<SettingsResponse>('POST', '/api/v1/settings', body);
    setSaving(false);
    if (r.kind === 'ok') {
      setAnswer(r.data);
      setForm(toForm(r.data.settings));
      setRemoveKey(false);
      // A new web password ends every session, this one included: sign in again with it at once.
      if (webPassword !== '') await signIn(webPassword);
      setWebPassword('');
      setSignInOff(false);
      setNote({ kind: 'ok', text: r.data.message ?? 'Settings updated.' });
    } else {
      setNote({ kind: 'error', text: describe(r) });
    }
  };

  const options = answer.server_options ?? [];
  const text = (k: keyof Form, label: string, hint?: string, type: 'text' | 'number' = 'text') => [
    <label for={`set-${k}`}>{label}</label>,
    type === 'number' ? (
      <input id={`set-${k}`} name={k} type="number" value={form[k]} onInput={set(k)} autocomplete="off" />
    ) : (
      <input id={`set-${k}`} name={k} type="text" value={form[k]} onInput={set(k)} autocomplete="off" />
    ),
    hint ? <div class="hint">{hint}</div> : null,
  ];

  return (
    <div>
      <h1>Settings</h1>
      <form class="panel" onSubmit={save}>
        <div class="form">
          {text('scan_networks', 'Scan networks', 'Comma-separated ranges: 192.168.1.0/24, 10.0.0.5-10.0.1.20, 10.0.0.1-99 or single addresses')}
          {text('scan_interval', 'Scan interval (s)', 'At least 60 seconds', 'number')}
          <label for="set-api_key">API key</label>
          <input
            id="set-api_key"
            name="api_key"
            type="password"
            value={form.api_key}
            onInput={set('api_key')}
            placeholder={answer.api_key_set ? answer.settings.api_key : 'not set'}
            autocomplete="new-password"
            disabled={removeKey}
          />
          <div class="hint" data-testid="api-key-state">
            {answer.api_key_set ? `In use: ${answer.settings.api_key}. Leave empty to keep it; it is never shown whole.` : 'No key is set.'}
            {answer.api_key_set && (
              <label class="inline">
                {' '}
                <input type="checkbox" name="remove_api_key" checked={removeKey} onChange={(e) => setRemoveKey((e.target as HTMLInputElement).checked)} /> Remove the key
              </label>
            )}
          </div>
          <label for="set-password">Miner password</label>
          <input id="set-password" name="password" type="password" value={form.password} onInput={set('password')} placeholder="unchanged" autocomplete="new-password" />
          <div class="hint">Leave empty to keep the current password; it is never shown.</div>
          <label for="set-web_password">Web password</label>
          <input
            id="set-web_password"
            name="web_password"
            type="password"
            value={webPassword}
            onInput={(e) => setWebPassword((e.target as HTMLInputElement).value)}
            placeholder={answer.web_password_set ? 'unchanged' : 'not set'}
            autocomplete="new-password"
            disabled={signInOff}
          />
          <div class="hint" data-testid="web-password-state">
            {answer.web_password_set
              ? 'Sign-in is on: this page and the API ask for this password. Type a new one to change it.'
              : 'Sign-in is off: anyone who reaches this port may use the page and the API. Type a password to turn it on.'}
            {answer.web_password_set && (
              <label class="inline">
                {' '}
                <input type="checkbox" name="sign_in_off" checked={signInOff} onChange={(e) => setSignInOff((e.target as HTMLInputElement).checked)} /> Turn
                sign-in off
              </label>
            )}
          </div>
          {text('node_id', 'Node id')}
          {text('farm_hash_id', 'Farm id')}
          <label for="set-grpc_server">Monitoring server</label>
          {options.length > 0 ? (
            <select id="set-grpc_server" name="grpc_server" value={form.grpc_server} onChange={set('grpc_server')}>
              {options.map((o) => (
                <option value={o.id}>{o.label}</option>
              ))}
              {!options.some((o) => o.id === form.grpc_server) && <option value={form.grpc_server}>{form.grpc_server}</option>}
            </select>
          ) : (
            <input id="set-grpc_server" name="grpc_server" value={form.grpc_server} onInput={set('grpc_server')} />
          )}
          <div class="hint" data-testid="active-server">
            {answer.grpc_server_auto ? 'Chosen automatically' : 'Chosen by hand'}
            {answer.active_grpc_server ? ` · in use: ${answer.active_grpc_server}` : ''}
            {answer.grpc_server_median_ms ? ` · ${answer.grpc_server_median_ms} ms` : ''}
          </div>
          {text('max_parallel_updates', 'Miners flashed at a time', undefined, 'number')}
          {text('max_parallel_discovery_ip', 'Addresses probed at a time', undefined, 'number')}
          {text('firmware_bins_url', 'Firmware files URL')}
          {text('firmware_version_list', 'Firmware versions', 'Comma-separated')}
          <label>Build</label>
          <span data-testid="build-name">{answer.settings.build_name || '—'}</span>
        </div>
        <div class="row" style={{ marginTop: '14px' }}>
          <button type="submit" disabled={saving || Object.keys(body).length === 0}>
            {saving ? 'Saving…' : 'Save'}
          </button>
          <button type="button" class="secondary" onClick={() => (setForm(initial), setRemoveKey(false), setNote(null))}>
            Undo changes
          </button>
        </div>
        {note && (
          <div class={`message ${note.kind}`} data-testid="settings-note" role={note.kind === 'error' ? 'alert' : 'status'}>
            {note.text}
          </div>
        )}
      </form>
    </div>
  );
}
