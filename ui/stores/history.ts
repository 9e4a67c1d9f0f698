// The history store: the newest 500 transfer_history rows of this PC (sent or
// received by it; another PC of the account has its own) and the device ids
// of this PC and its phone, kept current through a realtime subscription on
// the user's rows.

import { create } from "zustand";
import { supabase } from "../auth/client";
import type { AccountScope } from "../auth/scope";
import { thisPcRows, useDevices, type DeviceRow } from "./connection";

export interface HistoryRow {
  id: string;
  type: string;
  filename: string | null;
  filesize_bytes: number | null;
  status: string;
  sender_device: string | null;
  receiver_device: string | null;
  timestamp: string;
  command_id: string | null;
  folder_name: string | null;
  count: number | null;
}

export interface DeviceMap {
  phone?: string;
  desktop?: string;
}

export const ROW_CAP = 500;
const RELOAD_SPACING_MS = 10_000;
// How long the first read of the rows waits for the channel to be joined.
const JOIN_WAIT_MS = 3_000;
const COLUMNS = "id, type, filename, filesize_bytes, status, sender_device, receiver_device, timestamp, command_id, folder_name, count";

/** A row the PC received from the phone; every other row the PC sent. */
export function isReceived(row: Pick<HistoryRow, "sender_device" | "receiver_device">, map: DeviceMap): boolean {
  if (row.receiver_device && row.receiver_device === map.desktop) return true;
  if (row.sender_device && row.sender_device === map.phone) return true;
  if (row.receiver_device && row.receiver_device === map.phone) return false;
  if (row.sender_device && row.sender_device === map.desktop) return false;
  return true;
}

const timeOf = (r: HistoryRow) => {
  const t = Date.parse(r.timestamp);
  return Number.isNaN(t) ? 0 : t;
};

export type Change =
  | { eventType: "DELETE"; old: Partial<HistoryRow> }
  | { eventType: "INSERT" | "UPDATE"; new: Partial<HistoryRow> };

/** The rows after one change notification: merged or put first, newest first, cut to the cap. */
export function applyChange(rows: HistoryRow[], c: Change): HistoryRow[] {
  if (c.eventType === "DELETE") {
    const id = c.old?.id;
    return id !== undefined && rows.some((r) => r.id === id) ? rows.filter((r) => r.id !== id) : rows;
  }
  const id = c.new?.id;
  if (!id) return rows;
  const i = rows.findIndex((r) => r.id === id);
  const next = i >= 0 ? rows.map((r, k) => (k === i ? { ...r, ...c.new } : r)) : [c.new as HistoryRow, ...rows];
  return next
    .map((r, k) => [r, k] as const)
    .sort((a, b) => timeOf(b[0]) - timeOf(a[0]) || a[1] - b[1])
    .map(([r]) => r)
    .slice(0, ROW_CAP);
}

/** Whether a changed row names a device the map does not know. */
export function namesUnknownDevice(row: Partial<HistoryRow>, map: DeviceMap): boolean {
  const known = (d: string | null | undefined) => !d || d === map.phone || d === map.desktop;
  return !(known(row.sender_device) && known(row.receiver_device));
}

/** This PC's id and its phone's, from the account's devices rows. */
export function deviceMapOf(rows: DeviceRow[], pcId: string | null): DeviceMap {
  const { pc, phone } = thisPcRows(rows, pcId);
  const m: DeviceMap = {};
  if (pc?.device_uuid) m.desktop = pc.device_uuid;
  if (phone?.device_uuid) m.phone = phone.device_uuid;
  return m;
}

/** Whether a history row is this PC's: it sent or received it. */
export function isThisPcs(row: Partial<Pick<HistoryRow, "sender_device" | "receiver_device">>, pcId: string): boolean {
  return row.sender_device === pcId || row.receiver_device === pcId;
}

interface HistoryState {
  rows: HistoryRow[];
  deviceMap: DeviceMap;
  loading: boolean;
  /** Loads the account's rows and follows them while the scope lives; its end empties the store. */
  start(scope: AccountScope): void;
  /** Deletes the rows the list shows: this PC's, never another PC's of the account. */
  clearAll(): Promise<void>;
  removeRow(id: string): Promise<void>;
  patchRow(id: string, fields: Partial<HistoryRow>): void;
}

let lastLoadAt = 0;
// Clears this PC's rows for the account the store follows.
let clearThisPcs: (() => Promise<void>) | null = null;

type SetHistory = (p: Partial<HistoryState>) => void;

/**
 * One account's following of its history. This PC's id, once the program
 * said it: the rows are found through it. It and the devices rows come from
 * the account's one devices store.
 */
interface Following {
  scope: AccountScope;
  set: SetHistory;
  get: () => HistoryState;
  pcId: string | null;
  reload: (() => void) | null;
  /** The rows were asked for (this PC's id known); the channel was subscribed once. */
  rowsAsked?: boolean;
  subscribedOnce?: boolean;
  /**
   * The channel answered its first join (or did not in time): from then on the
   * rows are read as soon as this PC's id is known. Read before it, a change
   * between the read and the join would be missed.
   */
  joined?: boolean;
}

