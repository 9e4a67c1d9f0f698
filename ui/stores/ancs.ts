// The notification mirroring store: a mirror of the native side's mirroring
// status and notification list, which pushes every change as an event. The
// store turns the user's actions into commands, keeps dismissed notifications
// hidden for a moment so that a list produced before the phone saw the
// dismissal does not bring them back, and keeps two account settings
// (mirroring wanted, Windows toasts) in step across the user's PCs.

import { firstSettingsRow } from "./accountRows";
import { create } from "zustand";
import { supabase } from "../auth/client";
import type { AccountScope } from "../auth/scope";
import { invoke, listen } from "../shell";

export type AncsPhase = "off" | "bluetooth_off" | "scanning" | "pairing" | "connecting" | "connected" | "reconnecting" | "error";

export interface AncsStatus {
  phase: AncsPhase | string;
  enabled: boolean;
  paired: boolean;
  device_name: string | null;
  message: string | null;
}

export interface AncsNotification {
  uid: number;
  app_id: string;
  app_name: string;
  title: string;
  subtitle: string;
  message: string;
  date: string;
  category: number;
  silent?: boolean;
  important?: boolean;
  pre_existing?: boolean;
  received_at: number;
  positive_action_label: string | null;
  negative_action_label: string | null;
}

export const DISMISS_HOLD_MS = 6_000;
export const WATCHDOG_MS = 5_000;
export const RESYNC_AFTER_MS = 15_000;
export const RESYNC_SPACING_MS = 30_000;

export const OFF_STATUS: AncsStatus = { phase: "off", enabled: false, paired: false, device_name: null, message: null };

/** Dismissed uids and the time (ms) until which each stays hidden. */
export class DismissHold {
  private readonly until = new Map<number, number>();
  hold(uids: readonly number[], now: number): void {
    for (const u of uids) this.until.set(u, now + DISMISS_HOLD_MS);
  }
  /** The list as the page shows it: without the uids still held. */
  visible<T extends { uid: number }>(list: readonly T[], now: number): T[] {
    for (const [u, t] of this.until) if (t <= now) this.until.delete(u);
    if (this.until.size === 0) return [...list];
    return list.filter((n) => !this.until.has(n.uid));
  }
}

export const isPaused = (s: AncsStatus) => s.paired && !s.enabled;
export const isLive = (s: AncsStatus) => s.phase === "connected" || s.phase === "reconnecting";

/**
 * The reconnect watchdog's decision for one tick: whether to ask for a
 * resync, with the state it keeps between ticks.
 */
export interface WatchdogState {
  reconnectSince: number | null;
  lastResync: number;
}
export function watchdogTick(s: AncsStatus, w: WatchdogState, now: number): boolean {
  if (!(s.enabled && s.paired && s.phase === "reconnecting")) {
    w.reconnectSince = null;
    return false;
  }
  if (w.reconnectSince === null) w.reconnectSince = now;
  if (now - w.reconnectSince > RESYNC_AFTER_MS && now - w.lastResync > RESYNC_SPACING_MS) {
    w.lastResync = now;
    return true;
  }
  return false;
}

interface AncsState {
  status: AncsStatus;
  notifications: AncsNotification[];
  initialized: boolean;
  windowsToasts: boolean;
  batteryLevel: number | null;
  /** Follows the program's mirroring, once per page. */
  init(): void;
  /** Follows the account's mirroring settings while the scope lives. */
  start(scope: AccountScope): void;
  enable(): Promise<void>;
  disable(): Promise<void>;
  forget(): Promise<void>;
  dismiss(uid: number): Promise<void>;
  dismissMany(uids: number[]): Promise<void>;
  performPositive(uid: number): Promise<void>;
  clearAll(): Promise<void>;
  setWindowsToasts(on: boolean): Promise<void>;
}

const hold = new DismissHold();
let preference = true;
const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);
const nowIso = () => new Date().toISOString();
// The signed-in account whose settings row the choices go to.
let account: AccountScope | null = null;
const currentUserId = () => (account?.alive ? account.userId : null);

async function writeSetting(column: string, value: boolean, warning: string): Promise<void> {
  const uid = currentUserId();
  if (!uid) return;
  try {
    const { error } = await supabase.from("user_settings").update({ [column]: value, updated_at: nowIso() }).eq("user_id", uid);
    if (error) console.warn(warning, error.message);
  } catch (e) {
    console.warn(warning, e instanceof Error ? e.message : String(e));
  }
}

async function writePreference(v: boolean): Promise<void> {
  preference = v;
  await writeSetting("notification_mirroring_enabled", v, "notification_mirroring_enabled sync failed:");
}

type SetAncs = (p: Partial<AncsState>) => void;
type GetAncs = () => AncsState;

/** The account's mirroring choice: the program pauses or resumes to match. */
function applyMirroringValue(get: GetAncs, v: unknown) {
  if (typeof v !== "boolean") return;
  preference = v;
  const s = get().status;
  if (!v && s.enabled) quiet(invoke("ancs_disable"));
  if (v && isPaused(s)) quiet(invoke("ancs_enable"));
}

/** The account's Windows toasts choice, shown and handed to the program. */
function applyToastsValue(set: SetAncs, v: unknown) {
  if (typeof v !== "boolean") return;
  set({ windowsToasts: v });
  quiet(invoke("set_ancs_toasts", { enabled: v }));
}

