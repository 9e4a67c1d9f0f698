// The settings store: the user's preferences, kept in step in three places —
// the native configuration (through commands), local storage (so the page
// starts with the last values) and the account's user_settings row (so a
// choice follows the user to every PC, and changes from another PC arrive live).

import { firstSettingsRow, readSettingsColumns } from "./accountRows";
import { create } from "zustand";
import { supabase } from "../auth/client";
import type { AccountScope } from "../auth/scope";
import { invoke, TimedOutError, UnreachableError } from "../shell";

export interface SettingsValues {
  minimize_to_tray: boolean;
  auto_start: boolean;
  auto_sync_clipboard: boolean;
  show_advanced_info: boolean;
  phone_showcase: boolean;
  clock_24h: boolean;
  use_system_locale: boolean;
  wallpaper_id: string;
  clock_font: string;
  date_format: string;
  card_style: string;
  frame_color: string;
  notch_kind: string | null;
  clock_scale: number;
  date_scale: number;
  frame_shine: boolean;
  bezel_width: number;
}

type Kind = "bool" | "text" | "number";
interface LocalField {
  key: string;
  kind: Kind;
  read(v: string | null): unknown;
}

const isTrue = (v: string | null) => v === "true";
const notFalse = (v: string | null) => v !== "false";
const textOr = (d: string | null) => (v: string | null) => (v !== null ? v : d);
const scale = (v: string | null) => {
  const n = v === null ? NaN : Number(v);
  return Number.isFinite(n) && n !== 0 ? n : 1;
};
const bezel = (v: string | null) => {
  const n = v === null || v.trim() === "" ? NaN : Number(v);
  return Number.isFinite(n) ? n : 2.5;
};

/** Fields kept in local storage, with their keys and how a stored text reads. */
export const LOCAL_FIELDS: Partial<Record<keyof SettingsValues, LocalField>> = {
  show_advanced_info: { key: "harborlume_show_advanced_info", kind: "bool", read: isTrue },
  phone_showcase: { key: "harborlume_phone_showcase", kind: "bool", read: notFalse },
  clock_24h: { key: "harborlume_clock_24h", kind: "bool", read: isTrue },
  use_system_locale: { key: "harborlume_use_system_locale", kind: "bool", read: isTrue },
  wallpaper_id: { key: "harborlume_wallpaper", kind: "text", read: textOr("cobalt-halo") },
  clock_font: { key: "harborlume_clock_font", kind: "text", read: textOr("monoton") },
  date_format: { key: "harborlume_date_format", kind: "text", read: textOr("full") },
  card_style: { key: "harborlume_card_style", kind: "text", read: textOr("frosted") },
  frame_color: { key: "harborlume_frame_color", kind: "text", read: textOr("black") },
  notch_kind: { key: "harborlume_notch_kind", kind: "text", read: textOr(null) },
  clock_scale: { key: "harborlume_clock_scale", kind: "number", read: scale },
  date_scale: { key: "harborlume_date_scale", kind: "number", read: scale },
  frame_shine: { key: "harborlume_frame_shine", kind: "bool", read: notFalse },
  bezel_width: { key: "harborlume_bezel_width", kind: "number", read: bezel },
};

/** The appearance columns of user_settings: same name as the field, each with a local key. */
export const APPEARANCE_COLUMNS = [
  "clock_24h", "use_system_locale", "wallpaper_id", "clock_font", "date_format", "card_style",
  "frame_color", "notch_kind", "clock_scale", "date_scale", "frame_shine", "bezel_width",
] as const satisfies readonly (keyof SettingsValues)[];

export const ROW_COLUMNS = ["desktop_show_advanced_info", "global_clipboard_sync", "desktop_minimize_to_tray", "desktop_auto_launch", ...APPEARANCE_COLUMNS] as const;

export type SettingsRow = Partial<Record<(typeof ROW_COLUMNS)[number], unknown>>;
readSettingsColumns(ROW_COLUMNS);

