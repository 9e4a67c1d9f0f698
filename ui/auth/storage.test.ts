import { beforeEach, describe, expect, it } from "vitest";
import { secureStorage, sessionStorageKey, signOutLocally, type SecureStoreCommands } from "./storage";

function store(fail: { get?: boolean; set?: boolean } = {}) {
  const m = new Map<string, string>();
  const s: SecureStoreCommands = {
    get: async (k) => {
      if (fail.get) throw new Error("unreachable");
      return m.get(k) ?? null;
    },
    set: async (k, v) => {
      if (fail.set || v.length > 262_144) throw new Error("bad key or value");
      m.set(k, v);
    },
    remove: async (k) => void m.delete(k),
  };
  return { m, s };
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

  type Answer = (a: ReturnType<typeof secureStorage>) => Promise<{ error: unknown }>;
  // The client removes the keys itself only when its request succeeded.
  const ok: Answer = async (a) => {
    for (const k of [key, `${key}-code-verifier`, `${key}-user`]) await a.removeItem(k);
    return { error: null };
  };
  const cases: Array<[string, Answer, string | null, string[]]> = [
    ["the logout request succeeds", ok, null, []],
    ["the logout request answers an error", async () => ({ error: new Error("Failed to fetch") }), "Failed to fetch", []],
    ["the logout request throws", async () => Promise.reject(new Error("network down")), "network down", []],
    [
      "a link asked for meanwhile keeps its verifier",
      async (a) => {
        await a.setItem(`${key}-code-verifier`, "newer");
        return { error: new Error("Failed to fetch") };
      },
      "Failed to fetch",
      [`${key}-code-verifier`],
    ],
  ];
  it.each(cases)("%s: the stored session goes", async (_name, answer, message, left) => {
    const { m, s } = store();
    const a = secureStorage(s);
    for (const k of [key, `${key}-code-verifier`, `${key}-user`]) await a.setItem(k, "v");
    const error = await signOutLocally({ signOut: () => answer(a) }, a, key);
    expect(error === null ? null : (error as Error).message).toBe(message);
    expect([...m.keys()]).toEqual(left);
    expect(await a.getItem(key)).toBeNull();
  });
});
