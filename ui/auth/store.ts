// The auth store: the signed-in user every other part of the page reads. The
// page owns the account session; after every session with a user it hands
// the access token to the native side (publish_device_key), and after every
// change it tells the native side whether the PC is signed out.

import type { Session, User } from "@supabase/supabase-js";
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { PAGE } from "../config/page";
import { invoke, listen, openUrl } from "../shell";
import { startAppleSignIn } from "./apple";
import { endForgottenSession, forgetSessionHere, keepingCodeVerifier, scratch, supabase } from "./client";
import { recordPendingEmail } from "./pending";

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

function dropLocal(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    /* ignored */
  }
}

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

// Counts the sessions with a user that this page has held. A sign-out that
// finds a newer one after one of its waits leaves the program and local
// storage to that session.
let sessionEpoch = 0;
// Counts this store's sign-outs: an event the client sent before one of them
// is about the session that sign-out forgot.
let signOuts = 0;

export const useAuthStore = create<AuthState>()(
  persist(
    (set, get) => ({
      user: null,
      session: null,
      profile: null,
      loading: true,
      profileLoading: false,
      initialized: false,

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
          const { data } = await supabase.auth.getSession();
          const session = data.session;
          if (session) {
            set({ user: session.user, session, initialized: true, loading: false });
            void get().fetchProfile(session.user.id);
            void get().publishDeviceKey();
          } else {
            set({ initialized: true, loading: false });
            void call("set_signed_out", { signedOut: true });
            void call("clear_helper_config");
          }

          try {
            listen<{ token?: string; uid?: string }>("hl:session-handoff", (p) => void adoptHandoff(p));
          } catch {
            /* no hand-off without the event */
          }

          supabase.auth.onAuthStateChange((event, s) => {
            const signOutsBefore = signOuts;
            // The client holds its lock while it tells listeners; calls back into
            // it wait for the next turn.
            setTimeout(() => {
              if (event !== "SIGNED_OUT" && signOutsBefore !== signOuts) return;
              if (event === "SIGNED_OUT") {
                // The store's own sign-out has cleared it already and tells the program itself.
                if (!get().session && !get().user) return;
                void call("set_signed_out", { signedOut: true });
                void call("clear_helper_config");
                set({ user: null, session: null, profile: null, loading: false, profileLoading: false });
                dropLocal(PROFILE_CACHE_KEY);
                return;
              }
              void call("set_signed_out", { signedOut: !s });
              if (s?.user && s.user.id !== get().user?.id) sessionEpoch++;
              set({ user: s?.user ?? null, session: s ?? null });
              if (s?.user) {
                void get().fetchProfile(s.user.id);
                void get().publishDeviceKey();
              } else {
                set({ profile: null });
                dropLocal(PROFILE_CACHE_KEY);
              }
            }, 0);
          });
        } catch (e) {
          console.error("Failed to initialize auth:", e);
          set({ initialized: true, loading: false });
        }
      },

      async fetchProfile(userId) {
        if (get().profileLoading) return;
        set({ profileLoading: true });
        try {
          const { data, error } = await supabase
            .from("profiles")
            .select("id, username, full_name, profile_picture, updated_at")
            .eq("id", userId)
            .single();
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
        const user = get().user;
        if (!user) return;
        const { data } = await supabase.auth.getSession();
        const jwt = data.session?.access_token;
        if (!jwt) {
          console.log("🔒 [e2e] publishDeviceKey: no valid session token, skipping");
          return;
        }
        try {
          await invoke("publish_device_key", { jwt, userId: user.id });
        } catch (e) {
          console.error("🔒 [e2e] publish_device_key invoke failed:", e);
        }
      },

      async signIn(email, password) {
        const { data, error } = await supabase.auth.signInWithPassword({ email, password });
        if (error) throw error;
        sessionEpoch++;
        set({ user: data.user, session: data.session });
        // The client's SIGNED_IN event tells the program (set_signed_out,
        // publishDeviceKey); telling it here too signed it in twice.
        if (data.user) void get().fetchProfile(data.user.id);
      },

      async signUp(email, password, metadata) {
        const { data, error } = await supabase.auth.signUp({
          email,
          password,
          options: { data: metadata, emailRedirectTo: `${PAGE.siteUrl}/email-confirmed` },
        });
        if (error) throw error;
        if (data.session) sessionEpoch++;
        set({ user: data.user, session: data.session });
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

      async signOut() {
        const epoch = sessionEpoch;
        signOuts++;
        // Forgotten before anything waits on the program or the network, and
        // the sign-in card shows once it is: a reload or a quit from then on
        // finds no session.
        const accessToken = await forgetSessionHere(() =>
          set({ user: null, session: null, profile: null, loading: false, profileLoading: false }),
        );
        const current = () => epoch === sessionEpoch;
        if (current()) await call("set_signed_out", { signedOut: true });
        if (current()) await call("clear_helper_config");
        if (current()) {
          void call("stop_mirror");
          try {
            localStorage.removeItem(PROFILE_CACHE_KEY);
            removeSignedOutKeys();
          } catch {
            /* ignored */
          }
        }
        // Last, with the token taken along: its answer touches nothing stored here.
        const error = await endForgottenSession(accessToken);
        if (error) console.error("Supabase sign out error:", error);
      },
    }),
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

/** A one-time sign-in token from the paired phone, for the account already signed in here. */
async function adoptHandoff(p: { token?: string; uid?: string } | null): Promise<void> {
  const token = p?.token;
  const uid = p?.uid;
  const current = useAuthStore.getState().user?.id;
  if (!token || !uid || !current || uid !== current) return;
  try {
    const { data, error } = await scratch.auth.verifyOtp({ token_hash: token, type: "email" });
    if (error || !data.session) return;
    if (data.session.user.id !== current || useAuthStore.getState().user?.id !== current) {
      await scratch.auth.signOut({ scope: "local" });
      return;
    }
    await supabase.auth.setSession({ access_token: data.session.access_token, refresh_token: data.session.refresh_token });
  } catch {
    /* a token that does not verify changes nothing */
  }
}
