// The signed-in window's background duties: the helper's configuration and
// setup, this PC's presence claim, the account check, the deleted-account
// notice, the pairing watch and the profile sync. Each per-user duty runs in
// the signed-in account's scope and stops with it.

import { firstDeviceRows } from "../stores/accountRows";
import { create } from "zustand";
import { supabase } from "../auth/client";
import type { AccountScope } from "../auth/scope";
import { useAuthStore } from "../auth/store";
import { getAppVersion, invoke } from "../shell";
import { thisPcId } from "../stores/connection";

const SETUP_KEY = "hl_helper_setup_v3";
const SETUP_VERSION_KEY = "hl_helper_app_version";
const CLAIM_SECRET_KEY = "hl.claimSecret";
export const SIGNED_OUT_NOTICE_KEY = "hl_signed_out_notice";
export const DELETED_NOTICE = "This account was deleted, so this PC signed out and forgot your iPhone, Bluetooth pairing included.";

const quiet = (p: Promise<unknown>) => p.catch(() => undefined);

// ---- helper setup, once per page ----

let helperSetup: Promise<void> | null = null;

export function runHelperSetup(): Promise<void> {
  helperSetup ??= (async () => {
    try {
      const version = await getAppVersion();
      if (localStorage.getItem(SETUP_KEY) === "1" && localStorage.getItem(SETUP_VERSION_KEY) === version) return;
      const current = await invoke<boolean>("helper_current").catch(() => false);
      if (current !== true) await invoke("setup_helper");
      localStorage.setItem(SETUP_KEY, "1");
      localStorage.setItem(SETUP_VERSION_KEY, version);
    } catch (e) {
      console.warn("🛠️ helper setup did not finish; it runs again at the next start:", e);
    }
  })();
  return helperSetup;
}

// ---- claim secret, once per page ----

let claimSecret: string | null = null;

