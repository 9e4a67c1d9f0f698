// The auth store: the signed-in user every other part of the page reads, and
// the scope of that account (the one notion of which session is current).
// The page owns the account session; for every new access token it hands the
// token to the native side (publish_device_key), and after every change it
// tells the native side whether the PC is signed out. Sign-out is the
// program's: it forgets the stored session, and only its answer shows the
// sign-in card.

import type { Session, User } from "@supabase/supabase-js";
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { PAGE } from "../config/page";
import { CommandError, invoke, listen, openUrl } from "../shell";
import { forgetPendingApple, startAppleSignIn } from "./apple";
import { authStorage, endLater, forgetSessionHere, keepingCodeVerifier, logoutsOwed, scratch, SESSION_KEY, signInGeneration, supabase } from "./client";
import { LateAnswerError, type Ticket } from "./generation";
import { recordPendingEmail } from "./pending";
import { AccountScope } from "./scope";
import { useProgramState } from "../shell/programWatch";
import { clearSignOutMark, markApplies, readSignOutMark, sessionIdClaim, sessionTag, setSignOutMark } from "./signOutMark";

export interface Profile {
  id: string;
  username: string | null;
  full_name: string | null;
  profile_picture: string | null;
  updated_at: string | null;
}

export const PROFILE_CACHE_KEY = "harborlume-profile-cache";

interface AuthState {
  user: User | null;
  session: Session | null;
  profile: Profile | null;
  loading: boolean;
  profileLoading: boolean;
  initialized: boolean;
  /** Everything running for the signed-in account; null while signed out. */
  scope: AccountScope | null;
  /** A sign-out is running: the account is stopped, the stored session not yet known to be gone. */
  signingOut: boolean;
  /** Why the sign-out has not finished yet (the program did not answer, or could not forget). */
  signOutProblem: string | null;
  initialize(): Promise<void>;
  fetchProfile(userId: string): Promise<void>;
  /** Hands the session's token to the program once; a failed hand-over is tried again after `retryMs`. */
  publishDeviceKey(retryMs?: number): Promise<void>;
  signIn(email: string, password: string): Promise<void>;
  signUp(email: string, password: string, metadata: Record<string, string>): Promise<void>;
  signInWithApple(): Promise<void>;
  sendMagicLink(email: string): Promise<void>;
  signOut(): Promise<void>;
}

const quiet = (p: Promise<unknown>) => p.catch(() => undefined);
const call = (cmd: string, args: Record<string, unknown> = {}) => {
  try {
    return quiet(invoke(cmd, args));
  } catch {
    return Promise.resolve(undefined);
  }
};

/** Signing out forgets every key of the program and of the backend client in local storage. */
export function removeSignedOutKeys(storage: Storage = localStorage): void {
  const doomed: string[] = [];
  for (let i = 0; i < storage.length; i++) {
    const k = storage.key(i);
    if (k && (k.includes("supabase") || k.includes("sb-") || k.includes("harborlume"))) doomed.push(k);
  }
  for (const k of doomed) storage.removeItem(k);
}

let initialized = false;

// The rule of this page for every answer about a session: a request takes the
// sign-in generation when it starts (signInGeneration.take()), and a session
// it brings is adopted only while that generation lasts. A Sign Out ends the
// generation as its first step; both backend clients drop the answers of
// requests begun before it (./generation), and every other way in (a link,
// the hand-off, the client's events, the program's own sign-in) checks the
// same generation. Nothing is adopted before the mark of a Sign Out cut short
// has been read at start.

// The latest sign-out.
let signOutRun: Promise<void> | null = null;
// From the click until the stored session is gone: nothing is adopted meanwhile.
let forgetting = false;
// Until the start has read (and finished) a sign-out a restart cut short, nothing is adopted either.
let markRead = false;
// The last access token handed to the program, per account scope, and the one being handed over.
const published = new WeakMap<AccountScope, string>();
const publishing = new WeakMap<AccountScope, string>();
const PUBLISH_RETRY_FIRST_MS = 5_000;
const PUBLISH_RETRY_MAX_MS = 60_000;