/** Reads the account's two mirroring choices and follows their changes while the scope lives. */
async function linkSettings(scope: AccountScope, set: SetAncs, get: GetAncs) {
  const userId = scope.userId;
  try {
    const { data } = await scope.wait(firstSettingsRow(scope));
    const row = (data ?? {}) as Record<string, unknown>;
    applyMirroringValue(get, row.notification_mirroring_enabled);
    applyToastsValue(set, row.mirror_windows_toasts);
  } catch {
    /* no row: the defaults stay */
  }
  try {
    scope.channel(
      () =>
        supabase
          .channel(`ancs-setting:${userId}`)
          .on("postgres_changes", { event: "UPDATE", schema: "public", table: "user_settings", filter: `user_id=eq.${userId}` }, (p) => {
            if (!scope.alive) return;
            const row = (p.new ?? {}) as Record<string, unknown>;
            applyMirroringValue(get, row.notification_mirroring_enabled);
            applyToastsValue(set, row.mirror_windows_toasts);
          })
          .subscribe(),
      (ch) => supabase.removeChannel(ch),
    );
  } catch {
    /* no live channel: the values of this run stay */
  }
}

/** A command whose failure is only logged: the page already shows its outcome. */
async function logged(cmd: string, ...args: [Record<string, unknown>?]): Promise<void> {
  try {
    await invoke(cmd, ...args);
  } catch (e) {
    console.error(`${cmd} failed:`, e);
  }
}

/** Mirroring on or off: shown at once, then the program and the account's choice. */
async function switchMirroring(set: SetAncs, get: GetAncs, on: boolean): Promise<void> {
  set({ status: { ...get().status, enabled: on } });
  const cmd = on ? "ancs_enable" : "ancs_disable";
  try {
    await invoke(cmd);
    await writePreference(on);
  } catch (e) {
    console.error(`${cmd} failed:`, e);
  }
}

/** Follows the program's mirroring: its status, list and battery, and a resync when a reconnect drags on. */
function followProgram(set: SetAncs, get: GetAncs) {
  const w: WatchdogState = { reconnectSince: null, lastResync: 0 };
  setInterval(() => {
    if (watchdogTick(get().status, w, Date.now())) quiet(invoke("ancs_resync"));
  }, WATCHDOG_MS);
  listen<AncsStatus>("ancs:status", (s) => {
    set({ status: s });
    if (isPaused(s) && preference) quiet(invoke("ancs_enable"));
    quiet(invoke("set_ancs_toasts", { enabled: get().windowsToasts }));
  });
  listen<AncsNotification[]>("ancs:list", (list) => {
    const l = Array.isArray(list) ? list : [];
    if (isPaused(get().status) && l.length === 0 && get().notifications.length > 0) return;
    set({ notifications: hold.visible(l, Date.now()) });
  });
  listen<number>("ancs:battery", (b) => set({ batteryLevel: typeof b === "number" ? b : null }));
  void Promise.all([invoke<AncsStatus>("ancs_get_status"), invoke<AncsNotification[]>("ancs_get_notifications")])
    .then(([s, l]) => set({ status: s, notifications: hold.visible(Array.isArray(l) ? l : [], Date.now()) }))
    .catch((e) => console.error("ANCS init failed:", e));
}

export const useAncsStore = create<AncsState>()((set, get) => {
  return {
    status: OFF_STATUS,
    notifications: [],
    initialized: false,
    windowsToasts: true,
    batteryLevel: null,

    init() {
      if (get().initialized) return;
      set({ initialized: true });
      followProgram(set, get);
    },

    start(scope) {
      account = scope;
      scope.add(() => {
        if (account === scope) account = null;
      });
      void linkSettings(scope, set, get);
    },

    enable: () => switchMirroring(set, get, true),
    disable: () => switchMirroring(set, get, false),

    async forget() {
      set({ status: { ...OFF_STATUS } });
      await logged("ancs_forget");
    },

    async dismiss(uid) {
      hold.hold([uid], Date.now());
      set({ notifications: get().notifications.filter((n) => n.uid !== uid) });
      await logged("ancs_dismiss", { uid });
    },

    async dismissMany(uids) {
      hold.hold(uids, Date.now());
      const gone = new Set(uids);
      set({ notifications: get().notifications.filter((n) => !gone.has(n.uid)) });
      const results = await Promise.allSettled(uids.map((uid) => invoke("ancs_dismiss", { uid })));
      const failed = results.find((r) => r.status === "rejected") as PromiseRejectedResult | undefined;
      if (failed) console.error("ancs_dismiss (group) failed:", failed.reason);
    },

    performPositive: (uid) => logged("ancs_perform", { uid, positive: true }),

    async clearAll() {
      hold.hold(get().notifications.map((n) => n.uid), Date.now());
      set({ notifications: [] });
      await logged("ancs_clear_all");
    },

    async setWindowsToasts(on) {
      set({ windowsToasts: on });
      quiet(invoke("set_ancs_toasts", { enabled: on }));
      await writeSetting("mirror_windows_toasts", on, "mirror_windows_toasts sync failed:");
    },
  };
});

/** Notification mirroring as the header, the tab filter and the settings dialog read it. */
export interface MirroringView {
  paired: boolean;
  phase: string;
  windowsToasts: boolean;
  batteryLevel: number | null;
  setWindowsToasts(v: boolean): Promise<void>;
  forget(): Promise<void>;
}
export function useMirroring(): MirroringView {
  const paired = useAncsStore((s) => s.status.paired);
  const phase = useAncsStore((s) => s.status.phase);
  const windowsToasts = useAncsStore((s) => s.windowsToasts);
  const batteryLevel = useAncsStore((s) => s.batteryLevel);
  const { setWindowsToasts, forget } = useAncsStore.getState();
  return { paired, phase, windowsToasts, batteryLevel, setWindowsToasts, forget };
}