function getLocal(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
function setLocal(key: string, value: unknown): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, String(value));
  } catch {
    /* local storage full or refused: the field still holds the value */
  }
}

/** The page's starting values: local storage over the defaults. */
export function localValues(read: (key: string) => string | null = getLocal): SettingsValues {
  const v: Record<string, unknown> = { minimize_to_tray: true, auto_start: false, auto_sync_clipboard: true };
  for (const [field, def] of Object.entries(LOCAL_FIELDS)) v[field] = def.read(read(def.key));
  return v as unknown as SettingsValues;
}

/**
 * The local fields that the non-null columns of a user_settings row set
 * (show_advanced_info and the appearance columns). Numbers arrive as numbers;
 * a value of the wrong kind is left out.
 */
export function localFieldsFromRow(row: SettingsRow): Partial<SettingsValues> {
  const out: Record<string, unknown> = {};
  const take = (field: keyof SettingsValues, value: unknown) => {
    if (value === null || value === undefined) return;
    const kind = LOCAL_FIELDS[field]!.kind;
    if (kind === "bool" && typeof value === "boolean") out[field] = value;
    else if (kind === "text" && typeof value === "string") out[field] = value;
    else if (kind === "number" && typeof value === "number" && Number.isFinite(value)) out[field] = value;
  };
  take("show_advanced_info", row.desktop_show_advanced_info);
  for (const c of APPEARANCE_COLUMNS) take(c, row[c]);
  return out as Partial<SettingsValues>;
}

/** The native settings a remote row changes: column value differs from the field and is a boolean. */
export function nativeChanges(row: SettingsRow, current: Pick<SettingsValues, "minimize_to_tray" | "auto_start" | "auto_sync_clipboard">) {
  const out: { minimize_to_tray?: boolean; auto_start?: boolean; auto_sync_clipboard?: boolean } = {};
  if (typeof row.desktop_minimize_to_tray === "boolean" && row.desktop_minimize_to_tray !== current.minimize_to_tray) out.minimize_to_tray = row.desktop_minimize_to_tray;
  if (typeof row.desktop_auto_launch === "boolean" && row.desktop_auto_launch !== current.auto_start) out.auto_start = row.desktop_auto_launch;
  if (typeof row.global_clipboard_sync === "boolean" && row.global_clipboard_sync !== current.auto_sync_clipboard) out.auto_sync_clipboard = row.global_clipboard_sync;
  return out;
}

/**
 * The own-write flag: one flag, not a counter. A column sync sets it; the next
 * change notification clears it and is dropped as the echo of that write.
 */
export class EchoGate {
  private pending = false;
  wrote(): void {
    this.pending = true;
  }
  writeFailed(): void {
    this.pending = false;
  }
  /** True when the notification is to be applied. */
  admit(): boolean {
    if (this.pending) {
      this.pending = false;
      return false;
    }
    return true;
  }
}

/** The program's own settings, as get_settings answers them. */
type NativeField = "minimize_to_tray" | "auto_start" | "auto_sync_clipboard";
type NativeSettings = Pick<SettingsValues, NativeField>;

/** What the window says of a change the program did not answer in time and does not hold. */
export function notThroughText(label: string): string {
  return `The change to ${label} did not go through: Harborlume didn't answer in time. The switch shows what Harborlume holds now.`;
}

/** How long the read-back waits between asks while the program still does not answer. */
export const READ_BACK_RETRY_MS = 2_000;

interface SettingsState extends SettingsValues {
  loading: boolean;
  initialized: boolean;
  /** A change of a program setting that did not go through, as the settings dialog says it; null when none. */
  settingProblem: string | null;
  /** Loads the account's settings and follows their changes, for as long as the account's scope lives. */
  start(scope: AccountScope): Promise<void>;
  toggleMinimizeToTray(v: boolean): Promise<void>;
  toggleAutoStart(v: boolean): Promise<void>;
  toggleClipboardSync(v: boolean): Promise<void>;
  togglePhoneShowcase(v: boolean): Promise<void>;
  toggleClock24h(v: boolean): Promise<void>;
  toggleUseSystemLocale(v: boolean): Promise<void>;
  setWallpaper(v: string): Promise<void>;
  setClockFont(v: string): Promise<void>;
  setDateFormat(v: string): Promise<void>;
  setCardStyle(v: string): Promise<void>;
  setFrameColor(v: string): Promise<void>;
  setNotchKind(v: string | null): Promise<void>;
  setClockScale(v: number): Promise<void>;
  setDateScale(v: number): Promise<void>;
  setBezelWidth(v: number): Promise<void>;
  setFrameShine(v: boolean): Promise<void>;
}

