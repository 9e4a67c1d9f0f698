// The window's one notice about the program itself: stopped or hung (it
// answers nothing; the bridge reconnects by itself once it does), or quit or
// restarted (nothing listens at this window's address any more, and a
// restarted program serves its window at a new one). It is shown over the title bar, in the top
// layer, above an open dialog too, where the user may be waiting on the
// program.

import { useEffect, useLayoutEffect, useRef } from "react";
import { useProgramState } from "../shell/programWatch";
import { onDialogOpened } from "../views/shared/Dialog";
import { AlertIcon } from "../views/icons";

export const SILENT_TEXT = "Harborlume isn't answering… This window reconnects as soon as it does.";
export const GONE_TEXT =
  "Harborlume isn't answering… It quit or restarted, so this window is no longer connected to it. If Harborlume opened a new window, use that one and close this; otherwise start Harborlume again.";

type PopoverElement = HTMLDivElement & { showPopover?(): void; hidePopover?(): void };

/** Puts the notice on top of the top layer (again, after a dialog opened above it). */
function raise(el: PopoverElement | null): void {
  if (!el || typeof el.showPopover !== "function") return;
  if (el.matches(":popover-open")) el.hidePopover!();
  el.showPopover();
}

export function ProgramNotice() {
  const state = useProgramState((s) => s.state);
  const ref = useRef<PopoverElement>(null);
  const shown = state !== "answering";
  useLayoutEffect(() => {
    if (shown) raise(ref.current);
  }, [shown]);
  useEffect(() => (shown ? onDialogOpened(() => raise(ref.current)) : undefined), [shown]);
  // The window makes room for the notice at its top (--hl-program-notice-h),
  // so it covers no banner or heading of the window below it.
  useLayoutEffect(() => {
    const root = document.documentElement;
    const el = ref.current;
    if (!shown || !el) return;
    const room = () => root.style.setProperty("--hl-program-notice-h", `${Math.ceil(el.getBoundingClientRect().bottom) + 4}px`);
    room();
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(room) : null;
    ro?.observe(el);
    return () => {
      ro?.disconnect();
      root.style.removeProperty("--hl-program-notice-h");
    };
  }, [shown, state]);
  if (!shown) return null;
  return (
    <div
      ref={ref}
      popover="manual"
      role="alert"
      data-testid="program-not-answering"
      data-state={state}
      className="hl-notice fixed left-1/2 top-1 m-0 flex w-[min(560px,calc(100%-2rem))] -translate-x-1/2 items-start gap-3 rounded-xl border border-amber-500/40 bg-amber-950/95 p-3 text-sm text-amber-100 shadow-xl"
    >
      <AlertIcon size={18} className="mt-0.5 shrink-0" />
      <div className="min-w-0">{state === "gone" ? GONE_TEXT : SILENT_TEXT}</div>
    </div>
  );
}
