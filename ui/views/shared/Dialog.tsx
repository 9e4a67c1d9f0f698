// The page's one dialog: the platform's modal <dialog>, opened with
// showModal(). While it is open the rest of the page is inert (Tab and the
// pointer reach only the dialog), Escape closes it, and when it goes the focus
// goes back to what held it before. Every dialog and question of the page is
// one of these; none keeps a focus list of its own.
//
// One thing is added to the platform's: past its last control, Chromium hands
// Tab's focus out of the page to the browser's own frame; here it goes round
// to the dialog's first control instead (and Shift+Tab from the first to the
// last), so the keyboard stays in the window's dialog.

import { useLayoutEffect, useRef, type KeyboardEvent, type ReactNode } from "react";

/** The controls Tab stops at inside `root`, in the page's order: shown, enabled, not taken out of the order. */
function tabStops(root: HTMLElement): HTMLElement[] {
  const all = root.querySelectorAll<HTMLElement>("a[href], button, input, select, textarea, [tabindex], [contenteditable=true]");
  return [...all].filter((e) => e.tabIndex >= 0 && !(e as HTMLButtonElement).disabled && (typeof e.checkVisibility !== "function" || e.checkVisibility({ visibilityProperty: true })));
}

/** Tab past the last control goes round to the first, Shift+Tab before the first to the last. */
function keepTabInside(e: KeyboardEvent<HTMLDialogElement>): void {
  if (e.key !== "Tab" || e.altKey || e.ctrlKey || e.metaKey) return;
  // A dialog opened from inside this one keeps its own keys.
  if ((e.target as Element).closest("dialog") !== e.currentTarget) return;
  const stops = tabStops(e.currentTarget);
  if (stops.length === 0) return;
  const first = stops[0];
  const last = stops[stops.length - 1];
  const at = document.activeElement;
  if (e.shiftKey ? at === first || at === e.currentTarget : at === last) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  }
}

// Told after each dialog opens: what must stay above every dialog (the
// program notice) puts itself back on top.
const openedListeners = new Set<() => void>();
/** Calls `cb` each time a dialog opens; returns the function that stops it. */
export function onDialogOpened(cb: () => void): () => void {
  openedListeners.add(cb);
  return () => void openedListeners.delete(cb);
}

export interface DialogProps {
  /** The dialog's accessible name. */
  label: string;
  /** Asked to close: Escape, a press on the dim backdrop, or the browser closing it. */
  onClose(): void;
  /** The dialog's classes: it is the card itself (its size, padding, surface and place). */
  className?: string;
  style?: React.CSSProperties;
  /** No dim backdrop (a menu that hangs below its button). */
  clear?: boolean;
  children: ReactNode;
}

export function Dialog({ label, onClose, className = "", style, clear = false, children }: DialogProps) {
  const ref = useRef<HTMLDialogElement>(null);
  const latest = useRef(onClose);
  latest.current = onClose;
  useLayoutEffect(() => {
    const d = ref.current;
    if (!d) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (!d.open) {
      if (typeof d.showModal === "function") d.showModal();
      else d.setAttribute("open", "");
    }
    for (const cb of [...openedListeners]) cb();
    return () => {
      if (d.open) {
        if (typeof d.close === "function") d.close();
        else d.removeAttribute("open");
      }
      // Given back unless the user put it somewhere else meanwhile.
      const now = document.activeElement;
      const lost = !now || now === document.body || d.contains(now);
      if (lost && before?.isConnected) before.focus();
    };
  }, []);
  return (
    <dialog
      ref={ref}
      aria-label={label}
      className={`hl-dialog${clear ? " hl-dialog-clear" : ""} ${className}`}
      style={style}
      onCancel={(e) => {
        // Escape: the page closes it, so that what it shows and what is open agree.
        e.preventDefault();
        latest.current();
      }}
      onClose={() => {
        // Closed by the browser itself (a second Escape it does not let the page refuse).
        if (ref.current?.isConnected) latest.current();
      }}
      onMouseDown={(e) => {
        // A press on the backdrop reaches the dialog itself, from outside its box.
        if (e.target !== e.currentTarget) return;
        const r = e.currentTarget.getBoundingClientRect();
        if (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom) latest.current();
      }}
      onKeyDown={keepTabInside}
    >
      {children}
    </dialog>
  );
}