// The signed-in account whose row the writes go to.
let account: AccountScope | null = null;
const echo = new EchoGate();

const quiet = async (p: () => Promise<unknown>) => {
  try {
    await p();
  } catch {
    /* ignored */
  }
};

async function syncColumn(column: string, value: unknown): Promise<void> {
  if (!account?.alive) return;
  echo.wrote();
  try {
    const { error } = await supabase
      .from("user_settings")
      .upsert({ user_id: account.userId, [column]: value, updated_at: new Date().toISOString() }, { onConflict: "user_id" });
    if (error) throw error;
  } catch (e) {
    console.error("Failed to sync setting to Supabase:", column, e);
    echo.writeFailed();
  }
}

type SetSettings = (p: Partial<SettingsState>) => void;
type NativeValues = { advanced: boolean; tray: boolean; clip: boolean; autoStart: boolean };

/**
 * A program setting's call that timed out may still be carried out: once
 * its late answer (or the close of its connection) has settled what the
 * program did, the setting is read back, as soon as the program answers,
 * and the switches show what the program holds. A change it does not hold
 * is said not to have gone through; one it holds reaches the account's row.
 */
async function readBack(set: SetSettings, timedOut: TimedOutError, field: NativeField, wanted: boolean, label: string, column: string) {
  const scope = account;
  if (!scope?.alive) return;
  await scope.wait(timedOut.settled);
  let held: NativeSettings;
  for (;;) {
    try {
      held = await scope.wait(invoke<NativeSettings>("get_settings"));
      break;
    } catch (e) {
      if (!(e instanceof UnreachableError)) return;
      await new Promise((r) => scope.timeout(() => r(undefined), READ_BACK_RETRY_MS));
    }
  }
  const native: Partial<NativeSettings> = {};
  for (const f of ["minimize_to_tray", "auto_start", "auto_sync_clipboard"] as const) if (typeof held?.[f] === "boolean") native[f] = held[f];
  set(native);
  if (native[field] === wanted) await syncColumn(column, wanted);
  else set({ settingProblem: notThroughText(label) });
}

/** Whether the program starts with the session, as the system's launch entry says (the program's word when it can't say). */
async function autostartStatus(scope: AccountScope, fallback: boolean): Promise<boolean> {
  let autoStart = fallback;
  await quiet(async () => {
    const s = await scope.wait(invoke<{ auto_start?: boolean }>("sync_autostart_status"));
    if (typeof s?.auto_start === "boolean") autoStart = s.auto_start;
  });
  return autoStart;
}

/** The account's settings row, or null when it has none or it could not be read. */
async function fetchRow(scope: AccountScope): Promise<SettingsRow | null> {
  try {
    const { data, error } = await scope.wait(firstSettingsRow(scope));
    if (!error && data) return data as SettingsRow;
  } catch {
    return null;
  }
  return null;
}

/**
 * The account's row wins over this PC: its appearance is shown and kept, and
 * its program switches are handed to the program. Returns the switches as the
 * row leaves them.
 */
