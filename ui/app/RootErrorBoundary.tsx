import { Component, type ReactNode } from "react";
import { reportUiError } from "./errorReporter";

export const ROOT_RELOAD_KEY = "hl.rootReload";
const RELOAD_GAP_MS = 30_000;

/** Whether a root crash now may reload the page (at most once in 30 s); records the reload. */
export function mayAutoReload(now = Date.now()): boolean {
  let last = 0;
  try {
    last = Number(sessionStorage.getItem(ROOT_RELOAD_KEY) ?? "0") || 0;
  } catch {
    last = 0;
  }
  if (now - last <= RELOAD_GAP_MS) return false;
  try {
    sessionStorage.setItem(ROOT_RELOAD_KEY, String(now));
  } catch {
    /* ignored */
  }
  return true;
}

export class RootErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown) {
    const e = error as { stack?: string };
    reportUiError(`root crash: ${e?.stack ?? String(error)}`);
    if (mayAutoReload()) setTimeout(() => location.reload(), 300);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div style={{ height: "100vh", display: "flex", flexDirection: "column", alignItems: "center", justifyContent: "center", gap: 12, color: "#e5e7eb" }}>
        <div style={{ fontSize: 15 }}>Harborlume hit a snag.</div>
        <button
          onClick={() => location.reload()}
          style={{ padding: "8px 16px", borderRadius: 8, background: "rgba(255,255,255,0.08)", border: "1px solid rgba(255,255,255,0.15)", color: "#fff" }}
        >
          Reload
        </button>
      </div>
    );
  }
}
