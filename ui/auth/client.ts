// The two backend clients. `supabase` keeps the account session in the
// secure store, refreshes it and uses the PKCE flow for links and codes;
// `scratch` keeps nothing and exists only to check a session hand-off token
// without touching the real session.

import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { PAGE } from "../config/page";
import { invoke } from "../shell";
import { codeVerifierKey, endSessionAtBackend, forgetSession, secureStorage, sessionStorageKey } from "./storage";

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
});

export const SESSION_KEY = sessionStorageKey(PAGE.backendUrl);
export const CODE_VERIFIER_KEY = codeVerifierKey(PAGE.backendUrl);

export const supabase: SupabaseClient = createClient(PAGE.backendUrl, PAGE.publishableKey, {
  auth: {
    storage: authStorage,
    storageKey: SESSION_KEY,
    persistSession: true,
    autoRefreshToken: true,
    detectSessionInUrl: false,
    flowType: "pkce",
  },
});

export const scratch: SupabaseClient = createClient(PAGE.backendUrl, PAGE.publishableKey, {
  auth: {
    storageKey: "hl-scratch",
    persistSession: false,
    autoRefreshToken: false,
    detectSessionInUrl: false,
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

/** Forgets this PC's session at once (`forgotten` runs once it is gone); resolves with its access token, for `endForgottenSession`. */
export const forgetSessionHere = (forgotten?: () => void): Promise<string | null> => forgetSession(supabase.auth, authStorage, SESSION_KEY, forgotten);

/** Ends a forgotten session at the backend (this device's only); returns the request's error, if any. */
export const endForgottenSession = (accessToken: string | null): Promise<unknown> =>
  endSessionAtBackend((jwt) => supabase.auth.admin.signOut(jwt, "local"), accessToken);

/** Signs this PC out: forgotten here first, so that it sticks whatever the backend answers; returns the logout request's error, if any. */
export const signOutHere = async (): Promise<unknown> => endForgottenSession(await forgetSessionHere());