async function applyRow(scope: AccountScope, row: SettingsRow, set: SetSettings, now: NativeValues): Promise<NativeValues> {
  let { advanced, tray, clip, autoStart } = now;
  if (typeof row.desktop_show_advanced_info === "boolean") advanced = row.desktop_show_advanced_info;
  const fields = localFieldsFromRow(row);
  for (const c of APPEARANCE_COLUMNS) if (c in fields) setLocal(LOCAL_FIELDS[c]!.key, fields[c]);
  const appearance = Object.fromEntries(APPEARANCE_COLUMNS.filter((c) => c in fields).map((c) => [c, fields[c]]));
  set(appearance as Partial<SettingsState>);
  if (typeof row.global_clipboard_sync === "boolean") clip = row.global_clipboard_sync;
  if (typeof row.desktop_minimize_to_tray === "boolean") tray = row.desktop_minimize_to_tray;
  if (typeof row.desktop_auto_launch === "boolean") {
    autoStart = row.desktop_auto_launch;
    await quiet(() => scope.wait(invoke(autoStart ? "enable_autostart" : "disable_autostart")));
  }
  await quiet(() => scope.wait(invoke("toggle_clipboard_sync", { enabled: clip })));
  await quiet(() => scope.wait(invoke("set_minimize_to_tray", { enabled: tray })));
  return { advanced, tray, clip, autoStart };
}

/** A change of the row made on another device: the program switches go to the program, the rest is shown and kept. */
async function applyRemoteRow(scope: AccountScope, row: SettingsRow, set: SetSettings, get: () => SettingsState) {
  const ch = nativeChanges(row, get());
  const apply = async (what: string, cmd: string, args: Record<string, unknown>, field: Partial<SettingsState>) => {
    await scope.wait(invoke(cmd, args).catch((e) => console.warn(`Failed to apply ${what} from Supabase:`, e)));
    set(field);
  };
  if (ch.minimize_to_tray !== undefined) await apply("minimize_to_tray", "set_minimize_to_tray", { enabled: ch.minimize_to_tray }, { minimize_to_tray: ch.minimize_to_tray });
  if (ch.auto_start !== undefined) await apply("auto_launch", ch.auto_start ? "enable_autostart" : "disable_autostart", {}, { auto_start: ch.auto_start });
  if (ch.auto_sync_clipboard !== undefined) await apply("clipboard_sync", "toggle_clipboard_sync", { enabled: ch.auto_sync_clipboard }, { auto_sync_clipboard: ch.auto_sync_clipboard });
  const fields = localFieldsFromRow(row);
  for (const [f, v] of Object.entries(fields)) setLocal(LOCAL_FIELDS[f as keyof SettingsValues]!.key, v);
  set(fields as Partial<SettingsState>);
}

/** Follows the account's row for the scope's life; this PC's own writes are not taken back in. */
function followRow(scope: AccountScope, set: SetSettings, get: () => SettingsState) {
  const u = scope.userId;
  scope.channel(
    () =>
      supabase
        .channel(`desktop_settings:${u}`)
        .on("postgres_changes", { event: "UPDATE", schema: "public", table: "user_settings", filter: `user_id=eq.${u}` }, (payload) => {
          if (!scope.alive || !echo.admit()) return;
          const row = payload.new as SettingsRow;
          console.log("🔄 Settings updated from another device:", row);
          void applyRemoteRow(scope, row, set, get);
        })
        .subscribe((status) => {
          if (status === "SUBSCRIBED") console.log("✅ Realtime settings subscription active");
          else if (status === "CHANNEL_ERROR") console.warn("⚠️ Realtime settings subscription error, will retry");
        }),
    (ch) => supabase.removeChannel(ch),
  );
}

async function nativeCall(set: SetSettings, field: NativeField, v: boolean, label: string, column: string, call: () => Promise<unknown>) {
  set({ settingProblem: null });
  try {
    await call();
  } catch (e) {
    if (e instanceof TimedOutError) void readBack(set, e, field, v, label, column);
    throw e;
  }
}

/** A program switch: the program first, then the page and the account's row. */
async function nativeToggle(set: SetSettings, field: "minimize_to_tray" | "auto_sync_clipboard", v: boolean, label: string, column: string, cmd: string, what: string) {
  try {
    await nativeCall(set, field, v, label, column, () => invoke(cmd, { enabled: v }));
  } catch (e) {
    console.error(`Failed to toggle ${what}:`, e);
    throw e;
  }
  set({ [field]: v });
  await syncColumn(column, v);
}

