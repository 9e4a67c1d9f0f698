// A menu or a dialog that holds the keyboard's focus while it is open: focus
// moves into it when it opens, Tab and Shift+Tab go round its own controls
// (never out to the window behind it), Escape closes it, and when it closes
// focus goes back to where it was before.

import { useEffect, useRef, type RefObject } from "react";

const CONTROLS = 'button:not([disabled]), a[href], input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** The next control for Tab (or Shift+Tab): round the list, from the first when focus is outside it. */
export function nextControl(count: number, current: number, back: boolean): number {
  if (count === 0) return -1;
  if (current < 0) return back ? count - 1 : 0;
  return back ? (current + count - 1) % count : (current + 1) % count;
}

export function useHeldFocus(open: boolean, container: RefObject<HTMLElement | null>, close: () => void): void {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const controls = () => [...(container.current?.querySelectorAll<HTMLElement>(CONTROLS) ?? [])];
    const first = controls()[0];
    if (first) first.focus();
    else container.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        latest.current();
        return;
      }
      if (e.key !== "Tab") return;
      const list = controls();
      e.preventDefault();
      const i = nextControl(list.length, list.indexOf(document.activeElement as HTMLElement), e.shiftKey);
      if (i >= 0) list[i].focus();
    };
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      // Given back unless the user put it somewhere else meanwhile (a click outside).
      const now = document.activeElement;
      const lost = !now || now === document.body || container.current?.contains(now) || !container.current;
      if (lost && before?.isConnected) before.focus();
    };
  }, [open, container]);
}
