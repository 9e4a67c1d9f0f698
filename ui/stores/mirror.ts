// The mirror store: whether the phone is streaming its screen, with its name
// and stream size, and the playback volume of the mirrored sound, which goes
// to the native side and (as on or muted) to the user's account settings.

import { firstSettingsRow } from "./accountRows";
import { create } from "zustand";
import { supabase } from "../auth/client";
import type { AccountScope } from "../auth/scope";
import { invoke, listen } from "../shell";

export interface MirrorStatus {
  active?: boolean;
  device_name?: string | null;
  orientation?: string | null;
  width?: number | null;
  height?: number | null;
  fps?: number | null;
  started_at?: number | null;
  last_frame_at?: number | null;
}

export const VOLUME_WRITE_DELAY_MS = 350;
export const UNLOCK_RESET_MS = 4_000;

interface MirrorState {
  active: boolean;
  deviceName: string | null;
  width: number | null;
  height: number | null;
  fps: number | null;
  volume: number;
  unlocked: boolean;
  landscape: boolean;
  /** Follows the program's mirror status, once per page. */
  init(): void;
  /** Follows the account's mirrored-sound setting while the scope lives. */
  start(scope: AccountScope): void;
  setVolume(v: number): void;
  setUnlocked(v: boolean): void;
  setLandscape(v: boolean): void;
  applyStatus(s: MirrorStatus | null | undefined): void;
}

let started = false;
let lastAudible = 1;
let writeTimer: ReturnType<typeof setTimeout> | null = null;
let unlockTimer: ReturnType<typeof setTimeout> | null = null;
let suppress = false;
// The signed-in account whose setting the volume writes to.
let account: AccountScope | null = null;

/**
 * What an account's `mirror_audio_enabled` asks of the playback volume: false
 * mutes, true brings back the sound when muted. Null means the account never
 * chose, so the volume stays as it is (every write of another setting carries
 * the column, null included).
 */
export function audioFromSetting(value: unknown, volume: number): "mute" | "unmute" | null {
  if (value === false && volume > 0) return "mute";
  if (value === true && volume === 0) return "unmute";
  return null;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
const clamp01 = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);

type GetMirror = () => MirrorState;

/** Sets the volume as the account asked, without writing it back to the account. */
function setSuppressed(get: GetMirror, v: number) {
  suppress = true;
  try {
    get().setVolume(v);
  } finally {
    suppress = false;
  }
}

/** Mutes or unmutes as the account's audio choice says, now and whenever it changes while the scope lives. */
async function follow(scope: AccountScope, get: GetMirror) {
  const userId = scope.userId;
  try {
    const { data } = await scope.wait(firstSettingsRow(scope));
    if (audioFromSetting((data as { mirror_audio_enabled?: unknown } | null)?.mirror_audio_enabled, get().volume) === "mute") setSuppressed(get, 0);
  } catch {
    /* the local volume stays */
  }
  try {
    scope.channel(
      () =>
        supabase
          .channel(`mirror-audio-setting:${userId}`)
          .on("postgres_changes", { event: "UPDATE", schema: "public", table: "user_settings", filter: `user_id=eq.${userId}` }, (p) => {
            if (!scope.alive) return;
            const row = (p.new ?? {}) as Record<string, unknown>;
            if (!("mirror_audio_enabled" in row)) return;
            const change = audioFromSetting(row.mirror_audio_enabled, get().volume);
            if (change === "mute") setSuppressed(get, 0);
            else if (change === "unmute") setSuppressed(get, lastAudible || 1);
          })
          .subscribe(),
      (ch) => supabase.removeChannel(ch),
    );
  } catch {
    /* no live channel */
  }
}


/** Keeps whether the mirror's sound is on in the account's row, once the volume came to rest. */
async function writeAudioChoice(uid: string, get: GetMirror) {
  writeTimer = null;
  // A volume set before a sign-out is not the next account's.
  if (!account?.alive || account.userId !== uid) return;
  try {
    const { error } = await supabase
      .from("user_settings")
      .update({ mirror_audio_enabled: get().volume > 0, updated_at: new Date().toISOString() })
      .eq("user_id", uid);
    if (error) console.warn("mirror_audio_enabled sync failed:", error.message);
  } catch (e) {
    console.warn("mirror_audio_enabled sync failed:", e instanceof Error ? e.message : String(e));
  }
}

export const useMirrorStore = create<MirrorState>()((set, get) => {
  return {
    active: false,
    deviceName: null,
    width: null,
    height: null,
    fps: null,
    volume: 1,
    unlocked: false,
    landscape: false,

    applyStatus(s) {
      const active = s?.active === true;
      set({ active, deviceName: s?.device_name ?? null, width: num(s?.width), height: num(s?.height), fps: num(s?.fps) });
      if (active) {
        if (unlockTimer) clearTimeout(unlockTimer);
        unlockTimer = null;
      } else if (get().unlocked && !unlockTimer) {
        unlockTimer = setTimeout(() => {
          unlockTimer = null;
          if (!get().active) set({ unlocked: false });
        }, UNLOCK_RESET_MS);
      }
    },

    init() {
      if (started) return;
      started = true;
      void invoke<MirrorStatus>("get_mirror_status").then((s) => get().applyStatus(s)).catch(() => undefined);
      listen<MirrorStatus>("mirror:status", (s) => get().applyStatus(s));
    },

    start(scope) {
      account = scope;
      scope.add(() => {
        if (account === scope) account = null;
      });
      void follow(scope, get);
    },

    setVolume(v) {
      const volume = clamp01(v);
      if (volume > 0) lastAudible = volume;
      set({ volume });
      void invoke("set_mirror_volume", { volume }).catch(() => undefined);
      const uid = account?.alive ? account.userId : null;
      if (suppress || !uid) return;
      if (writeTimer) clearTimeout(writeTimer);
      writeTimer = setTimeout(() => void writeAudioChoice(uid, get), VOLUME_WRITE_DELAY_MS);
    },

    setUnlocked(v) {
      set({ unlocked: v });
    },

    setLandscape(v) {
      if (get().landscape !== v) set({ landscape: v });
    },
  };
});

/** The screen-mirror session: whether one is running and the phone's orientation. */
export function useMirrorSession(): { active: boolean; landscape: boolean } {
  const active = useMirrorStore((s) => s.active);
  const landscape = useMirrorStore((s) => s.landscape);
  return { active, landscape };
}
