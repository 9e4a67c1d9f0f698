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

/** Storage that can hold back writes while a run of its own forgets what is stored. */
export interface HeldStorage extends SupportedStorage {
  /** Runs `forget`; writes asked for while it runs wait until it has ended. */
  hold<T>(forget: () => Promise<T>): Promise<T>;
}

export function secureStorage(store: SecureStoreCommands): HeldStorage & { memory: Map<string, string> } {
  const memory = new Map<string, string>();
  let held: Promise<unknown> = Promise.resolve();
  const holdsEnded = async () => {
    for (let h = held; ; h = held) {
      await h;
      if (h === held) return;
    }
  };
  return {
    memory,
    hold(forget) {
      const run = forget();
      const before = held;
      held = Promise.allSettled([before, run]);
      return run;
    },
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
      await holdsEnded();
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

/** The backend client's own local sign-out; with no session stored it sends nothing and only tells its listeners. */
export interface LocalSignOut {
  signOut(options: { scope: "local" }): Promise<{ error: unknown }>;
}

/** The backend's logout for one access token; it touches nothing stored here. */
export type EndSession = (accessToken: string) => Promise<{ error: unknown }>;

function accessTokenOf(stored: string | null): string | null {
  if (stored === null) return null;
  try {
    const token = (JSON.parse(stored) as { access_token?: unknown }).access_token;
    return typeof token === "string" && token !== "" ? token : null;
  } catch {
    return null;
  }
}

/**
 * Forgets this PC's stored session, its user and its code verifier, calls
 * `forgotten`, then lets the client tell its listeners. No request is waited
 * for, so a reload or a quit from the moment `forgotten` runs finds no
 * session. Sessions written meanwhile (a sign-in in that moment) land after
 * it. Resolves with the forgotten session's access token, for the logout
 * request.
 */
export function forgetSession(auth: LocalSignOut, storage: HeldStorage, sessionKey: string, forgotten: () => void = () => undefined): Promise<string | null> {
  return storage.hold(async () => {
    const token = accessTokenOf(await storage.getItem(sessionKey).catch(() => null));
    for (const key of [sessionKey, `${sessionKey}-user`, `${sessionKey}-code-verifier`]) await storage.removeItem(key).catch(() => undefined);
    forgotten();
    await auth.signOut({ scope: "local" }).catch(() => undefined);
    return token;
  });
}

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