/** A setting of the page alone: kept on this PC and, when it has a column, in the account's row. */
async function local(set: SetSettings, field: keyof SettingsValues, value: unknown, column: string | null) {
  const def = LOCAL_FIELDS[field];
  if (def) setLocal(def.key, value);
  set({ [field]: value } as Partial<SettingsState>);
  if (column) await syncColumn(column, value);
}

export const useSettingsStore = create<SettingsState>()((set, get) => {
  return {
    ...localValues(),
    loading: true,
    initialized: false,
    settingProblem: null,

    async start(scope) {
      account = scope;
      set({ settingProblem: null });
      scope.add(() => set({ settingProblem: null }));
      // Every answer waits through the scope: after a sign-out nothing of this
      // account reaches the program or the page.
      let r: { minimize_to_tray: boolean; auto_start: boolean; auto_sync_clipboard: boolean };
      try {
        r = await scope.wait(invoke("get_settings"));
      } catch (e) {
        console.error("Failed to load settings:", e);
        set({ loading: false, initialized: true });
        return;
      }
      let now: NativeValues = {
        autoStart: await autostartStatus(scope, r.auto_start),
        advanced: getLocal(LOCAL_FIELDS.show_advanced_info!.key) === "true",
        tray: r.minimize_to_tray,
        clip: r.auto_sync_clipboard,
      };
      const row = await fetchRow(scope);
      if (!scope.alive) return;
      if (row) now = await applyRow(scope, row, set, now);
      const { advanced, tray, clip, autoStart } = now;
      if (!scope.alive) return;
      setLocal(LOCAL_FIELDS.show_advanced_info!.key, advanced);
      set({ minimize_to_tray: tray, auto_start: autoStart, auto_sync_clipboard: clip, show_advanced_info: advanced, loading: false, initialized: true });
      followRow(scope, set, get);
    },

    toggleMinimizeToTray: (v) => nativeToggle(set, "minimize_to_tray", v, "Close to System Tray", "desktop_minimize_to_tray", "set_minimize_to_tray", "minimize to tray"),
    toggleClipboardSync: (v) => nativeToggle(set, "auto_sync_clipboard", v, "Clipboard Sync", "global_clipboard_sync", "toggle_clipboard_sync", "clipboard sync"),
    async toggleAutoStart(v) {
      let reported = false;
      try {
        await nativeCall(set, "auto_start", v, "Auto Launch with Windows", "desktop_auto_launch", async () => {
          await invoke(v ? "enable_autostart" : "disable_autostart");
          const s = await invoke<{ auto_start?: boolean }>("sync_autostart_status");
          reported = s?.auto_start === true;
        });
      } catch (e) {
        console.error("Failed to toggle autostart:", e);
        throw e;
      }
      set({ auto_start: reported });
      await syncColumn("desktop_auto_launch", reported);
    },
    togglePhoneShowcase: (v) => local(set, "phone_showcase", v, null),
    toggleClock24h: (v) => local(set, "clock_24h", v, "clock_24h"),
    toggleUseSystemLocale: (v) => local(set, "use_system_locale", v, "use_system_locale"),
    setWallpaper: (v) => local(set, "wallpaper_id", v, "wallpaper_id"),
    setClockFont: (v) => local(set, "clock_font", v, "clock_font"),
    setDateFormat: (v) => local(set, "date_format", v, "date_format"),
    setCardStyle: (v) => local(set, "card_style", v, "card_style"),
    setFrameColor: (v) => local(set, "frame_color", v, "frame_color"),
    setNotchKind: (v) => local(set, "notch_kind", v, "notch_kind"),
    setClockScale: (v) => local(set, "clock_scale", v, "clock_scale"),
    setDateScale: (v) => local(set, "date_scale", v, "date_scale"),
    setBezelWidth: (v) => local(set, "bezel_width", v, "bezel_width"),
    setFrameShine: (v) => local(set, "frame_shine", v, "frame_shine"),
  };
});
