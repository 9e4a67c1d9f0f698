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
import { startAppleSignIn } from "./apple";
import { authStorage, endForgottenSession, forgetSessionHere, keepingCodeVerifier, scratch, SESSION_KEY, supabase } from "./client";
import { recordPendingEmail } from "./pending";
import { AccountScope } from "./scope";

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
  publishDeviceKey(): Promise<void>;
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

// The latest sign-out, and the count of those begun: an event of the backend
// client counts only when no sign-out ran or began between its sending and
// its handling.
let signOutRun: Promise<void> | null = null;
let signOuts = 0;
// From the click until the stored session is gone: nothing is adopted meanwhile.
let forgetting = false;
// The last access token handed to the program, per account scope.
const published = new WeakMap<AccountScope, string>();

// A sign-out that a reload, a closed window or a quit cut short is finished
// by the next page before it reads the session. A cookie, because every
// start of the program serves the page on a new port and cookies are shared
// by every port of the host.
const PENDING_COOKIE = "hl_sign_out_pending";
function markSignOutPending(on: boolean): void {
  try {
    document.cookie = `${PENDING_COOKIE}=${on ? "1; max-age=31536000" : "; max-age=0"}; path=/; samesite=strict`;
  } catch {
    /* no cookies: the sign-out still finishes in this page */
  }
}
function signOutPending(): boolean {
  try {
    return document.cookie.split(/;\s*/).includes(`${PENDING_COOKIE}=1`);
  } catch {
    return false;
  }
}

export const UNREACHABLE_SIGN_OUT = "Harborlume isn't answering, so this PC is not signed out yet. It keeps trying and finishes the sign-out as soon as Harborlume answers.";

/** The sentence shown while the program could not forget the session. */
export function signOutProblemText(e: unknown): string {
  if (e instanceof CommandError && e.message) return `This PC is not signed out yet: ${e.message} It keeps trying.`;
  return UNREACHABLE_SIGN_OUT;
}

// The store's own adoption of a session, for the hand-off.
let adoptSession: (s: Session) => void = () => undefined;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export const useAuthStore = create<AuthState>()(
  persist(
    (set, get) => {
      /** Makes `s` the current session: a new account gets a new scope; each new token goes to the program once. */
      const adopt = (s: Session): void => {
        if (forgetting || !s.user) return;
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
        }
        if (published.get(scope) !== s.access_token) {
          published.set(scope, s.access_token);
          void get().publishDeviceKey();
        }
      };

      /** Stops the account, has the program forget the session (retrying until it has), then shows the sign-in card. */
      const runSignOut = async (accessToken: string | null): Promise<void> => {
        const mine = ++signOuts;
        forgetting = true;
        markSignOutPending(true);
        get().scope?.dispose();
        set({ scope: null, signingOut: true });
        for (let wait = 1_000; ; wait = Math.min(wait * 2, 5_000)) {
          try {
            await forgetSessionHere();
            break;
          } catch (e) {
            console.warn("🔒 sign-out: the stored session is not forgotten yet:", e);
            set({ signOutProblem: signOutProblemText(e) });
            await sleep(wait);
          }
        }
        // The client forgets its own copy; it finds nothing stored, so it sends nothing.
        await supabase.auth.signOut({ scope: "local" }).catch(() => undefined);
        authStorage.reopen();
        markSignOutPending(false);
        try {
          localStorage.removeItem(PROFILE_CACHE_KEY);
          removeSignedOutKeys();
        } catch {
          /* ignored */
        }
        forgetting = false;
        set({ user: null, session: null, profile: null, loading: false, initialized: true, profileLoading: false, signingOut: false, signOutProblem: null });
        // A sign-in from the card meanwhile owns the program from then on.
        const current = () => mine === signOuts && !get().scope;
        if (current()) await call("set_signed_out", { signedOut: true });
        if (current()) await call("clear_helper_config");
        if (current()) void call("stop_mirror");
        // Last, with the token taken along: its answer touches nothing stored here.
        const error = await endForgottenSession(accessToken);
        if (error) console.error("Supabase sign out error:", error);
      };

      adoptSession = adopt;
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
          try {
            try {
              const cached = localStorage.getItem(PROFILE_CACHE_KEY);
              if (cached) set({ profile: JSON.parse(cached) });
            } catch {
              /* no cached profile */
            }
            try {
              listen<{ token?: string; uid?: string }>("hl:session-handoff", (p) => void adoptHandoff(p));
            } catch {
              /* no hand-off without the event */
            }
            supabase.auth.onAuthStateChange((event, s) => {
              // Judged when sent: an event sent during a sign-out is about the session it forgets.
              const ticket = forgetting ? -1 : signOuts;
              // The client holds its lock while it tells listeners; calls back into
              // it wait for the next turn.
              setTimeout(() => {
                if (ticket !== signOuts || forgetting) return;
                if (s?.user) adopt(s);
                else if (event === "SIGNED_OUT" && get().scope) void get().signOut();
              }, 0);
            });
            if (signOutPending()) {
              await supabase.auth.initialize().catch(() => undefined);
              await get().signOut();
            }
            const { data } = await supabase.auth.getSession();
            if (data.session?.user) adopt(data.session);
            else if (!get().scope) {
              set({ initialized: true, loading: false });
              void call("set_signed_out", { signedOut: true });
              void call("clear_helper_config");
            }
          } catch (e) {
            console.error("Failed to initialize auth:", e);
            set({ initialized: true, loading: false });
          }
        },

        async fetchProfile(userId) {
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
        },

        async publishDeviceKey() {
          const { user, session, scope } = get();
          const jwt = session?.access_token;
          if (!user || !scope || !jwt) {
            console.log("🔒 [e2e] publishDeviceKey: no valid session token, skipping");
            return;
          }
          try {
            await scope.wait(invoke("publish_device_key", { jwt, userId: user.id }));
          } catch (e) {
            console.error("🔒 [e2e] publish_device_key invoke failed:", e);
          }
        },

        async signIn(email, password) {
          const { data, error } = await supabase.auth.signInWithPassword({ email, password });
          if (error) throw error;
          if (data.session) adopt(data.session);
        },

        async signUp(email, password, metadata) {
          const { data, error } = await supabase.auth.signUp({
            email,
            password,
            options: { data: metadata, emailRedirectTo: `${PAGE.siteUrl}/email-confirmed` },
          });
          if (error) throw error;
          if (data.session) adopt(data.session);
          else set({ user: data.user });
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
          // One at a time while the session is being forgotten; a later
          // sign-in's own sign-out does not wait for an earlier logout request.
          if (!forgetting || !signOutRun) signOutRun = runSignOut(get().session?.access_token ?? null);
          return signOutRun;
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
 * only while its scope lives. A sign-out meanwhile drops it.
 */
async function adoptHandoff(p: { token?: string; uid?: string } | null): Promise<void> {
  const token = p?.token;
  const uid = p?.uid;
  const scope = useAuthStore.getState().scope;
  if (!token || !uid || !scope || uid !== scope.userId) return;
  try {
    const { data, error } = await scope.wait(scratch.auth.verifyOtp({ token_hash: token, type: "email" }));
    if (error || !data.session) return;
    if (data.session.user.id !== scope.userId || !scope.alive) {
      await scratch.auth.signOut({ scope: "local" });
      return;
    }
    await scope.wait(authStorage.setItem(SESSION_KEY, JSON.stringify(data.session)));
    adoptSession(data.session);
  } catch {
    /* a token that does not verify changes nothing */
  }
}
