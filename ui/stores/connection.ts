// The connection store: one answer, page-wide, to "is a phone paired with this
// PC and reachable right now". It polls get_server_status and turns the
// phone's last heartbeat into none / connected / offline. Beside it, the
// devices store: the account's devices rows and which of them are this PC and
// its phone, loaded once for the signed-in account and read by every view.

import { DEVICE_COLUMNS, firstDeviceRows } from "./accountRows";
import { create } from "zustand";
import { supabase } from "../auth/client";
import type { AccountScope } from "../auth/scope";
import { invoke, listen } from "../shell";

export type LinkState = "none" | "connected" | "offline";

export interface ServerStatus {
  active_session?: unknown;
  last_heartbeat?: number | null;
  last_heartbeat_interval?: number | null;
  lan_ip?: string;
  port?: number;
  mdns_active?: boolean;
  pc_uuid?: string;
  e2e_public_key?: string | null;
  [k: string]: unknown;
}

const POLL_MS = 3_000;
const DEFAULT_INTERVAL_MS = 2_500;

/** Seconds a heartbeat keeps the phone "connected", from the interval the phone announced. */
export function connectedWindow(intervalMs: number | null | undefined): number {
  const ms = intervalMs === null || intervalMs === undefined ? DEFAULT_INTERVAL_MS : intervalMs;
  const i = Math.max(1, ms / 1000);
  return Math.max(10, 2.5 * i + 5);
}

/** The link state that one get_server_status result gives at `nowSec` (Unix seconds with fractions). */
export function linkState(s: ServerStatus, nowSec: number): { state: LinkState; isPaired: boolean; isConnected: boolean } {
  if (s.active_session === null || s.active_session === undefined) return { state: "none", isPaired: false, isConnected: false };
  const hb = s.last_heartbeat;
  const connected = typeof hb === "number" && hb !== 0 && nowSec - hb < connectedWindow(s.last_heartbeat_interval);
  return connected ? { state: "connected", isPaired: true, isConnected: true } : { state: "offline", isPaired: true, isConnected: false };
}

interface ConnectionState {
  serverStatus: ServerStatus | null;
  state: LinkState;
  isPaired: boolean;
  isConnected: boolean;
  lastHeartbeat: number | null;
  timer: ReturnType<typeof setInterval> | null;
  init(): void;
  poll(): Promise<void>;
}

export const useConnectionStore = create<ConnectionState>()((set, get) => ({
  serverStatus: null,
  state: "none",
  isPaired: false,
  isConnected: false,
  lastHeartbeat: null,
  timer: null,
  init() {
    if (get().timer) return;
    const timer = setInterval(() => void get().poll(), POLL_MS);
    set({ timer });
    listen("hl:paired", () => void get().poll());
    listen("hl:presence", () => void get().poll());
    void get().poll();
  },
  async poll() {
    let s: ServerStatus;
    try {
      s = await invoke<ServerStatus>("get_server_status");
    } catch {
      return;
    }
    if (!s || typeof s !== "object") return;
    const hasSession = s.active_session !== null && s.active_session !== undefined;
    const hb = s.last_heartbeat !== null && s.last_heartbeat !== undefined ? s.last_heartbeat : hasSession ? get().lastHeartbeat : null;
    set({ serverStatus: s, lastHeartbeat: hb, ...linkState(s, Date.now() / 1000) });
  },
}));

// ---- this PC's rows ----

/** A row of the account's `devices` table, as far as "which row is this PC" needs it. */
export interface DeviceRow {
  id?: string | null;
  device_type: string;
  device_uuid?: string | null;
  paired_to?: string | null;
}

export interface DeviceNameRow extends DeviceRow {
  id: string;
  device_name: string | null;
  paired_to: string | null;
}

/** This PC's own id (`pc_uuid`), the key of its devices row; null while the program does not say. */
export async function thisPcId(): Promise<string | null> {
  const known = useConnectionStore.getState().serverStatus?.pc_uuid;
  if (known) return known;
  try {
    const st = await invoke<ServerStatus>("get_server_status");
    return typeof st?.pc_uuid === "string" && st.pc_uuid ? st.pc_uuid : null;
  } catch {
    return null;
  }
}

/**
 * Which of the account's devices rows is this PC (the desktop row of its own
 * id) and which is its phone (the row its `paired_to` names). Every view
 * finds its rows through this one answer: another PC of the account, and
 * that PC's phone, are never read as this PC's; an unpaired PC has no phone,
 * and without its id this PC has no row at all.
 */
export function thisPcRows<R extends DeviceRow>(rows: R[], pcId: string | null): { pc: R | null; phone: R | null } {
  const pc = pcId ? (rows.find((r) => r.device_type === "desktop" && r.device_uuid === pcId) ?? null) : null;
  const link = pc?.paired_to || null;
  const phone = link ? (rows.find((r) => r.device_type === "phone" && (r.device_uuid === link || r.id === link)) ?? null) : null;
  return { pc, phone };
}

/** The PC's and the phone's names: this PC's own row and its paired phone's. */
export function pickDeviceNames(rows: DeviceNameRow[], pcId: string | null): { pcName: string | null; phoneName: string | null } {
  const { pc, phone } = thisPcRows(rows, pcId);
  return { pcName: pc?.device_name ?? null, phoneName: phone?.device_name ?? null };
}

