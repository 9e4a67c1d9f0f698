import { beforeEach, describe, expect, it } from "vitest";
import { endSessionAtBackend, forgetSession, secureStorage, sessionStorageKey, type SecureStoreCommands } from "./storage";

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
  const stored = JSON.stringify({ access_token: "old-access", refresh_token: "old-refresh" });

  async function signedIn() {
    const { m, s } = store();
    const a = secureStorage(s);
    await a.setItem(key, stored);
    for (const k of [`${key}-code-verifier`, `${key}-user`]) await a.setItem(k, "v");
    return { m, a };
  }

  it("forgets the session, its user and verifier before the client's own sign-out, which finds nothing to send", async () => {
    const { m, a } = await signedIn();
    const seen: string[][] = [];
    const token = await forgetSession({ signOut: async () => (seen.push([...m.keys()]), { error: null }) }, a, key, () => seen.push(["forgotten", ...m.keys()]));
    expect(token).toBe("old-access");
    expect(seen).toEqual([["forgotten"], []]);
    expect([...m.keys()]).toEqual([]);
  });

  it("a session written while it forgets (a sign-in in that moment) lands after it and stays", async () => {
    const { m, a } = await signedIn();
    let release = () => undefined as void;
    const clientDone = new Promise<void>((r) => (release = r));
    const forgetting = forgetSession({ signOut: async () => (await clientDone, { error: null }) }, a, key);
    await new Promise((r) => setTimeout(r, 0));
    const written = a.setItem(key, "newer");
    await new Promise((r) => setTimeout(r, 0));
    expect(m.has(key)).toBe(false);
    release();
    await forgetting;
    await written;
    expect(m.get(key)).toBe("newer");
  });

  type Answer = (a: ReturnType<typeof secureStorage>) => Promise<{ error: unknown }>;
  const newerSession: Answer = async (a) => {
    await a.setItem(key, "newer");
    return { error: new Error("Failed to fetch") };
  };
  const cases: Array<[string, Answer, string | null, string[]]> = [
    ["the logout request succeeds", async () => ({ error: null }), null, []],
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
    ["a sign-in before the request's late failure keeps its session", newerSession, "Failed to fetch", [key]],
  ];
  it.each(cases)("%s: the stored session goes, and the request's end changes nothing stored", async (_name, answer, message, left) => {
    const { m, a } = await signedIn();
    const sent: string[] = [];
    const token = await forgetSession({ signOut: async () => ({ error: null }) }, a, key);
    const error = await endSessionAtBackend((jwt) => (sent.push(jwt), answer(a)), token);
    expect(sent).toEqual(["old-access"]);
    expect(error === null ? null : (error as Error).message).toBe(message);
    expect([...m.keys()]).toEqual(left);
  });

  it("sends no logout request when nothing was stored", async () => {
    const { s } = store();
    const a = secureStorage(s);
    const sent: string[] = [];
    const token = await forgetSession({ signOut: async () => ({ error: null }) }, a, key);
    expect(token).toBeNull();
    expect(await endSessionAtBackend(async (jwt) => (sent.push(jwt), { error: null }), token)).toBeNull();
    expect(sent).toEqual([]);
  });
});
