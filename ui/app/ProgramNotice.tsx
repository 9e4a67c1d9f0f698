// The window's one notice about the program itself: stopped or hung (it
// answers nothing; the bridge reconnects by itself once it does), or quit or
// restarted (nothing listens at this window's address any more, and a
// restarted program serves its window at a new one).

import { useProgramState } from "../shell/programWatch";
import { AlertIcon } from "../views/icons";

export const SILENT_TEXT = "Harborlume isn't answering… This window reconnects as soon as it does.";
export const GONE_TEXT =
  "Harborlume isn't answering… It quit or restarted, so this window is no longer connected to it. If Harborlume opened a new window, use that one and close this; otherwise start Harborlume again.";

export function ProgramNotice() {
  const state = useProgramState((s) => s.state);
  if (state === "answering") return null;
  return (
    <div
      role="alert"
      data-testid="program-not-answering"
      data-state={state}
      className="fixed left-1/2 top-12 z-[300] flex w-[min(560px,calc(100%-2rem))] -translate-x-1/2 items-start gap-3 rounded-xl border border-amber-500/40 bg-amber-950/90 p-3 text-sm text-amber-100 shadow-xl"
    >
      <AlertIcon size={18} className="mt-0.5 shrink-0" />
      <div className="min-w-0">{state === "gone" ? GONE_TEXT : SILENT_TEXT}</div>
    </div>
  );
}