/** The access token of the session stored in the program, read before a sign-out forgets it. */
async function storedAccessToken(): Promise<string | null> {
  try {
    const v = await authStorage.getItem(SESSION_KEY);
    const t = v ? (JSON.parse(v) as { access_token?: unknown }).access_token : null;
    return typeof t === "string" && t ? t : null;
  } catch {
    return null;
  }
}

export const UNREACHABLE_SIGN_OUT = "Harborlume isn't answering, so this PC is not signed out yet. It keeps trying and finishes the sign-out as soon as Harborlume answers.";

/** The sentence shown while the program could not forget the session. */
export function signOutProblemText(e: unknown): string {
  if (e instanceof CommandError && e.message) return `This PC is not signed out yet: ${e.message} It keeps trying.`;
  return UNREACHABLE_SIGN_OUT;
}

// The store's own adoption of a session (taken in generation `g`), for the hand-off; false when refused.
let adoptSession: (s: Session, g: number) => boolean = () => false;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/**
 * While the window's program has quit or restarted, nothing this window sends
 * reaches anybody (a restarted program serves a new address): a sign-out
 * waits here instead of retrying, and sets its mark no more once it set it,
 * so a newer start's windows are left alone.
 */
function whileProgramGone(): Promise<void> {
  if (useProgramState.getState().state !== "gone") return Promise.resolve();
  return new Promise((resolve) => {
    const stop = useProgramState.subscribe((s) => {
      if (s.state === "gone") return;
      stop();
      resolve();
    });
  });
}

/** Whether two access tokens belong to different sessions (both naming theirs). */
function otherSession(a: string | null | undefined, b: string | null | undefined): boolean {
  const x = sessionIdClaim(a);
  const y = sessionIdClaim(b);
  return x !== null && y !== null && x !== y;
}

// The store's state as the steps below read and change it.
interface AuthStore {
  set: (partial: Partial<AuthState>) => void;
  get: () => AuthState;
}

/**
 * Makes `s`, asked for in generation `g`, the current session: a new
 * account gets a new scope; each new token goes to the program once.
 * A session asked for before the last Sign Out is never adopted. Returns
 * whether it was; a session it replaces is never used again, so it is
 * ended at the backend.
 */
function adopt({ set, get }: AuthStore, s: Session, g: number): boolean {
  if (!markRead || forgetting || signInGeneration.ended(g) || !s.user) return false;
  const replaced = get().session?.access_token;
  let scope = get().scope;
  if (scope && scope.userId !== s.user.id) {
    scope.dispose();
    scope = null;
  }
  const fresh = !scope;
  if (!scope) scope = new AccountScope(s.user.id);
  // A profile load of an earlier account never ends (its scope is gone): the new account loads afresh.
  set({ scope, user: s.user, session: s, loading: false, initialized: true, ...(fresh ? { profileLoading: false } : {}), ...(fresh && get().profile?.id !== s.user.id ? { profile: null } : {}) });
  if (fresh) {
    void call("set_signed_out", { signedOut: false });
    void get().fetchProfile(s.user.id);
    // The backend answers again: the logouts it still owes go now.
    void logoutsOwed.flush();
  }
  void get().publishDeviceKey();
  if (replaced && otherSession(replaced, s.access_token)) void endLater(replaced);
  return true;
}

