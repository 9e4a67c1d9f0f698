// The two backend clients. `supabase` keeps the account session in the
// secure store, refreshes it and uses the PKCE flow for links and codes;
// `scratch` keeps nothing and exists only to check a session hand-off token
// without touching the real session.

import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { PAGE } from "../config/page";
import { invoke } from "../shell";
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

/** Forgets every stored key of this PC's session in one program call; rejects when the program could not. */
export const forgetSessionHere = (): Promise<void> => authStorage.forget(SESSION_KEYS);

/** Ends a forgotten session at the backend (this device's only); returns the request's error, if any. */
export const endForgottenSession = (accessToken: string | null): Promise<unknown> =>
  endSessionAtBackend((jwt) => supabase.auth.admin.signOut(jwt, "local"), accessToken);
