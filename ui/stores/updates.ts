// The update store: when to ask the native side for an update, and the
// progress of the download it fetches ahead of time. The first check runs a
// little after the signed-in window shows; later ones on focus or a slow tick,
// only once a few hours have passed, and never on a metered network unless
// the user asked. Installing restarts the program; the release notes wait in
// local storage for the What's new dialog of the next start.

import { create } from "zustand";
import { getAppVersion, invoke, listen } from "../shell";

export type UpdateStatus = "idle" | "checking" | "downloading" | "installing" | "ready" | "restarting" | "error";
export type CheckOutcome = "ready" | "latest" | "error";

export const AUTO_CHECK_SPACING_MS = 10_800_000;
export const FIRST_CHECK_DELAY_MS = 10_000;
export const TICK_MS = 600_000;
export const MIN_INSTALLING_MS = 1_100;
export const WHATSNEW_KEY = "hl.whatsnew";
export const SEEN_VERSION_KEY = "hl.seenVersion";
/** What a call answers when the program ends while it runs. */
export const PROGRAM_GONE = "The connection to Harborlume closed.";

const BUSY: ReadonlySet<UpdateStatus> = new Set(["checking", "downloading", "installing", "restarting"]);
export const isBusy = (s: UpdateStatus) => BUSY.has(s);

export interface ProgressPayload {
  phase?: string;
  downloaded?: number;
  total?: number;
  version?: string | null;
  body?: string | null;
}

interface UpdateState {
  status: UpdateStatus;
  version: string | null;
  notes: string;
  error: string | null;
  lastCheck: number;
  progress: number | null;
  installingSince: number;
  init(): () => void;
  check(force?: boolean): Promise<CheckOutcome>;
  install(): Promise<void>;
  onProgress(p: ProgressPayload): void;
}

const errText = (e: unknown) => (e instanceof Error ? e.message : typeof e === "string" ? e : String(e));
const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/** Whether this PC is on a metered network, where the automatic check waits; an unknown network does not hold it back. */
async function onMeteredNetwork(): Promise<boolean> {
  try {
    const net = await invoke<{ metered?: boolean }>("get_network_state");
    return net?.metered === true;
  } catch {
    /* an unknown network does not hold the check back */
    return false;
  }
}

/** The note the What's new dialog shows after the restart. */
function keepWhatsNewNote(version: string | null, notes: string) {
  try {
    localStorage.setItem(WHATSNEW_KEY, JSON.stringify({ version, notes }));
  } catch {
    /* no note: no dialog after the restart */
  }
}

function dropWhatsNewNote() {
  try {
    localStorage.removeItem(WHATSNEW_KEY);
  } catch {
    /* ignored */
  }
}

/** Follows the download's progress and checks a while after start, then on focus and each tick once enough time passed. */
function scheduleChecks(get: () => UpdateState): () => void {
  let stopped = false;
  let unlisten: (() => void) | null = null;
  try {
    const u = listen<ProgressPayload>("hl:update-progress", (p) => get().onProgress(p));
    if (stopped) u();
    else unlisten = u;
  } catch {
    /* no progress events */
  }
  const first = setTimeout(() => void get().check(), FIRST_CHECK_DELAY_MS);
  const maybe = () => {
    if (Date.now() - get().lastCheck >= AUTO_CHECK_SPACING_MS) void get().check();
  };
  const tick = setInterval(maybe, TICK_MS);
  window.addEventListener("focus", maybe);
  return () => {
    stopped = true;
    unlisten?.();
    clearTimeout(first);
    clearInterval(tick);
    window.removeEventListener("focus", maybe);
  };
}

export const useUpdateStore = create<UpdateState>()((set, get) => ({
  status: "idle",
  version: null,
  notes: "",
  error: null,
  lastCheck: 0,
  progress: null,
  installingSince: 0,

  onProgress(p) {
    const s = get().status;
    if (s === "ready" || s === "restarting") return;
    const extra: Partial<UpdateState> = {};
    if (typeof p?.version === "string" && p.version !== "") extra.version = p.version;
    if (p && "body" in p) extra.notes = typeof p.body === "string" ? p.body : "";
    if (p?.phase === "downloading") {
      const total = Number(p.total) || 0;
      const downloaded = Number(p.downloaded) || 0;
      set({ status: "downloading", progress: total > 0 ? Math.min(1, downloaded / total) : null, ...extra });
    } else if (p?.phase === "installing") {
      if (s !== "installing") set({ status: "installing", progress: 1, installingSince: Date.now(), ...extra });
    } else {
      set({ status: "idle", progress: null });
    }
  },

  async check(force = false) {
    const s = get().status;
    if (isBusy(s)) return s === "restarting" ? "ready" : "latest";
    if (!force && (await onMeteredNetwork())) return get().status === "ready" ? "ready" : "latest";
    const wasReady = get().status === "ready";
    set({ status: wasReady ? "ready" : "checking", error: null, lastCheck: Date.now() });
    try {
      const r = await invoke<{ available?: boolean; ready?: boolean; version?: string; body?: string | null }>("update_prefetch");
      if (r?.available && r.ready && typeof r.version === "string" && r.version !== "") {
        if (get().status === "installing") {
          const left = get().installingSince + MIN_INSTALLING_MS - Date.now();
          if (left > 0) await sleep(left);
        }
        set({ status: "ready", version: r.version, notes: typeof r.body === "string" ? r.body : get().notes, progress: null });
        return "ready";
      }
      set({ status: "idle", version: null, notes: "", progress: null });
      return "latest";
    } catch (e) {
      set({ status: wasReady ? "ready" : force ? "error" : "idle", error: force ? errText(e) : null, progress: null });
      return "error";
    }
  },

  async install() {
    const { version, notes } = get();
    set({ status: "restarting", error: null });
    keepWhatsNewNote(version, notes);
    try {
      await invoke("update_install_now");
    } catch (e) {
      // Starting the installer ends the program before it answers: the
      // connection dropping is that, not a failure.
      if (errText(e) === PROGRAM_GONE) return;
      dropWhatsNewNote();
      set({ status: "error", error: errText(e) });
    }
  },

  init: () => scheduleChecks(get),

}));

export interface WhatsNew {
  version: string;
  notes: string;
}

/** What the What's new dialog shows after this start, if anything. */
export async function whatsNewContent(
  deps: { version(): Promise<string>; releaseNotes(): Promise<{ version?: unknown; notes?: unknown }>; storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> } = {
    version: getAppVersion,
    releaseNotes: () => invoke("release_notes"),
    storage: localStorage,
  },
): Promise<WhatsNew | null> {
  let v: string;
  try {
    v = await deps.version();
  } catch {
    return null;
  }
  let saved: WhatsNew | null = null;
  try {
    const raw = deps.storage.getItem(WHATSNEW_KEY);
    if (raw !== null) {
      const j = JSON.parse(raw);
      deps.storage.removeItem(WHATSNEW_KEY);
      if (j && j.version === v) saved = { version: v, notes: typeof j.notes === "string" ? j.notes : "" };
    }
  } catch {
    /* a broken note counts as none */
  }
  let previous: string | null = null;
  try {
    previous = deps.storage.getItem(SEEN_VERSION_KEY);
    deps.storage.setItem(SEEN_VERSION_KEY, v);
  } catch {
    /* ignored */
  }
  if (saved) return saved;
  if (previous === null || previous === v) return null;
  try {
    const r = await deps.releaseNotes();
    if (r && r.version === v) return { version: v, notes: typeof r.notes === "string" ? r.notes : "" };
  } catch {
    /* no dialog */
  }
  return null;
}