async function loadRows(f: Following) {
  const { scope, set } = f;
  lastLoadAt = Date.now();
  const id = f.pcId;
  if (!id) return;
  f.rowsAsked = true;
  try {
    const history = await scope.wait(
      supabase.from("transfer_history").select(COLUMNS).eq("user_id", scope.userId).or(`sender_device.eq.${id},receiver_device.eq.${id}`).order("timestamp", { ascending: false }).limit(ROW_CAP),
    );
    if (id !== f.pcId) return;
    const rows = Array.isArray(history.data) ? (history.data as unknown as HistoryRow[]) : [];
    set({ rows, loading: false });
  } catch (e) {
    console.error("history store load error:", e);
    if (scope.alive) set({ loading: false });
  }
}

/** A full reload of the devices and the rows, no sooner than the spacing allows. */
function scheduleReload(f: Following) {
  if (f.reload) return;
  f.reload = f.scope.timeout(() => {
    f.reload = null;
    useDevices.getState().reload();
    void loadRows(f);
  }, Math.max(0, lastLoadAt + RELOAD_SPACING_MS - Date.now()));
}

function followDevices(f: Following, d: Pick<ReturnType<typeof useDevices.getState>, "pcId" | "rows" | "looks">) {
  const { scope, set } = f;
  if (!scope.alive) return;
  set({ deviceMap: deviceMapOf(d.rows, d.pcId) });
  if (d.pcId && d.pcId !== f.pcId) {
    f.pcId = d.pcId;
    if (f.joined) void loadRows(f);
  } else if (!d.pcId && d.looks > 0) {
    // The program has not said which PC this is yet: nothing is this PC's until it has.
    f.pcId = null;
    set({ rows: [], loading: false });
  }
}

/** The first read waits no longer: the channel answered or took too long. */
function joined(f: Following) {
  if (f.joined || !f.scope.alive) return;
  f.joined = true;
  if (f.pcId && !f.rowsAsked) void loadRows(f);
}

/** Applies the account's row changes that are this PC's while the scope lives. */
function followRows(f: Following) {
  const { scope, set, get } = f;
  const u = scope.userId;
  scope.timeout(() => joined(f), JOIN_WAIT_MS);
  scope.channel(
    () =>
      supabase
        .channel(`history:${u}:${Date.now()}`)
        .on("postgres_changes", { event: "*", schema: "public", table: "transfer_history", filter: `user_id=eq.${u}` }, (p) => {
          if (!scope.alive) return;
          const change = { eventType: p.eventType, old: p.old, new: p.new } as Change;
          // Another PC's row is not this one's (a deletion names only the row's id).
          if (change.eventType !== "DELETE" && !(f.pcId && isThisPcs(change.new, f.pcId))) return;
          set({ rows: applyChange(get().rows, change) });
          if (change.eventType !== "DELETE" && namesUnknownDevice(change.new, get().deviceMap)) scheduleReload(f);
        })
        .subscribe((status) => {
          if (!scope.alive) return;
          // A channel that cannot join holds up nothing: its retries come later.
          if (status !== "SUBSCRIBED") return joined(f);
          // Joined before the first rows were asked for: that first read sees
          // every change so far, and the sign-in's devices are loaded already.
          // A join after a read (a rejoin after the socket dropped, or a first
          // join that came too late) reads once more for what it may have missed.
          const first = !f.subscribedOnce;
          f.subscribedOnce = true;
          if (first && !f.rowsAsked) return joined(f);
          scheduleReload(f);
        }),
    (ch) => supabase.removeChannel(ch),
  );
}

async function clearRows(f: Following) {
  const { scope, set } = f;
  const id = f.pcId;
  if (!scope.alive || !id) return;
  set({ rows: [] });
  try {
    // Only the rows the list shows: another PC of the account keeps its own.
    await scope.wait(supabase.from("transfer_history").delete().eq("user_id", scope.userId).or(`sender_device.eq.${id},receiver_device.eq.${id}`));
  } catch {
    /* the rows come back with the next full load */
  }
}

export const useHistoryStore = create<HistoryState>()((set, get) => ({
    rows: [],
    deviceMap: {},
    loading: true,
    start(scope) {
      const f: Following = { scope, set, get, pcId: null, reload: null };
      const devices = useDevices.getState();
      set({ rows: [], deviceMap: {}, loading: true });
      scope.add(() => set({ rows: [], deviceMap: {}, loading: true }));
      scope.add(useDevices.subscribe((d) => followDevices(f, d)));
      devices.start(scope);
      followDevices(f, useDevices.getState());
      followRows(f);
      const clear = () => clearRows(f);
      clearThisPcs = clear;
      scope.add(() => {
        if (clearThisPcs === clear) clearThisPcs = null;
      });
    },
    async clearAll() {
      await clearThisPcs?.();
    },
    async removeRow(id) {
      set({ rows: get().rows.filter((r) => r.id !== id) });
      try {
        await supabase.from("transfer_history").delete().eq("id", id);
      } catch {
        /* ignored */
      }
    },
    patchRow(id, fields) {
      set({ rows: get().rows.map((r) => (r.id === id ? { ...r, ...fields } : r)) });
    },
}));
