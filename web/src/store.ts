import { useEffect, useReducer } from 'preact/hooks';

// A value that components follow: setting it re-renders every subscriber.
export class Store<T> {
  private listeners = new Set<() => void>();
  constructor(private value: T) {}
  get(): T {
    return this.value;
  }
  set(value: T): void {
    this.value = value;
    this.listeners.forEach((l) => l());
  }
  update(fn: (value: T) => T): void {
    this.set(fn(this.value));
  }
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

export function useStore<T>(store: Store<T>): T {
  const [, force] = useReducer((n: number, _: void) => n + 1, 0);
  useEffect(() => store.subscribe(() => force()), [store]);
  return store.get();
}

// Typed events from the push channel, for screens that follow a download or a flash task.
type Handler<E> = (event: E) => void;
export class Emitter<E> {
  private handlers = new Set<Handler<E>>();
  on(h: Handler<E>): () => void {
    this.handlers.add(h);
    return () => this.handlers.delete(h);
  }
  emit(e: E): void {
    this.handlers.forEach((h) => h(e));
  }
}
