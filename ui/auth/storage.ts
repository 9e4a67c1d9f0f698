// The backend client's storage: the native secure store, reached through the
// secure_get, secure_set, secure_remove and forget_session commands. Local storage is only
// the way in for values an older page left there. When the secure store
// cannot take a value, it is kept in this page's memory for this run: the
// session and the PKCE code verifier are secrets, and local storage would
// keep them in the clear.

export interface SecureStoreCommands {
  get(key: string): Promise<string | null>;
  set(key: string, value: string): Promise<void>;
  remove(key: string): Promise<void>;
  /** Forgets every key in one call; resolves only once they are gone, rejects when one stays. */
  forget(keys: string[]): Promise<void>;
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

/** Storage that can forget a set of keys for good and keep them closed meanwhile. */
export interface ForgettingStorage extends SupportedStorage {
  /**
   * Closes the keys to writes (a token refresh or a late hand-off then
   * stores nothing), and forgets them in the secure store. Rejects, keys
   * still closed, when the program could not forget them.
   */
  forget(keys: string[]): Promise<void>;
  /** Opens the keys to writes again (once the page is signed out). */
  reopen(): void;
  memory: Map<string, string>;
}

export function secureStorage(store: SecureStoreCommands): ForgettingStorage {
  const memory = new Map<string, string>();
  const closed = new Set<string>();
  const dropLocal = (key: string) => {
    try {
      local()?.removeItem(key);
    } catch {
      /* nothing to clean */
    }
  };
  return {
    memory,
    async forget(keys) {
      for (const k of keys) closed.add(k);
      await store.forget(keys);
      for (const k of keys) {
        memory.delete(k);
        dropLocal(k);
      }
    },
    reopen() {
      closed.clear();
    },
    async getItem(key) {
      if (closed.has(key)) return null;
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
      if (closed.has(key)) return;
      try {
        await store.set(key, value);
        memory.delete(key);
      } catch {
        memory.set(key, value);
      }
      dropLocal(key);
    },
    async removeItem(key) {
      memory.delete(key);
      dropLocal(key);
      // A closed key is forgotten already.
      if (closed.has(key)) return;
      try {
        await store.remove(key);
      } catch {
        /* already gone or unreachable */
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

/** The backend's logout for one access token; it touches nothing stored here. */
export type EndSession = (accessToken: string) => Promise<{ error: unknown }>;

/**
 * Asks the backend to end a session already forgotten here. However late
 * its answer comes, it changes nothing stored, so a newer session stays.
 * Returns the request's error, if any.
 */
export async function endSessionAtBackend(end: EndSession, accessToken: string | null): Promise<unknown> {
  if (accessToken === null) return null;
  const { error } = await end(accessToken).catch((e: unknown) => ({ error: e }));
  return error ?? null;
}
