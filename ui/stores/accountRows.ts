// The account's rows that several parts of the signed-in window read as it
// starts: asked for once per sign-in (per account scope) and shared, so a
// signed-in load asks the backend once per table. A part that follows a
// later change reads afresh (its realtime channel, its own reload).

import { supabase } from "../auth/client";
import type { AccountScope } from "../auth/scope";

/** The columns of the account's settings row read by the settings, mirroring and mirror stores. */
export const SETTINGS_READ_COLUMNS = [
  "desktop_show_advanced_info",
  "global_clipboard_sync",
  "desktop_minimize_to_tray",
  "desktop_auto_launch",
  "notification_mirroring_enabled",
  "mirror_windows_toasts",
  "mirror_audio_enabled",
];

/** The columns of the account's device rows read by the devices store and the pairing watch. */
export const DEVICE_COLUMNS = "id, device_type, device_name, paired_to, device_uuid, device_model";

/** A read's answer, and when it was asked (ms since the epoch). */
type Answer<T> = { data: T | null; error: unknown; at?: number };

const settingsReads = new WeakMap<AccountScope, Promise<Answer<Record<string, unknown>>>>();
const deviceReads = new WeakMap<AccountScope, Promise<Answer<Record<string, unknown>[]>>>();

function once<T>(cache: WeakMap<AccountScope, Promise<Answer<T>>>, scope: AccountScope, ask: () => PromiseLike<Answer<T>>): Promise<Answer<T>> {
  let p = cache.get(scope);
  if (!p) {
    const at = Date.now();
    p = Promise.resolve()
      .then(ask)
      .then((a) => ({ data: a.data ?? null, error: a.error ?? null, at }), (e: unknown) => ({ data: null, error: e, at }));
    cache.set(scope, p);
  }
  return p;
}

/** The account's settings row as the sign-in found it; null data when it has none. */
export function firstSettingsRow(scope: AccountScope): Promise<Answer<Record<string, unknown>>> {
  return once(settingsReads, scope, () =>
    supabase
      .from("user_settings")
      .select([...new Set([...SETTINGS_READ_COLUMNS, ...settingsExtra])].join(", "))
      .eq("user_id", scope.userId)
      .maybeSingle() as unknown as PromiseLike<Answer<Record<string, unknown>>>,
  );
}

// Columns a store adds as it loads (the settings store's appearance columns), before any sign-in.
const settingsExtra = new Set<string>();
export function readSettingsColumns(columns: readonly string[]): void {
  for (const c of columns) settingsExtra.add(c);
}

/** The account's device rows as the sign-in found them. */
export function firstDeviceRows(scope: AccountScope): Promise<Answer<Record<string, unknown>[]>> {
  return once(deviceReads, scope, () => supabase.from("devices").select(DEVICE_COLUMNS).eq("user_id", scope.userId) as unknown as PromiseLike<Answer<Record<string, unknown>[]>>);
}
