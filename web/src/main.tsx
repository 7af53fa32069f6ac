import { render } from 'preact';
import { loadSession, session, signInNeeded, signOut } from './auth';
import './fonts.css';
import './styles.css';
import { Header, PartnerFooter, useTheme } from './components/Header';
import { Icon } from './components/Icon';
import { navigate, path } from './router';
import { DiagnosticsScreen } from './screens/Diagnostics';
import { FarmScreen } from './screens/Farm';
import { FirmwareScreen } from './screens/Firmware';
import { MinersScreen } from './screens/Miners';
import { ScanScreen } from './screens/Scan';
import { SettingsScreen } from './screens/Settings';
import { SignInScreen } from './screens/SignIn';
import { loadMiners, startPushChannel } from './state';
import { useStore } from './store';

const screens = [
  { path: '/miners', label: 'Miners', icon: 'miners', view: MinersScreen },
  { path: '/scan', label: 'Scan', icon: 'scan', view: ScanScreen },
  { path: '/farm', label: 'Farm', icon: 'farm', view: FarmScreen },
  { path: '/firmware', label: 'Firmware', icon: 'firmware', view: FirmwareScreen },
  { path: '/settings', label: 'Settings', icon: 'settings', view: SettingsScreen },
  { path: '/diagnostics', label: 'Diagnostics', icon: 'diagnostics', view: DiagnosticsScreen },
];

let stopPushChannel = startPushChannel();
// A signed-out page keeps no channel open (the agent would refuse it anyway); after a sign-in,
// wherever it was made, the table and the channel start over at once.
let signedOut = false;
signInNeeded.subscribe(() => {
  const needed = signInNeeded.get();
  if (needed && !signedOut) {
    signedOut = true;
    stopPushChannel();
  } else if (!needed && signedOut) {
    signedOut = false;
    stopPushChannel = startPushChannel();
    loadMiners();
    loadSession();
  }
});

function App() {
  const current = useStore(path);
  const [theme, toggleTheme] = useTheme();
  const needsSignIn = useStore(signInNeeded);
  const { signedIn: hasSession } = useStore(session);
  if (needsSignIn) {
    return (
      <>
        <Header theme={theme} toggleTheme={toggleTheme} />
        <main>
          <SignInScreen />
        </main>
      </>
    );
  }
  const screen = screens.find((s) => s.path === current) ?? screens[0];
  const View = screen.view;
  return (
    <>
      <Header theme={theme} toggleTheme={toggleTheme} />
      <nav class="tabs">
        {screens.map((s) => (
          <a
            href={s.path}
            class={s === screen ? 'active' : ''}
            aria-current={s === screen ? 'page' : undefined}
            onClick={(e) => {
              if (e.ctrlKey || e.metaKey || e.shiftKey) return;
              e.preventDefault();
              navigate(s.path);
            }}
          >
            <Icon name={s.icon} />
            <span class="label">{s.label}</span>
          </a>
        ))}
        {hasSession && (
          <button type="button" class="secondary sign-out" onClick={() => void signOut()}>
            Sign out
          </button>
        )}
      </nav>
      <main>
        <View />
      </main>
      <PartnerFooter />
    </>
  );
}

// The miner list is asked for before the first render, so the table fills as soon as it can.
loadMiners();
loadSession();
render(<App />, document.getElementById('root')!);
