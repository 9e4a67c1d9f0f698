// The backend client's storage: the native secure store, reached through the
// secure_get, secure_set and secure_remove commands. Local storage is only
// the way in for values an older page left there. When the secure store
// cannot take a value, it is kept in this page's memory for this run: the
// session and the PKCE code verifier are secrets, and local storage would
// keep them in the clear.

export interface SecureStoreCommands {
  get(key: string): Promise<string | null>;
  set(key: string, value: string): Promise<void>;
  remove(key: string): Promise<void>;
}

export interface SupportedStorage {
  getItem(key: string): Promise<string | null>;
  setItem(key: string, value: string): Promise<void>;
  removeItem(key: string): Promise<void>;
}

function local(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function secureStorage(store: SecureStoreCommands): SupportedStorage & { memory: Map<string, string> } {
  const memory = new Map<string, string>();
  return {
    memory,
    async getItem(key) {
      if (memory.has(key)) return memory.get(key)!;
      try {
        const v = await store.get(key);
        if (typeof v === "string") return v;
      } catch {
        /* the secure store is not reachable: look further */
      }
      const ls = local();
      let legacy: string | null = null;
      try {
        legacy = ls?.getItem(key) ?? null;
      } catch {
        legacy = null;
      }
      if (legacy === null) return null;
      // A value an older page kept in local storage moves into the secure store.
      try {
        await store.set(key, legacy);
        ls?.removeItem(key);
      } catch {
        /* it stays where it is */
      }
      return legacy;
    },
    async setItem(key, value) {
      try {
        await store.set(key, value);
        memory.delete(key);
      } catch {
        memory.set(key, value);
      }
      try {
        local()?.removeItem(key);
      } catch {
        /* nothing to clean */
      }
    },
    async removeItem(key) {
      memory.delete(key);
      try {
        await store.remove(key);
      } catch {
        /* already gone or unreachable */
      }
      try {
        local()?.removeItem(key);
      } catch {
        /* nothing to clean */
      }
    },
  };
}

/** "sb-" + the first label of the backend host + "-auth-token". */
export function sessionStorageKey(backendUrl: string): string {
  let host = "";
  try {
    host = new URL(backendUrl).hostname;
  } catch {
    host = "";
  }
  return `sb-${host.split(".")[0]}-auth-token`;
}

export const codeVerifierKey = (backendUrl: string) => `${sessionStorageKey(backendUrl)}-code-verifier`;

export interface LocalSignOut {
  signOut(options: { scope: "local" }): Promise<{ error: unknown }>;
}

/**
 * Signs the client out and forgets its stored session, code verifier and user
 * whatever the logout request answered: the client keeps them when that
 * request fails, and a backend out of reach must not leave the PC signed in
 * at the next start. Returns the request's error, if any.
 */
export async function signOutLocally(auth: LocalSignOut, storage: SupportedStorage, sessionKey: string): Promise<unknown> {
  const verifierKey = `${sessionKey}-code-verifier`;
  const verifier = await storage.getItem(verifierKey).catch(() => null);
  const { error } = await auth.signOut({ scope: "local" }).catch((e: unknown) => ({ error: e }));
  if (!error) return null;
  for (const key of [sessionKey, `${sessionKey}-user`]) await storage.removeItem(key).catch(() => undefined);
  // A link asked for while the request was out wrote a new verifier: that one stays.
  if (verifier !== null && (await storage.getItem(verifierKey).catch(() => null)) === verifier) {
    await storage.removeItem(verifierKey).catch(() => undefined);
  }
  return error;
}
