import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

// A modal question before an action that cannot be taken back. The browser's modal dialog keeps
// the focus inside it; the confirm button has it first, Escape cancels and Enter confirms.
// While `busy`, the action is on its way and cannot be asked for a second time.
export function ConfirmDialog({
  title,
  confirmLabel,
  danger = false,
  busy = false,
  error,
  onConfirm,
  onCancel,
  children,
  testId,
}: {
  title: string;
  confirmLabel: string;
  danger?: boolean;
  busy?: boolean;
  error?: string | null;
  onConfirm: () => void;
  onCancel: () => void;
  children?: ComponentChildren;
  testId?: string;
}) {
  const dialog = useRef<HTMLDialogElement>(null);
  const confirmButton = useRef<HTMLButtonElement>(null);
  // The handlers change with every render; the dialog's listeners read the current ones.
  const current = useRef({ onConfirm, onCancel, busy });
  current.current = { onConfirm, onCancel, busy };

  useEffect(() => {
    const d = dialog.current;
    if (!d) return;
    const opener = document.activeElement as HTMLElement | null;
    if (!d.open) d.showModal();
    confirmButton.current?.focus();
    const cancel = (e: Event) => {
      e.preventDefault();
      current.current.onCancel();
    };
    d.addEventListener('cancel', cancel);
    return () => {
      d.removeEventListener('cancel', cancel);
      if (d.open) d.close();
      opener?.focus?.();
    };
  }, []);

  const keyDown = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      current.current.onCancel();
      return;
    }
    // A focused button answers Enter itself (Cancel cancels); elsewhere Enter confirms.
    if (e.key !== 'Enter' || e.target instanceof HTMLButtonElement || e.target instanceof HTMLAnchorElement) return;
    e.preventDefault();
    if (!current.current.busy) current.current.onConfirm();
  };

  return (
    <dialog ref={dialog} class="confirm" aria-labelledby="confirm-title" data-testid={testId} onKeyDown={keyDown}>
      <h2 id="confirm-title">{title}</h2>
      <div class="confirm-body">{children}</div>
      {error && (
        <div class="message error" role="alert">
          {error}
        </div>
      )}
      <div class="row confirm-actions">
        <button class="secondary" onClick={() => current.current.onCancel()}>
          Cancel
        </button>
        <button ref={confirmButton} class={danger ? 'danger' : ''} disabled={busy} onClick={() => !busy && current.current.onConfirm()}>
          {busy ? 'Sending…' : confirmLabel}
        </button>
      </div>
    </dialog>
  );
}