/** Stops the account, has the program forget the session (retrying until it has), then shows the sign-in card. */
async function runSignOut({ set, get }: AuthStore, accessToken: string | null): Promise<void> {
  signInGeneration.end();
  const mine = signInGeneration.take();
  // An Apple sign-in begun before the click belongs to the generation it ended.
  forgetPendingApple();
  forgetting = true;
  get().scope?.dispose();
  set({ scope: null, signingOut: true });
  const session = await sessionTag(accessToken);
  for (let wait = 1_000; ; wait = Math.min(wait * 2, 5_000)) {
    try {
      await setSignOutMark({ token: null, forgotten: false, session });
      // Owed before anything is forgotten: the logout outlives a crash from here on.
      await logoutsOwed.add(accessToken);
      // A session stored beside it (one a late step stored, never adopted) is nobody's either.
      const stored = await storedAccessToken();
      if (stored && stored !== accessToken) await logoutsOwed.add(stored);
      await forgetSessionHere();
      break;
    } catch (e) {
      console.warn("🔒 sign-out: the stored session is not forgotten yet:", e);
      set({ signOutProblem: signOutProblemText(e) });
      await sleep(wait);
      // The first try always sets the mark (the next start reads it); a program gone is not tried again.
      await whileProgramGone();
    }
  }
  // Only the logout is left, and the outbox keeps it: a start after a crash sends just that.
  await clearSignOutMark();
  // The client forgets its own copy; it finds nothing stored, so it sends nothing.
  await supabase.auth.signOut({ scope: "local" }).catch(() => undefined);
  authStorage.reopen();
  try {
    localStorage.removeItem(PROFILE_CACHE_KEY);
    removeSignedOutKeys();
  } catch {
    /* ignored */
  }
  forgetting = false;
  set({ user: null, session: null, profile: null, loading: false, initialized: true, profileLoading: false, signingOut: false, signOutProblem: null });
  // A sign-in from the card meanwhile owns the program from then on.
  const current = () => !signInGeneration.ended(mine) && !get().scope;
  if (current()) await call("set_signed_out", { signedOut: true });
  if (current()) await call("clear_helper_config");
  if (current()) void call("stop_mirror");
  // Last: the logouts owed (this one and any the backend did not answer
  // before), each kept until the backend answers it; they touch nothing stored here.
  void logoutsOwed.flush();
}

/** One sign-out at a time while the session is being forgotten; a later sign-in's own does not wait for an earlier logout. */
function signOutWith(store: AuthStore, accessToken: string | null): Promise<void> {
  if (!forgetting || !signOutRun) signOutRun = runSignOut(store, accessToken);
  return signOutRun;
}

/** The ways a session arrives from outside the page: the hand-off, the program's own sign-in, the client's events. */
function listenForSessions(store: AuthStore): void {
  const { get } = store;
  try {
    listen<{ token?: string; uid?: string }>("hl:session-handoff", (p) => void adoptHandoff(p));
  } catch {
    /* no hand-off without the event */
  }
  try {
    // The program was signed in from outside the page (`bridge signin` stores the session first).
    listen("hl:signed-in", () => void takeProgramSignIn());
  } catch {
    /* no such event without the program */
  }
  supabase.auth.onAuthStateChange((event, s) => {
    // Judged when sent: an event sent during a sign-out is about the
    // session it forgets, and one sent before the start has read the
    // sign-out mark may be about such a session too.
    const g = forgetting || !markRead ? -1 : signInGeneration.take();
    // A sign-in the client finished while a Sign Out runs (a link's code
    // exchanged just before the click) is nobody's: it ends at the backend.
    const nobodys = markRead && forgetting && event === "SIGNED_IN" ? s?.access_token : undefined;
    // The client holds its lock while it tells listeners; calls back into
    // it wait for the next turn.
    setTimeout(() => {
      if (signInGeneration.ended(g) || forgetting || !markRead) {
        if (nobodys) void endLater(nobodys);
        return;
      }
      if (s?.user) adopt(store, s, g);
      else if (event === "SIGNED_OUT" && get().scope) void get().signOut();
    }, 0);
  });
}

/**
 * A sign-out that a crash, a kill or a closed window cut short is
 * finished before any session is adopted: the stored session's
 * logout is owed (its token read before it is forgotten), then it
 * is forgotten. The logouts owed are sent at every start.
 */
async function finishCutShortSignOut(store: AuthStore): Promise<void> {
  const mark = await readSignOutMark();
  // A mark of an older page carries its logout: it joins the outbox.
  if (mark?.token) await logoutsOwed.add(mark.token).catch(() => undefined);
  if (mark && !mark.forgotten) {
    // The client brings the stored session back as it starts; none
    // of what it tells meanwhile is adopted before this sign-out
    // has forgotten it (however long the program takes to answer).
    forgetting = true;
    await supabase.auth.initialize().catch(() => undefined);
    const stored = await storedAccessToken();
    if (markApplies(mark, await sessionTag(stored))) return void (await signOutWith(store, stored));
    // The mark of another session (a window of an earlier start set it): this one stays.
    forgetting = false;
    await clearSignOutMark();
  } else if (mark) {
    await clearSignOutMark();
  }
}

