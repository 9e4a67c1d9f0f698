// Whether the backend answers, asked of the backend itself. The browser's own
// online flag says only whether it sees a network route out: on a LAN without
// internet, or a PC with nothing but loopback, it reads "offline" while the
// program and a local backend answer, and it reads "online" behind a portal
// that answers nothing. So the flag and its events only prompt a fresh look.

import { useEffect, useState } from "react";
import { PAGE } from "../../config/page";

const PROBE_TIMEOUT_MS = 5_000;
/** How often a backend that did not answer is asked again. */
export const RECHECK_MS = 15_000;

type Fetch = (url: string, init: RequestInit) => Promise<Response>;

/**
 * True when the backend sends any answer (an error status is an answer: the
 * backend is there); false when the request fails or no answer comes within
 * the time-out. The request is an opaque one, so that whether the answer
 * carries cross-origin headers does not matter.
 */
export async function backendAnswers(fetchFn: Fetch, baseUrl: string, timeoutMs = PROBE_TIMEOUT_MS): Promise<boolean> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  try {
    await fetchFn(`${baseUrl.replace(/\/+$/, "")}/auth/v1/health`, { mode: "no-cors", cache: "no-store", credentials: "omit", signal: abort.signal });
    return true;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

/**
 * The backend's reachability, judged by whether it answers (not by the
 * browser's online flag): looked at on mount, at the browser's online and
 * offline events, and again every 15 s while the view using it is shown.
 */
export function useBackendReachable(): boolean {
  const [reachable, setReachable] = useState(true);
  useEffect(() => {
    let alive = true;
    let recheck: ReturnType<typeof setTimeout> | undefined;
    let asked = 0;
    const look = () => {
      clearTimeout(recheck);
      const n = ++asked;
      void backendAnswers((u, i) => fetch(u, i), PAGE.backendUrl).then((ok) => {
        if (!alive || n !== asked) return;
        setReachable(ok);
        recheck = setTimeout(look, RECHECK_MS);
      });
    };
    look();
    window.addEventListener("online", look);
    window.addEventListener("offline", look);
    return () => {
      alive = false;
      clearTimeout(recheck);
      window.removeEventListener("online", look);
      window.removeEventListener("offline", look);
    };
  }, []);
  return reachable;
}
