import { beforeEach, describe, expect, it } from "vitest";
import { endSessionAtBackend, secureStorage, sessionStorageKey, type SecureStoreCommands } from "./storage";

function store(fail: { get?: boolean; set?: boolean; forget?: boolean } = {}) {
  const m = new Map<string, string>();
  const calls: string[] = [];
  const s: SecureStoreCommands = {
    get: async (k) => {
      if (fail.get) throw new Error("unreachable");
      return m.get(k) ?? null;
    },
    set: async (k, v) => {
      if (fail.set || v.length > 262_144) throw new Error("bad key or value");
      m.set(k, v);
    },
    remove: async (k) => void (calls.push(`remove ${k}`), m.delete(k)),
    forget: async (keys) => {
      calls.push(`forget ${keys.join(",")}`);
      if (fail.forget) throw new Error("A stored key of the session could not be forgotten: Permission denied.");
      for (const k of keys) m.delete(k);
    },
  };
  return { m, s, calls };
}

describe("the secure-store adapter", () => {
  beforeEach(() => localStorage.clear());

  it("moves a value an older page left in local storage into the secure store", async () => {
    const { m, s } = store();
    localStorage.setItem("sb-x-auth-token", "session");
    const a = secureStorage(s);
    expect(await a.getItem("sb-x-auth-token")).toBe("session");
    expect(m.get("sb-x-auth-token")).toBe("session");
    expect(localStorage.getItem("sb-x-auth-token")).toBeNull();
  });

  it("keeps a value the secure store refuses in memory only, never in local storage", async () => {
    const { s } = store();
    const a = secureStorage(s);
    const big = "x".repeat(262_145);
    await a.setItem("sb-x-auth-token", big);
    expect(localStorage.getItem("sb-x-auth-token")).toBeNull();
    expect(await a.getItem("sb-x-auth-token")).toBe(big);
    await a.removeItem("sb-x-auth-token");
    expect(await a.getItem("sb-x-auth-token")).toBeNull();
  });

  it("leaves an old value in local storage when the secure store cannot take it", async () => {
    const { s } = store({ set: true });
    localStorage.setItem("k", "v");
    expect(await secureStorage(s).getItem("k")).toBe("v");
    expect(localStorage.getItem("k")).toBe("v");
  });

  it("writes through to the secure store and deletes everywhere", async () => {
    const { m, s } = store();
    const a = secureStorage(s);
    await a.setItem("k", "v");
    expect(m.get("k")).toBe("v");
    expect(a.memory.size).toBe(0);
    await a.removeItem("k");
    expect(m.has("k")).toBe(false);
  });

  it.each([
    ["http://127.0.0.1:54321", "sb-127-auth-token"],
    ["https://abcd.supabase.co", "sb-abcd-auth-token"],
  ])("session key of %s", (url, key) => expect(sessionStorageKey(url)).toBe(key));
});

describe("signing out here", () => {
  beforeEach(() => localStorage.clear());
  const key = "sb-x-auth-token";
  const keys = [key, `${key}-user`, `${key}-code-verifier`];

  async function signedIn(fail: { forget?: boolean } = {}) {
    const st = store(fail);
    const a = secureStorage(st.s);
    for (const k of keys) await a.setItem(k, "v");
    st.calls.length = 0;
    return { ...st, a };
  }

  it("forgets every key in one call; a refresh or hand-off writing meanwhile stores nothing until reopened", async () => {
    const { m, a, calls } = await signedIn();
    const forgetting = a.forget(keys);
    const late = a.setItem(key, "refreshed");
    await forgetting;
    await late;
    await a.setItem(key, "later still");
    expect([...m.keys()]).toEqual([]);
    expect(await a.getItem(key)).toBeNull();
    // The client's own removal of a forgotten key asks the program nothing more.
    await a.removeItem(key);
    expect(calls).toEqual([`forget ${keys.join(",")}`]);
    a.reopen();
    await a.setItem(key, "next sign-in");
    expect(m.get(key)).toBe("next sign-in");
  });

  it("a program that could not forget makes the call fail, and the keys stay closed", async () => {
    const { m, a } = await signedIn({ forget: true });
    await expect(a.forget(keys)).rejects.toThrow("could not be forgotten");
    await a.setItem(key, "refreshed");
    expect(m.get(key)).toBe("v");
    expect(await a.getItem(key)).toBeNull();
  });

  const cases: Array<[string, () => Promise<{ error: unknown }>, string | null]> = [
    ["the logout request succeeds", async () => ({ error: null }), null],
    ["the logout request answers an error", async () => ({ error: new Error("Failed to fetch") }), "Failed to fetch"],
    ["the logout request throws", async () => Promise.reject(new Error("network down")), "network down"],
  ];
  it.each(cases)("%s: the token taken along is sent, and its end is reported", async (_name, answer, message) => {
    const sent: string[] = [];
    const error = await endSessionAtBackend((jwt) => (sent.push(jwt), answer()), "old-access");
    expect(sent).toEqual(["old-access"]);
    expect(error === null ? null : (error as Error).message).toBe(message);
  });

  it("sends no logout request without a token", async () => {
    const sent: string[] = [];
    expect(await endSessionAtBackend(async (jwt) => (sent.push(jwt), { error: null }), null)).toBeNull();
    expect(sent).toEqual([]);
  });
});