/** The page's start: the cached profile, the listeners, a sign-out cut short, then the stored session or none. */
async function startAuth(store: AuthStore): Promise<void> {
  const { set, get } = store;
  try {
    try {
      const cached = localStorage.getItem(PROFILE_CACHE_KEY);
      if (cached) set({ profile: JSON.parse(cached) });
    } catch {
      /* no cached profile */
    }
    listenForSessions(store);
    await finishCutShortSignOut(store);
    markRead = true;
    void logoutsOwed.flush();
    const g = signInGeneration.take();
    const { data } = await supabase.auth.getSession();
    if (data.session?.user) adopt(store, data.session, g);
    else if (!get().scope) {
      set({ initialized: true, loading: false });
      // A sign-in from outside the page (`bridge signin`) may have stored
      // its session since the read above, and been told before the page
      // listened: the program keeps it (a session stored under this key),
      // and a second look here takes it.
      await call("set_signed_out", { signedOut: true, unlessStored: [SESSION_KEY] });
      if (await takeProgramSignIn()) return;
      void call("clear_helper_config");
    }
  } catch (e) {
    console.error("Failed to initialize auth:", e);
    markRead = true;
    set({ initialized: true, loading: false });
  }
}

/** Loads the signed-in account's profile (once at a time), and keeps it for the next start. */
async function loadProfile({ set, get }: AuthStore, userId: string): Promise<void> {
  const scope = get().scope;
  if (!scope || scope.userId !== userId || get().profileLoading) return;
  set({ profileLoading: true });
  try {
    const { data, error } = await scope.wait(supabase.from("profiles").select("id, username, full_name, profile_picture, updated_at").eq("id", userId).single());
    if (error) {
      console.error("Profile fetch error:", error);
      return;
    }
    if (data) {
      set({ profile: data as Profile });
      try {
        localStorage.setItem(PROFILE_CACHE_KEY, JSON.stringify(data));
      } catch {
        /* ignored */
      }
      if (data.profile_picture) new Image().src = data.profile_picture;
    }
  } catch (e) {
    console.error("Profile fetch failed:", e);
  } finally {
    set({ profileLoading: false });
  }
}

/** Hands the session's token to the program once; a failed hand-over is tried again after `retryMs`. */
async function publishToken({ get }: AuthStore, retryMs: number): Promise<void> {
  const { user, session, scope } = get();
  const jwt = session?.access_token;
  if (!user || !scope || !jwt) {
    console.log("🔒 [e2e] publishDeviceKey: no valid session token, skipping");
    return;
  }
  // Each token goes to the program once: it counts as handed over only once the program took it.
  if (published.get(scope) === jwt || publishing.get(scope) === jwt) return;
  publishing.set(scope, jwt);
  try {
    await scope.wait(invoke("publish_device_key", { jwt, userId: user.id }));
    published.set(scope, jwt);
  } catch (e) {
    console.error("🔒 [e2e] publish_device_key invoke failed:", e);
    // Tried again while this token is the session's, not only with the next one.
    scope.timeout(() => {
      if (get().session?.access_token === jwt) void get().publishDeviceKey(Math.min(retryMs * 2, PUBLISH_RETRY_MAX_MS));
    }, retryMs);
  } finally {
    if (publishing.get(scope) === jwt) publishing.delete(scope);
  }
}