function newSecret(): string {
  const b = new Uint8Array(32);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

export async function getClaimSecret(): Promise<string | null> {
  if (claimSecret) return claimSecret;
  try {
    const stored = await invoke<unknown>("secure_get", { key: CLAIM_SECRET_KEY });
    if (typeof stored === "string" && stored.length >= 32) {
      claimSecret = stored;
      return stored;
    }
    const made = newSecret();
    await invoke("secure_set", { key: CLAIM_SECRET_KEY, value: made });
    claimSecret = made;
    return made;
  } catch {
    return null;
  }
}

// ---- presence claim ----

interface Stopped {
  readonly alive: boolean;
}

export function presenceSignature(lanIp: unknown, port: unknown, name: string, key: string): string {
  return `${String(lanIp ?? "")}:${String(port ?? "")}|${name}|${key}`;
}

/** Whether this PC's row belongs to another account: asking again changes nothing. */
export function claimedElsewhere(error: { code?: string; message?: string; status?: number } | null | undefined): boolean {
  if (!error) return false;
  return error.code === "42501" || /claimed by another account/i.test(error.message ?? "");
}

export const CLAIM_BACKOFF_FIRST_MS = 12_000;
export const CLAIM_BACKOFF_MAX_MS = 600_000;

/** The wait before the next attempt after `refusals` refusals in a row by another account's claim. */
export function claimBackoff(refusals: number): number {
  if (refusals <= 0) return 0;
  return Math.min(CLAIM_BACKOFF_MAX_MS, CLAIM_BACKOFF_FIRST_MS * 2 ** (refusals - 1));
}

/** Shown in the window while another account holds this PC. */
export const usePresenceNotice = create<{ claimedElsewhere: boolean }>(() => ({ claimedElsewhere: false }));

export type ClaimOutcome = "ok" | "failed" | "claimed_elsewhere";

export async function claimPresence(flag: Stopped, sig: { value: string }): Promise<ClaimOutcome> {
  try {
    const st = await invoke<{ pc_uuid?: string; lan_ip?: string; port?: number; e2e_public_key?: string | null }>("get_server_status");
    if (!flag.alive || !st?.pc_uuid) return "failed";
    const name = await invoke<string>("get_pc_name").then((n) => (typeof n === "string" && n ? n : "Desktop")).catch(() => "Desktop");
    if (!st.e2e_public_key) console.warn("🔒 [e2e] this desktop build is stale: its status carries no public key");
    const key = st.e2e_public_key ?? "";
    const signature = presenceSignature(st.lan_ip, st.port, name, key);
    if (signature === sig.value) return "ok";
    const args: Record<string, unknown> = {
      p_device_uuid: st.pc_uuid,
      p_device_name: name,
      p_lan_endpoint: `${st.lan_ip}:${st.port}`,
      p_public_key: st.e2e_public_key || null,
    };
    const secret = await getClaimSecret();
    let { error } = secret ? await supabase.rpc("claim_desktop_presence", { ...args, p_claim_secret: secret }) : await supabase.rpc("claim_desktop_presence", args);
    if (secret && error && (error as { code?: string }).code === "PGRST202") ({ error } = await supabase.rpc("claim_desktop_presence", args));
    if (error) {
      console.warn("🔒 [e2e] desktop presence claim failed:", error.message);
      return claimedElsewhere(error as { code?: string; message?: string }) ? "claimed_elsewhere" : "failed";
    }
    sig.value = signature;
    if (key) console.log("🔐 [e2e] desktop public key published to Supabase");
    return "ok";
  } catch (e) {
    console.warn("🔒 [e2e] desktop publish threw:", e);
    return "failed";
  }
}

export function startPresence(scope: AccountScope): () => void {
  const sig = { value: "" };
  let fast: (() => void) | null = null;
  // A PC that another account holds is refused until that changes: the fast
  // retries stop and the slow ones space out, doubling up to 10 minutes.
  let refusals = 0;
  let notBefore = 0;
  const stopFast = () => {
    fast?.();
    fast = null;
  };
  // One attempt at a time: a slow one is not joined by the next tick's,
  // which would claim again before the first one's refusal backs off.
  let inFlight = false;
  const attempt = async () => {
    if (!scope.alive || inFlight || Date.now() < notBefore) return;
    inFlight = true;
    const outcome = await claimPresence(scope, sig).finally(() => (inFlight = false));
    if (!scope.alive) return;
    if (outcome === "claimed_elsewhere") {
      refusals++;
      notBefore = Date.now() + claimBackoff(refusals);
      stopFast();
      usePresenceNotice.setState({ claimedElsewhere: true });
      return;
    }
    if (outcome === "ok") {
      refusals = 0;
      notBefore = 0;
      stopFast();
      usePresenceNotice.setState({ claimedElsewhere: false });
    }
  };
  const t = setInterval(() => void attempt(), 1_500);
  fast = () => clearInterval(t);
  scope.add(stopFast);
  scope.interval(() => void attempt(), 12_000);
  void attempt();
  return () => usePresenceNotice.setState({ claimedElsewhere: false });
}

// ---- deleted account ----

let forgetting = false;

export async function forgetDeletedAccount(nativeAlreadyTold: boolean): Promise<void> {
  if (forgetting) return;
  forgetting = true;
  try {
    try {
      sessionStorage.setItem(SIGNED_OUT_NOTICE_KEY, DELETED_NOTICE);
    } catch {
      /* ignored */
    }
    if (!nativeAlreadyTold) await quiet(invoke("forget_deleted_account"));
    await useAuthStore.getState().signOut();
  } finally {
    forgetting = false;
  }
}

/** Whether an error of the current-user request means that the account is gone. */
export function meansDeleted(err: { status?: number; message?: string } | null): boolean {
  if (!err) return false;
  if (err.status === 401 || err.status === 403) return true;
  const m = err.message ?? "";
  return /not.*(found|exist)/i.test(m) || /deleted/i.test(m) || /user_not_found/i.test(m);
}

function startAccountCheck(scope: AccountScope): void {
  let lastBegan = -Infinity;
  const attempt = async () => {
    if (!scope.alive || Date.now() - lastBegan < 60_000) return;
    lastBegan = Date.now();
    try {
      const { data, error } = await scope.wait(supabase.auth.getUser());
      if (!error || data?.user) return;
      if (meansDeleted(error as { status?: number; message?: string })) await forgetDeletedAccount(false);
    } catch {
      /* no network: nothing changes */
    }
  };
  void attempt();
  scope.interval(() => void attempt(), 1_800_000);
  scope.onWindow("focus", () => void attempt());
}

// ---- pairing watch and profile sync ----

/** The pairing the program holds, as `get_paired_devices` lists it; `paired_at` in seconds. */
export interface HeldPairing {
  paired_at?: number;
}

// The program writes a new pairing to the backend just after it is made
// (two requests of up to 10 s each); until then the backend still says
// "not paired".
export const PAIRING_WRITE_GRACE_MS = 30_000;

export type FirstLookVerdict = "nothing" | "keep" | "recheck" | "drop";

/**
 * What the first look's "not paired" answer, asked at `askedAt` (ms), does to
 * the pairing the program holds: nothing when it holds none; it keeps one
 * made after the look was asked (the answer is older than it); it looks again
 * once the pairing's own write to the backend has had time to land; it
 * drops only a pairing older than that.
 */
export function firstLookVerdict(held: HeldPairing | undefined, askedAt: number, graceMs = PAIRING_WRITE_GRACE_MS): FirstLookVerdict {
  if (!held) return "nothing";
  if (typeof held.paired_at !== "number") return "keep";
  const pairedAt = held.paired_at * 1000;
  // paired_at counts whole seconds: a pairing in the second of the look counts as after it.
  if (pairedAt >= Math.floor(askedAt / 1000) * 1000) return "keep";
  return pairedAt + graceMs > askedAt ? "recheck" : "drop";
}

/**
 * Watches this PC's own devices row (by this PC's id): when the backend says
 * it is no longer paired, the program drops its pairing. Another PC of the
 * account has its own row and leaves this one alone.
 */
export function startPairingWatch(scope: AccountScope, graceMs = PAIRING_WRITE_GRACE_MS): void {
  const userId = scope.userId;
  let remembered: { value: string | null } | null = null;
  let firstLook = true;
  const look = async () => {
    const pcId = await scope.wait(thisPcId());
    if (!pcId) {
      // The program has not said which PC this is yet.
      scope.timeout(() => void look(), 3_000);
      return;
    }
    watch(pcId);
    let askedAt = Date.now();
    // The first look reads the rows the sign-in read for every part (asked
    // when that read was); a recheck reads afresh.
    const answer: Promise<{ data: unknown[] | null; error: unknown; at?: number }> = firstLook
      ? firstDeviceRows(scope).then(({ data, error, at }) => ({ data: (data ?? []).filter((r) => r.device_type === "desktop" && r.device_uuid === pcId), error, at }))
      : Promise.resolve(supabase.from("devices").select("paired_to").eq("user_id", userId).eq("device_type", "desktop").eq("device_uuid", pcId).limit(1));
    firstLook = false;
    const { data, error, at } = await scope.wait(answer);
    if (typeof at === "number") askedAt = at;
    if (error) return;
    const value = ((data?.[0] as { paired_to?: string | null } | undefined)?.paired_to ?? null) || null;
    // The realtime channel may have told of a newer value meanwhile.
    if (remembered?.value) return;
    remembered = { value };
    if (value !== null) return;
    const held = await scope.wait(invoke<HeldPairing[]>("get_paired_devices").then((list) => (Array.isArray(list) ? list[0] : undefined), () => undefined));
    const verdict = firstLookVerdict(held, askedAt, graceMs);
    if (verdict === "drop") await quiet(invoke("unpair_device", { deviceId: "" }));
    else if (verdict === "recheck") scope.timeout(() => void look(), held!.paired_at! * 1000 + graceMs - askedAt);
  };
  let watching = false;
  const watch = (pcId: string) => {
    if (watching) return;
    watching = true;
    scope.channel(
      () =>
        supabase
          .channel("desktop-pairing")
          .on("postgres_changes", { event: "*", schema: "public", table: "devices", filter: `device_uuid=eq.${pcId}` }, (p) => {
            const row = p.new as { device_type?: string; device_uuid?: string; user_id?: string; paired_to?: string | null } | undefined;
            if (!scope.alive || !row || row.device_type !== "desktop" || row.device_uuid !== pcId || row.user_id !== userId) return;
            const next = row.paired_to || null;
            if (remembered && remembered.value && !next) void quiet(invoke("unpair_device", { deviceId: "" }));
            remembered = { value: next };
          })
          .subscribe(),
      (ch) => supabase.removeChannel(ch),
    );
  };
  void look();
}

function startProfileSync(scope: AccountScope): void {
  const userId = scope.userId;
  scope.channel(
    () =>
      supabase
        .channel("profile-sync")
        .on("postgres_changes", { event: "*", schema: "public", table: "profiles", filter: `id=eq.${userId}` }, () => void useAuthStore.getState().fetchProfile(userId))
        .subscribe(),
    (ch) => supabase.removeChannel(ch),
  );
}

/** Every per-user duty for the signed-in account, stopped with its scope. */
export function startUserDuties(scope: AccountScope): void {
  void quiet(scope.wait(invoke("write_helper_config", { userId: scope.userId })));
  void runHelperSetup();
  scope.add(startPresence(scope));
  startAccountCheck(scope);
  startPairingWatch(scope);
  startProfileSync(scope);
  scope.listen("hl:account-deleted", () => void forgetDeletedAccount(true));
}
