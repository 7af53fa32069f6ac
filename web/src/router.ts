import { Store } from './store';

// Client-side addresses: the agent answers every non-API path with the application page.
export const path = new Store<string>(location.pathname);

export function navigate(to: string): void {
  if (to === location.pathname) return;
  history.pushState(null, '', to);
  path.set(to);
}

window.addEventListener('popstate', () => path.set(location.pathname));