export const useAuthStore = create<AuthState>()(
  persist(
    (set, get) => {
      const store: AuthStore = { set, get };
      adoptSession = (s, g) => adopt(store, s, g);
      return {
        user: null,
        session: null,
        profile: null,
        loading: true,
        profileLoading: false,
        initialized: false,
        scope: null,
        signingOut: false,
        signOutProblem: null,

        async initialize() {
          if (initialized) return;
          initialized = true;
          await startAuth(store);
        },

        fetchProfile(userId) {
          return loadProfile(store, userId);
        },

        publishDeviceKey(retryMs = PUBLISH_RETRY_FIRST_MS) {
          return publishToken(store, retryMs);
        },

        async signIn(email, password) {
          const g = signInGeneration.take();
          const { data, error } = await supabase.auth.signInWithPassword({ email, password });
          if (error) throw error;
          if (data.session) adopt(store, data.session, g);
        },

        async signUp(email, password, metadata) {
          const g = signInGeneration.take();
          const { data, error } = await supabase.auth.signUp({
            email,
            password,
            options: { data: metadata, emailRedirectTo: `${PAGE.siteUrl}/email-confirmed` },
          });
          if (error) throw error;
          if (data.session) adopt(store, data.session, g);
          else if (!signInGeneration.ended(g)) set({ user: data.user });
        },

        async signInWithApple() {
          await openUrl(await startAppleSignIn());
        },

        async sendMagicLink(email) {
          const { error } = await keepingCodeVerifier(() =>
            supabase.auth.signInWithOtp({ email, options: { shouldCreateUser: false, emailRedirectTo: "harborlume://magic-link" } }),
          );
          if (error) {
            const code = (error as { code?: string }).code;
            if (code === "otp_disabled" || code === "over_email_send_rate_limit") return;
            throw error;
          }
          recordPendingEmail(email);
        },

        signOut() {
          return signOutWith(store, get().session?.access_token ?? null);
        },
      };
    },
    {
      name: "harborlume-auth",
      version: 1,
      storage: createJSONStorage(() => localStorage),
      // Nothing of the session lives in local storage.
      partialize: () => ({}),
      migrate: () => ({}) as AuthState,
    },
  ),
);

/**
 * A one-time sign-in token from the paired phone, for the account signed in
 * here: checked on the scratch client, then stored as this account's session
 * only while its generation and scope last. A session it brings after a
 * Sign Out (or for another account) is ended at the backend, not kept.
 */
async function adoptHandoff(p: { token?: string; uid?: string } | null): Promise<void> {
  const token = p?.token;
  const uid = p?.uid;
  const scope = useAuthStore.getState().scope;
  if (!token || !uid || !scope || uid !== scope.userId) return;
  const g = signInGeneration.take();
  const stale = () => signInGeneration.ended(g) || !scope.alive;
  try {
    const { data, error } = await scratch.auth.verifyOtp({ token_hash: token, type: "email" });
    if (error || !data.session) return;
    if (data.session.user.id === scope.userId && !stale()) {
      const value = JSON.stringify(data.session);
      await authStorage.setItem(SESSION_KEY, value);
      if (!stale() && adoptSession(data.session, g)) return;
      await forgetIfStored(value);
    }
    // Dropped: nobody here holds this session, so it ends at the backend too.
    await endLater(data.session.access_token);
  } catch {
    /* a token that does not verify changes nothing */
  }
}

/**
 * The program was signed in from outside the page (`bridge signin`), which
 * stored the account's session in the program first: a page signed out takes
 * that session as its own instead of undoing the program's sign-in.
 */
async function takeProgramSignIn(): Promise<boolean> {
  if (!markRead || forgetting || useAuthStore.getState().scope) return false;
  const g = signInGeneration.take();
  const { data } = await supabase.auth.getSession().catch(() => ({ data: { session: null } }));
  return data.session?.user ? adoptSession(data.session, g) : false;
}

/** Removes the stored session when it is still `value` (a newer one stays). */
async function forgetIfStored(value: string): Promise<void> {
  if ((await authStorage.getItem(SESSION_KEY).catch(() => null)) === value) await authStorage.removeItem(SESSION_KEY).catch(() => undefined);
}

/**
 * A session whose account the backend confirmed on the scratch client (a
 * link's tokens): stored as this PC's session and adopted only while the
 * generation `ticket` began in lasts, without a second check on the
 * account's client, whose requests take the generation they are sent in
 * rather than the one the link arrived in. Answers an error when a Sign Out
 * came first (the caller then ends the session at the backend).
 */
export async function takeCheckedSession(session: Session, ticket: Ticket): Promise<{ error: unknown }> {
  if (!ticket.live) return { error: new LateAnswerError() };
  const value = JSON.stringify(session);
  await authStorage.setItem(SESSION_KEY, value);
  if (ticket.live && adoptSession(session, ticket.generation)) return { error: null };
  // A Sign Out began while it was stored (or runs now): what it stored goes too, unless a newer session took its place.
  await forgetIfStored(value);
  return { error: new LateAnswerError() };
}
