// The page's one dialog: the platform's modal <dialog>, opened with
// showModal(). While it is open the rest of the page is inert (Tab and the
// pointer reach only the dialog), Escape closes it, and when it goes the focus
// goes back to what held it before. Every dialog and question of the page is
// one of these; none keeps a focus list of its own.

import { useLayoutEffect, useRef, type ReactNode } from "react";

export interface DialogProps {
  /** The dialog's accessible name. */
  label: string;
  /** Asked to close: Escape, a press on the dim backdrop, or the browser closing it. */
  onClose(): void;
  /** The panel's classes (the glass card the dialog shows). */
  className?: string;
  style?: React.CSSProperties;
  /** A question the user must answer: announced as an alert dialog. */
  alert?: boolean;
  /** No dim backdrop (a menu that hangs below its button). */
  clear?: boolean;
  children: ReactNode;
}

export function Dialog({ label, onClose, className = "", style, alert = false, clear = false, children }: DialogProps) {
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
      role={alert ? "alertdialog" : undefined}
      className={clear ? "hl-dialog hl-dialog-clear" : "hl-dialog"}
      onCancel={(e) => {
        // Escape: the page closes it, so that what it shows and what is open agree.
        e.preventDefault();
        latest.current();
      }}
      onClose={() => {
        // Closed by the browser itself (a second Escape it does not let the page refuse).
        if (ref.current?.isConnected) latest.current();
      }}
      onMouseDown={(e) => e.target === e.currentTarget && latest.current()}
    >
      <div className={className} style={style}>
        {children}
      </div>
    </dialog>
  );
}