/** A devices row as the page reads it: which PC, which phone, their names and the phone's model. */
export interface DeviceInfoRow extends DeviceNameRow {
  device_model?: unknown;
}

interface DevicesState {
  /** This PC's id as the program said it; null until it has. */
  pcId: string | null;
  /** The account's devices rows of the last load. */
  rows: DeviceInfoRow[];
  /** Loads that answered for this scope (with this PC's id or without). */
  looks: number;
  pcName: string | null;
  phoneName: string | null;
  /** The model of this PC's phone, as the phone app wrote it into its row. */
  phoneModel: string | null;
  /**
   * Loads the account's devices rows and this PC's id once for the scope, and
   * again when a row changes; every view reads them from here. Starting it
   * again for the same scope changes nothing.
   */
  start(scope: AccountScope): void;
  /** Loads them again, for the scope it runs in. */
  reload(): void;
}

const NO_DEVICES = { pcId: null, rows: [], looks: 0, pcName: null, phoneName: null, phoneModel: null };
// How long a PC whose program has not said its id waits before asking again.
const PC_ID_RETRY_MS = 3_000;

let devicesScope: AccountScope | null = null;
let devicesLoad: (() => void) | null = null;

export const useDevices = create<DevicesState>()((set, get) => ({
  ...NO_DEVICES,
  start(scope) {
    if (devicesScope === scope || !scope.alive) return;
    devicesScope = scope;
    const u = scope.userId;
    // The rows are this account's: none before its first load, none after it.
    set(NO_DEVICES);
    scope.add(() => {
      if (devicesScope !== scope) return;
      devicesScope = null;
      devicesLoad = null;
      set(NO_DEVICES);
    });
    let running = false;
    let again = false;
    let retry: (() => void) | null = null;
    // The first load takes the rows the sign-in read for every part; later ones read afresh.
    let first = true;
    const load = async () => {
      if (running) {
        again = true;
        return;
      }
      running = true;
      const rowsNow = first ? firstDeviceRows(scope) : Promise.resolve(supabase.from("devices").select(DEVICE_COLUMNS).eq("user_id", u));
      first = false;
      const [answer, pcId] = await scope.wait(Promise.all([rowsNow.then((a) => a, () => null), thisPcId()]));
      running = false;
      // A failed load keeps the rows it had; this PC's id comes from the program either way.
      let rows = answer && !answer.error && Array.isArray(answer.data) ? (answer.data as DeviceInfoRow[]) : get().rows;
      // Changes told during the load, in order, on top of its answer (one it already holds changes nothing).
      for (const change of told.splice(0)) {
        const next = applied(rows, change);
        if (next) rows = next;
        else again = true;
      }
      show(rows, pcId);
      if (!pcId && !retry) {
        retry = scope.timeout(() => {
          retry = null;
          void load();
        }, PC_ID_RETRY_MS);
      }
      if (again) {
        again = false;
        void load();
      }
    };
    const show = (rows: DeviceInfoRow[], pcId: string | null) => {
      const model = thisPcRows(rows, pcId).phone?.device_model;
      set({ pcId, rows, looks: get().looks + 1, ...pickDeviceNames(rows, pcId), phoneModel: typeof model === "string" ? model : null });
    };
    // A change the channel tells of carries its row: it is applied as it
    // stands, without asking for every row again. One told while a load
    // runs waits for that load's answer and is applied on top of it.
    const told: Change[] = [];
    const apply = (p: Change) => {
      if (devicesScope !== scope) return;
      if (running || get().looks === 0) return void told.push(p);
      const rows = applied(get().rows, p);
      if (rows) show(rows, get().pcId);
      else void load();
    };
    devicesLoad = () => void load();
    // Subscribed at once: a change during the first load is not missed, and
    // a sign-out during it closes the channel with the scope.
    scope.channel(
      () =>
        supabase
          .channel(`devices:${u}`)
          .on("postgres_changes", { event: "*", schema: "public", table: "devices", filter: `user_id=eq.${u}` }, (p) => apply(p))
          .subscribe(),
      (ch) => supabase.removeChannel(ch),
    );
    void load();
  },
  reload() {
    devicesLoad?.();
  },
}));

type Change = { eventType?: string; new?: unknown; old?: unknown };

/** The rows after one change the channel told of; null when it names no row (then all are read again). */
function applied(rows: DeviceInfoRow[], p: Change): DeviceInfoRow[] | null {
  const row = (p.eventType === "DELETE" ? p.old : p.new) as Partial<DeviceInfoRow> | null | undefined;
  const id = row?.id;
  if (!id) return null;
  const others = rows.filter((r) => r.id !== id);
  return p.eventType === "DELETE" ? others : [...others, row as DeviceInfoRow];
}

export const phoneNameOr = (name: string | null, fallback = "iPhone") => (name ? name : fallback);
export const pcNameOr = (name: string | null, fallback = "Desktop") => (name ? name : fallback);
export const usePhoneName = (fallback = "iPhone") => phoneNameOr(useDevices((s) => s.phoneName), fallback);
export const usePcName = (fallback = "Desktop") => pcNameOr(useDevices((s) => s.pcName), fallback);
/** The model of this PC's paired iPhone; null while unknown. */
export const usePhoneModel = () => useDevices((s) => s.phoneModel);
