// Uncaught errors of the page go to the program's log, at most one every 2 s.

import { invoke } from "../shell";

const MIN_GAP_MS = 2000;
let lastSent = 0;

export function reportUiError(message: string, now = Date.now()): boolean {
  if (now - lastSent < MIN_GAP_MS) return false;
  lastSent = now;
  try {
    invoke("log_ui_error", { message }).catch(() => undefined);
  } catch {
    /* ignored */
  }
  return true;
}

/** For tests: forget the last report. */
export function resetUiErrorReporter(): void {
  lastSent = 0;
}

export function installErrorReporter(): void {
  window.addEventListener("error", (e) => {
    reportUiError(`${e.message} @ ${e.filename}:${e.lineno}`);
  });
  window.addEventListener("unhandledrejection", (e) => {
    const reason = e.reason as { stack?: string } | undefined;
    reportUiError(`unhandled rejection: ${reason?.stack ?? String(e.reason)}`);
  });
}
