import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { connection } from '../state';
import { useStore } from '../store';
import { Icon } from './Icon';

interface Health {
  status: string;
  message: string;
  version?: string;
  node_id?: string;
  has_new_version?: boolean;
  new_version?: string;
  download_url?: string;
  // The agent's key goes to the monitoring service without TLS past this machine.
  api_key_in_clear?: boolean;
  link_warning?: string;
}

type Theme = 'light' | 'dark';

function initialTheme(): Theme {
  const saved = localStorage.getItem('theme');
  if (saved === 'light' || saved === 'dark') return saved;
  return matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
}

export function useTheme(): [Theme, () => void] {
  const [theme, setTheme] = useState<Theme>(initialTheme);
  useEffect(() => {
    document.documentElement.dataset.theme = theme;
  }, [theme]);
  return [
    theme,
    () => {
      const next = theme === 'dark' ? 'light' : 'dark';
      localStorage.setItem('theme', next);
      setTheme(next);
    },
  ];
}

// Only pictures this page can show without asking another host.
function localImage(url: unknown): string | null {
  if (typeof url !== 'string' || !url) return null;
  if (url.startsWith('data:image/')) return url;
  try {
    return new URL(url, location.href).origin === location.origin ? url : null;
  } catch {
    return null;
  }
}

export function Header({ theme, toggleTheme }: { theme: Theme; toggleTheme: () => void }) {
  const [health, setHealth] = useState<Health | null>(null);
  // Why the agent is shown as unreachable: no connection, or no answer within the time limit.
  const [unreachable, setUnreachable] = useState<string | null>(null);
  const [logos, setLogos] = useState<{ light: string | null; dark: string | null }>({ light: null, dark: null });
  const conn = useStore(connection);

  useEffect(() => {
    let stop = false;
    const poll = async () => {
      const r = await api<Health>('GET', '/api/v1/health');
      if (stop) return;
      if (r.kind === 'ok') {
        setHealth(r.data);
        setUnreachable(null);
      } else if (r.kind === 'error' && r.data && typeof r.data === 'object' && 'status' in (r.data as object)) {
        setHealth(r.data as Health);
        setUnreachable(null);
      } else {
        setUnreachable(r.kind === 'timeout' ? `Agent not answering (no answer within ${r.seconds} s)` : 'Agent unreachable');
      }
    };
    poll();
    const t = window.setInterval(poll, 15000);
    api<{ light_logo_url?: string; dark_logo_url?: string }>('GET', '/api/v1/partner/logos').then((r) => {
      if (r.kind === 'ok' && r.data) setLogos({ light: localImage(r.data.light_logo_url), dark: localImage(r.data.dark_logo_url) });
    });
    return () => {
      stop = true;
      window.clearInterval(t);
    };
  }, []);

  const partnerLogo = theme === 'dark' ? logos.dark : logos.light;
  const state = unreachable ? 'bad' : health?.status === 'healthy' ? 'ok' : health ? 'warn' : '';
  const text = unreachable ? unreachable : health ? (health.status === 'healthy' ? 'Connected to monitoring' : health.message) : 'Checking…';
  return (
    <header class="top">
      <div class="brand">
        <img src={`/assets/icons/logo-${theme}.svg`} alt="" />
        <span>TARKO monitoring</span>
        {partnerLogo && <img class="partner-logo" src={partnerLogo} alt="Partner" data-testid="partner-logo" />}
      </div>
      <div class="health" data-testid="health" data-state={health?.status ?? (unreachable ? 'unreachable' : '')}>
        <span class={`dot ${state}`} />
        <span>{text}</span>
      </div>
      {health?.api_key_in_clear && (
        <span class="update-notice" data-testid="link-warning" role="alert">
          {health.link_warning ?? 'The API key is sent without TLS'}
        </span>
      )}
      {health?.has_new_version && (
        <span class="update-notice" data-testid="update-notice">
          Agent {health.new_version} is available{' '}
          {health.download_url && (
            <a href={health.download_url} target="_blank" rel="noopener noreferrer">
              Download
            </a>
          )}
        </span>
      )}
      <span class="spacer" />
      <span class="conn muted" data-testid="live" data-state={conn}>
        {conn === 'open' ? 'Live' : conn === 'connecting' ? 'Connecting…' : 'Reconnecting…'}
      </span>
      {health?.version && <span class="muted small hide-narrow">v{health.version}</span>}
      <button class="secondary" aria-label="Switch theme" title="Switch theme" onClick={toggleTheme}>
        <Icon name={theme === 'dark' ? 'sun' : 'moon'} />
      </button>
    </header>
  );
}

export function PartnerFooter() {
  const [links, setLinks] = useState<{ official_site_url?: string; support_url?: string } | null>(null);
  useEffect(() => {
    api<{ official_site_url?: string; support_url?: string }>('GET', '/api/v1/partner/links').then((r) => {
      if (r.kind === 'ok') setLinks(r.data);
    });
  }, []);
  return (
    <footer data-testid="partner-links">
      {links?.official_site_url && (
        <a href={links.official_site_url} target="_blank" rel="noopener noreferrer">
          Official site
        </a>
      )}
      {links?.support_url && (
        <a href={links.support_url} target="_blank" rel="noopener noreferrer">
          Support
        </a>
      )}
      <span class="muted">Talvane Agent</span>
    </footer>
  );
}
