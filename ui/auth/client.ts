// The two backend clients. `supabase` keeps the account session in the
// secure store, refreshes it and uses the PKCE flow for links and codes;
// `scratch` keeps nothing and exists only to check a token (a session
// hand-off, the current password) without touching the real session.
// Every answer of either client that can bring a session belongs to the
// sign-in generation it was asked in (./generation): Sign Out ends it, a later
// answer is dropped, and the session it brought is owed its logout
// (./logoutOutbox), which is sent until the backend confirms it.

import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { PAGE } from "../config/page";
import { invoke } from "../shell";
import { SignInGate } from "./generation";
import { LOGOUTS_OWED_KEY, LogoutOutbox } from "./logoutOutbox";
import { codeVerifierKey, endSessionAtBackend, secureStorage, sessionStorageKey } from "./storage";

export const authStorage = secureStorage({
  get: async (key) => {
    const v = await invoke<unknown>("secure_get", { key });
    return typeof v === "string" ? v : null;
  },
  set: async (key, value) => {
    await invoke("secure_set", { key, value });
  },
  remove: async (key) => {
    await invoke("secure_remove", { key });
  },
  forget: async (keys) => {
    await invoke("forget_session", { keys });
  },
});

export const SESSION_KEY = sessionStorageKey(PAGE.backendUrl);
export const CODE_VERIFIER_KEY = codeVerifierKey(PAGE.backendUrl);
/** Every key the backend client stores of a session. */
export const SESSION_KEYS = [SESSION_KEY, `${SESSION_KEY}-user`, CODE_VERIFIER_KEY];

/** The gate of every request that can bring a session; the auth store ends its generation at Sign Out. */
export const signInGate: SignInGate = new SignInGate((jwt) => void endLater(jwt));
export const signInGeneration = signInGate.generation;

export const scratch: SupabaseClient = createClient(PAGE.backendUrl, PAGE.publishableKey, {
  global: { fetch: signInGate.fetch() },
  auth: {
    storageKey: "hl-scratch",
    persistSession: false,
    autoRefreshToken: false,
    detectSessionInUrl: false,
  },
});

/** Sends the logout of one session by its access token, on the scratch client: nothing stored here changes. */
export const endSessionByToken = (accessToken: string | null): Promise<unknown> =>
  endSessionAtBackend((jwt) => scratch.auth.admin.signOut(jwt, "local"), accessToken);

/** The logouts owed, kept in the program's secure store. */
export const logoutsOwed = new LogoutOutbox(
  {
    read: async () => {
      const v = await invoke<unknown>("secure_get", { key: LOGOUTS_OWED_KEY });
      return typeof v === "string" ? v : null;
    },
    write: async (value) => {
      await invoke("secure_set", { key: LOGOUTS_OWED_KEY, value });
    },
  },
  async (accessToken) => {
    const error = await endSessionByToken(accessToken);
    if (error) console.error("Supabase sign out error:", error);
    return error;
  },
);

/** A session nobody here holds: it is owed its logout, and the logout is sent. */
export async function endLater(accessToken: string): Promise<void> {
  await logoutsOwed.add(accessToken).catch(() => undefined);
  await logoutsOwed.flush();
}

export const supabase: SupabaseClient = createClient(PAGE.backendUrl, PAGE.publishableKey, {
  global: { fetch: signInGate.fetch() },
  auth: {
    storage: authStorage,
    storageKey: SESSION_KEY,
    persistSession: true,
    autoRefreshToken: true,
    detectSessionInUrl: false,
    flowType: "pkce",
  },
});

/**
 * Runs a request that makes the client write a new PKCE code verifier; when
 * the request fails, the verifier of the earlier request is put back, so a
 * link asked for before still works.
 */
export async function keepingCodeVerifier<T extends { error: unknown }>(request: () => Promise<T>): Promise<T> {
  const before = await authStorage.getItem(CODE_VERIFIER_KEY);
  const result = await request().catch((e: unknown) => ({ error: e }) as T);
  if (result.error) {
    if (before === null) await authStorage.removeItem(CODE_VERIFIER_KEY);
    else await authStorage.setItem(CODE_VERIFIER_KEY, before);
  }
  return result;
}

/** Forgets every stored key of this PC's session in one program call; rejects when the program could not. */
export const forgetSessionHere = (): Promise<void> => authStorage.forget(SESSION_KEYS);

/**
 * Checks a password of the signed-in account on the scratch client: the
 * account's own session is untouched, and the session the check opened is
 * ended at once. Returns the sign-in's error, if any.
 */
export async function checkPassword(email: string, password: string): Promise<unknown> {
  const { data, error } = await scratch.auth.signInWithPassword({ email, password });
  if (data.session) await endLater(data.session.access_token);
  return error;
}
