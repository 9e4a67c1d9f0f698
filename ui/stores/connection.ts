// The connection store: one answer, page-wide, to "is a phone paired with this
// PC and reachable right now". It polls get_server_status and turns the
// phone's last heartbeat into none / connected / offline. Beside it, the
// device-names store: how the account's devices rows name this PC and its phone.

import { create } from "zustand";
import { supabase } from "../auth/client";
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

// ---- device names ----

export interface DeviceNameRow {
  id: string;
  device_type: string;
  device_name: string | null;
  paired_to: string | null;
}

/** The PC's and the phone's names from the account's devices rows. */
export function pickDeviceNames(rows: DeviceNameRow[]): { pcName: string | null; phoneName: string | null } {
  const pc = rows.find((r) => r.device_type === "desktop");
  const phone = (pc && rows.find((r) => r.id === pc.paired_to)) || rows.find((r) => r.device_type === "phone");
  return { pcName: pc?.device_name ?? null, phoneName: phone?.device_name ?? null };
}

interface DeviceNamesState {
  phoneName: string | null;
  pcName: string | null;
  channel: ReturnType<typeof supabase.channel> | null;
  init(userId: string): Promise<void>;
  load(userId: string): Promise<void>;
  cleanup(): void;
}

export const useDeviceNames = create<DeviceNamesState>()((set, get) => ({
  phoneName: null,
  pcName: null,
  channel: null,
  async load(userId) {
    try {
      const { data } = await supabase.from("devices").select("id, device_type, device_name, paired_to").eq("user_id", userId);
      if (!data) return;
      set(pickDeviceNames(data as DeviceNameRow[]));
    } catch {
      /* the names stay as they were */
    }
  },
  async init(userId) {
    await get().load(userId);
    get().cleanup();
    const channel = supabase
      .channel(`device-names:${userId}`)
      .on("postgres_changes", { event: "*", schema: "public", table: "devices", filter: `user_id=eq.${userId}` }, () => void get().load(userId))
      .subscribe();
    set({ channel });
  },
  cleanup() {
    const ch = get().channel;
    if (ch) void supabase.removeChannel(ch);
    set({ channel: null });
  },
}));

export const phoneNameOr = (name: string | null, fallback = "iPhone") => (name ? name : fallback);
export const pcNameOr = (name: string | null, fallback = "Desktop") => (name ? name : fallback);
export const usePhoneName = (fallback = "iPhone") => phoneNameOr(useDeviceNames((s) => s.phoneName), fallback);
export const usePcName = (fallback = "Desktop") => pcNameOr(useDeviceNames((s) => s.pcName), fallback);
