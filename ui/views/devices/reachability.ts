// Whether the backend answers, asked of the backend itself. The browser's own
// online flag says only whether it sees a network route out: on a LAN without
// internet, or a PC with nothing but loopback, it reads "offline" while the
// program and a local backend answer, and it reads "online" behind a portal
// that answers nothing. So the flag and its events only prompt a fresh look.

import { useEffect } from "react";
import { create } from "zustand";
import { PAGE } from "../../config/page";

/**
 * How long one look waits for an answer. A backend answering in 5 to 7 s is
 * slow, not down: only a refused request, or one that has no answer for this
 * long, is a miss.
 */
export const PROBE_TIMEOUT_MS = 15_000;
/** How often the backend is asked again. */
export const RECHECK_MS = 15_000;

type Fetch = (url: string, init: RequestInit) => Promise<Response>;

/**
 * True when the backend sends any answer (an error status is an answer: the
 * backend is there); false when the request fails or no answer comes within
 * the time-out. The request is an opaque one, so that whether the answer
 * carries cross-origin headers does not matter.
 */
export async function backendAnswers(fetchFn: Fetch, baseUrl: string, key: string, timeoutMs = PROBE_TIMEOUT_MS): Promise<boolean> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  try {
    // The key rides in the address: an opaque request carries no header of ours, and without it the backend answers 401.
    await fetchFn(`${baseUrl.replace(/\/+$/, "")}/auth/v1/health?apikey=${encodeURIComponent(key)}`, { mode: "no-cors", cache: "no-store", credentials: "omit", signal: abort.signal });
    return true;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

/** Looks in a row that must fail before the backend reads as down: one lost answer is not an outage. */
export const MISSES_BEFORE_DOWN = 2;
/** After a miss, the next look comes sooner. */
export const RETRY_AFTER_MISS_MS = 2_000;

// One watch for the whole page, running while any view uses it.
const useReachability = create<{ reachable: boolean }>(() => ({ reachable: true }));
let users = 0;
let stopWatch: (() => void) | null = null;

/** The reachability after one more look: `misses` failed looks in a row so far. */
export function afterLook(ok: boolean, misses: number): { misses: number; reachable: boolean } {
  const m = ok ? 0 : misses + 1;
  return { misses: m, reachable: m < MISSES_BEFORE_DOWN };
}

/**
 * Looks at once, then every RECHECK_MS (RETRY_AFTER_MISS_MS after a first
 * miss) and whenever `again` is called, and reports each verdict. A look
 * answered after a newer one began, or after `stop`, changes nothing.
 */
export function watchBackend(look: () => Promise<boolean>, report: (reachable: boolean) => void): { again(): void; stop(): void } {
  let alive = true;
  let recheck: ReturnType<typeof setTimeout> | undefined;
  let asked = 0;
  let misses = 0;
  const again = () => {
    clearTimeout(recheck);
    const n = ++asked;
    void look().then((ok) => {
      if (!alive || n !== asked) return;
      const next = afterLook(ok, misses);
      misses = next.misses;
      report(next.reachable);
      recheck = setTimeout(again, misses > 0 && next.reachable ? RETRY_AFTER_MISS_MS : RECHECK_MS);
    });
  };
  again();
  return {
    again,
    stop() {
      alive = false;
      clearTimeout(recheck);
    },
  };
}

function startWatch(): () => void {
  const watch = watchBackend(
    () => backendAnswers((u, i) => fetch(u, i), PAGE.backendUrl, PAGE.publishableKey),
    (reachable) => useReachability.setState({ reachable }),
  );
  window.addEventListener("online", watch.again);
  window.addEventListener("offline", watch.again);
  return () => {
    watch.stop();
    window.removeEventListener("online", watch.again);
    window.removeEventListener("offline", watch.again);
  };
}

/**
 * The backend's reachability, judged by whether it answers (not by the
 * browser's online flag): looked at when the first view uses it, at the
 * browser's online and offline events, and again every 15 s while any view
 * using it is shown.
 */
export function useBackendReachable(): boolean {
  useEffect(() => {
    if (users++ === 0) stopWatch = startWatch();
    return () => {
      if (--users === 0) {
        stopWatch?.();
        stopWatch = null;
        useReachability.setState({ reachable: true });
      }
    };
  }, []);
  return useReachability((s) => s.reachable);
}
