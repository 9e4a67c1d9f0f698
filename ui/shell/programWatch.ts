// Whether the program answers, watched the way the backend is: the page asks
// it something small every few seconds over its bridge and judges by the
// answer. A program that is stopped or hung answers nothing; one that quit or
// restarted leaves nothing listening at this window's address (a restarted
// program serves its page at a new address with a new token, which this page
// cannot learn). The window says which, once, and the notice goes when the
// program answers again over the bridge, which reconnects by itself.

import { create } from "zustand";
import { CommandError, NotOpenError } from "./bridge";
import { pingProgram } from "./index";

export type ProgramState = "answering" | "silent" | "gone";

/** How often the program is asked. */
export const PING_MS = 3_000;
/** How long one ask waits: longer than any prompt command takes on a loaded machine. */
export const PING_TIMEOUT_MS = 6_000;
/** Nothing listening for this long (two asks at least) reads as a program that quit or restarted. */
export const GONE_AFTER_MS = 10_000;

export type PingOutcome = "answered" | "no answer" | "not open";

/** What one ask tells: any answer, an error text included, is the program's. */
export function pingOutcome(error: unknown): PingOutcome {
  if (error === undefined || error instanceof CommandError) return "answered";
  return error instanceof NotOpenError ? "not open" : "no answer";
}

export interface Judged {
  state: ProgramState;
  /** Since when the bridge has been refused without a break; null while it opens. */
  notOpenSince: number | null;
}

/**
 * The state after one more ask. A connection refused once is a blip (the
 * bridge reopening) and changes nothing yet; refused without a break for
 * GONE_AFTER_MS, nothing listens any more.
 */
export function afterPing(outcome: PingOutcome, prev: Judged, now: number): Judged {
  if (outcome === "answered") return { state: "answering", notOpenSince: null };
  if (outcome === "no answer") return { state: "silent", notOpenSince: null };
  const since = prev.notOpenSince ?? now;
  if (now - since >= GONE_AFTER_MS) return { state: "gone", notOpenSince: since };
  return { state: since === now ? prev.state : prev.state === "gone" ? "gone" : "silent", notOpenSince: since };
}

/**
 * Asks at once and then PING_MS after each answer, and reports each change of
 * state (only changes: one notice, not one per look). `stop` ends it.
 */
export function watchProgram(ping: () => Promise<PingOutcome>, report: (s: ProgramState) => void, now: () => number = Date.now): { stop(): void } {
  let alive = true;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let judged: Judged = { state: "answering", notOpenSince: null };
  const look = async () => {
    const outcome = await ping();
    if (!alive) return;
    const next = afterPing(outcome, judged, now());
    const changed = next.state !== judged.state;
    judged = next;
    if (changed) report(next.state);
    timer = setTimeout(() => void look(), PING_MS);
  };
  void look();
  return {
    stop() {
      alive = false;
      clearTimeout(timer);
    },
  };
}

/** The program's state as the window shows it. */
export const useProgramState = create<{ state: ProgramState }>(() => ({ state: "answering" }));

/** Watches the program for as long as the window shows; the returned function stops it. */
export function startProgramWatch(): () => void {
  const watch = watchProgram(
    () => pingProgram(PING_TIMEOUT_MS).then(() => pingOutcome(undefined), pingOutcome),
    (state) => useProgramState.setState({ state }),
  );
  return () => {
    watch.stop();
    useProgramState.setState({ state: "answering" });
  };
}
