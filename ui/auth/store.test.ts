// The auth store's sign-out against a stand-in program (its secure store and
// command log) and a backend whose logout request the test holds or fails.

import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport, UnreachableError } from "../shell";
import type { Transport } from "../shell/bridge";

type Held = { promise: Promise<void>; release: () => void; fail: (e: Error) => void };
function held(): Held {
  let release = () => undefined as void;
  let fail = (_e: Error) => undefined as void;
  const promise = new Promise<void>((resolve, reject) => {
    release = resolve;
    fail = reject;
  });
  return { promise, release, fail };
}

const secure = new Map<string, string>();
const commands: string[] = [];
let signedOutWait: Held | null = null;
// The program's answer to forget_session: held, or failing a number of times first.
let forgetWait: Held | null = null;
let forgetFailures: Error[] = [];
// A secure_set whose value holds this text, answered when the test says.
let storeWait: { holding: string; wait: Held } | null = null;
// The program's answers to publish_device_key: failing a number of times first.
let publishFailures: Error[] = [];
// The program answers over a WebSocket: each answer comes in a later task,
// never in the caller's own microtasks; `slowKey` is a key whose secure_get
// it answers later than the others'.
let slowKey: string | null = null;
const answerLater = (ms: number) => new Promise((r) => setTimeout(r, ms));
const transport: Transport = {
  invoke: async (cmd, args) => {
    const a = args as Record<string, string | boolean>;
    commands.push(cmd === "set_signed_out" ? `set_signed_out(${a.signedOut})` : cmd === "secure_set" ? `secure_set(${a.key})` : cmd);
    await answerLater(cmd === "secure_get" && a.key === slowKey ? 40 : 1);
    if (cmd === "publish_device_key") {
      const failure = publishFailures.shift();
      if (failure) throw failure;
    }
    if (cmd === "secure_get") return secure.get(String(a.key)) ?? null;
    if (cmd === "secure_set" && storeWait && String(a.value).includes(storeWait.holding)) await storeWait.wait.promise;
    if (cmd === "secure_set") secure.set(String(a.key), String(a.value));
    if (cmd === "secure_remove") secure.delete(String(a.key));
    if (cmd === "forget_session") {
      if (forgetWait) await forgetWait.promise;
      const failure = forgetFailures.shift();
      if (failure) throw failure;
      for (const k of (args as { keys: string[] }).keys) secure.delete(k);
    }
    // The program marks the PC offline at the backend before it answers.
    if (cmd === "set_signed_out" && a.signedOut === true && signedOutWait) await signedOutWait.promise;
    return null;
  },
  listen: (event, cb) => {
    if (event === "hl:session-handoff") handoff = cb;
    if (event === "hl:signed-in") programSignedIn = cb;
    return () => undefined;
  },
};
setTransport(transport);
let handoff: (p: unknown) => void = () => undefined;
let programSignedIn: (p: unknown) => void = () => undefined;

const b64 = (o: object) => btoa(JSON.stringify(o)).replace(/=+$/, "").replace(/\+/g, "-").replace(/\//g, "_");
function session(name: string, tag = "") {
  const now = Math.floor(Date.now() / 1000);
  const user = { id: `${name}-id`, aud: "authenticated", role: "authenticated", email: `${name}@example.test`, app_metadata: {}, user_metadata: {}, created_at: new Date().toISOString() };
  const access_token = `${b64({ alg: "HS256", typ: "JWT" })}.${b64({ sub: user.id, exp: now + 3600, session_id: `${name}${tag}-session`, role: "authenticated" })}.sig`;
  return { access_token, refresh_token: `${name}${tag}-refresh`, token_type: "bearer", expires_in: 3600, expires_at: now + 3600, user };
}

let nextSession = "ann";
const logouts: Array<{ token: string; answer: Held }> = [];
// A hand-off's token check, a password sign-in and an account check (by call number), held by the test.
let verifyWait: Held | null = null;
let tokenWait: Held | null = null;
let userCalls = 0;
const userWaits = new Map<number, Held>();
vi.stubGlobal("fetch", async (input: RequestInfo | URL, init?: RequestInit) => {
  const url = String(input instanceof Request ? input.url : input);
  const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
  if (url.includes("/auth/v1/verify")) {
    if (verifyWait) await verifyWait.promise;
    return json(session(nextSession, "-handoff"));
  }
  if (url.includes("/auth/v1/token")) {
    const name = nextSession;
    if (tokenWait) await tokenWait.promise;
    return json(session(name));
  }
  if (url.includes("/auth/v1/logout")) {
    const answer = held();
    const auth = new Headers(init?.headers).get("authorization") ?? "";
    logouts.push({ token: auth.replace(/^Bearer /, ""), answer });
    await answer.promise;
    return new Response(null, { status: 204 });
  }
  if (url.includes("/auth/v1/user")) {
    const wait = userWaits.get(++userCalls);
    if (wait) await wait.promise;
    const auth = new Headers(init?.headers).get("authorization") ?? "";
    const name = String(JSON.parse(atob(auth.split(".")[1].replace(/-/g, "+").replace(/_/g, "/"))).sub).replace(/-id$/, "");
    return json(session(name).user);
  }
  if (url.includes("/rest/v1/profiles")) return json({ id: "x", username: null, full_name: null, profile_picture: null, updated_at: null });
  return json({});
});

// Each start below is a page with one backend client; without this, clients
// of earlier starts would hear each other's session changes.
vi.stubGlobal("BroadcastChannel", undefined);

// A logout the backend did not answer is sent again soon.
const RETRY_MS = 30;
let store: typeof import("./store").useAuthStore;
let UNREACHABLE_SIGN_OUT: string;
let SESSION_KEY: string;
beforeAll(async () => {
  (await import("./logoutOutbox")).logoutRetry.firstMs = RETRY_MS;
  ({ useAuthStore: store, UNREACHABLE_SIGN_OUT } = await import("./store"));
  ({ SESSION_KEY } = await import("./client"));
  await store.getState().initialize();
});

const OWED = "hl.logoutsOwed";
/** The sessions whose logout the program keeps as owed. */
const owedSessions = () => (JSON.parse(secure.get(OWED) ?? "[]") as string[]).map(sessionIdOf).sort();

/** Answers every logout until none is owed, so that no test leaves one to the next. */
async function settleLogouts(): Promise<void> {
  for (let i = 0; i < 400; i++) {
    for (const l of logouts) l.answer.release();
    if (owedSessions().length === 0 && i > 2) break;
    await new Promise((r) => setTimeout(r, 5));
  }
  expect(owedSessions()).toEqual([]);
}

const until = async (what: () => boolean) => {
  for (let i = 0; i < 400 && !what(); i++) await new Promise((r) => setTimeout(r, 5));
  expect(what()).toBe(true);
};
const storedToken = () => {
  const v = secure.get(SESSION_KEY);
  return v ? (JSON.parse(v) as { access_token: string }).access_token : null;
};

/** The session id an access token names (a token that is no JWT names itself). */
const sessionIdOf = (token: string): string => {
  try {
    return JSON.parse(atob(token.split(".")[1].replace(/-/g, "+").replace(/_/g, "/"))).session_id;
  } catch {
    return token;
  }
};

const sessionKeys = () => [...secure.keys()].filter((k) => k.startsWith(SESSION_KEY));

describe("signing out", () => {
  beforeEach(() => {
    commands.length = 0;
    logouts.length = 0;
    signedOutWait = null;
    forgetWait = null;
    forgetFailures = [];
    publishFailures = [];
    verifyWait = null;
    tokenWait = null;
    storeWait = null;
    userWaits.clear();
    userCalls = 0;
  });
  afterEach(settleLogouts);

  it("shows the sign-in card only once the program has forgotten the session; then tells the program and the backend", async () => {
    nextSession = "ann";
    await store.getState().signIn("ann@example.test", "secret-1");
    const token = storedToken();
    expect(token).not.toBeNull();
    // One key handed over for one sign-in.
    await until(() => commands.includes("publish_device_key"));
    expect(commands.filter((c) => c === "publish_device_key")).toHaveLength(1);
    forgetWait = held();
    signedOutWait = held();
    commands.length = 0;
    const done = store.getState().signOut();
    await until(() => commands.includes("forget_session"));
    expect(store.getState().scope).toBeNull();
    expect(store.getState().user?.id).toBe("ann-id");
    expect(commands).not.toContain("set_signed_out(true)");
    forgetWait.release();
    await until(() => commands.includes("set_signed_out(true)"));
    expect(store.getState().user).toBeNull();
    expect(sessionKeys()).toEqual([]);
    expect(logouts).toEqual([]);
    signedOutWait.release();
    await until(() => logouts.length === 1);
    expect(logouts[0].token).toBe(token);
    logouts[0].answer.release();
    await done;
    expect(commands.filter((c) => c === "set_signed_out(true)")).toHaveLength(1);
    expect(commands.filter((c) => c === "clear_helper_config")).toHaveLength(1);
    expect(commands.filter((c) => c === "forget_session")).toHaveLength(1);
  });

  it("a program out of reach: the window stays signed in, says so, and keeps trying until it answers", async () => {
    nextSession = "ann";
    await store.getState().signIn("ann@example.test", "secret-1");
    forgetFailures = [new UnreachableError("Harborlume did not answer in time.")];
    const done = store.getState().signOut();
    await until(() => store.getState().signOutProblem !== null);
    expect(store.getState().signOutProblem).toBe(UNREACHABLE_SIGN_OUT);
    expect(store.getState().session).not.toBeNull();
    expect(sessionKeys()).not.toEqual([]);
    await until(() => logouts.length === 1);
    logouts[0].answer.release();
    await done;
    expect(commands.filter((c) => c === "forget_session")).toHaveLength(2);
    expect(store.getState().session).toBeNull();
    expect(store.getState().signOutProblem).toBeNull();
    expect(sessionKeys()).toEqual([]);
  });

  it("a window whose program quit or restarted sets its mark once, then tries no more until the program answers again", async () => {
    nextSession = "ann";
    await store.getState().signIn("ann@example.test", "secret-1");
    const { useProgramState } = await import("../shell/programWatch");
    useProgramState.setState({ state: "gone" });
    forgetFailures = [new UnreachableError("Harborlume did not answer in time.")];
    commands.length = 0;
    const done = store.getState().signOut();
    await until(() => store.getState().signOutProblem !== null);
    expect(commands).toContain("secure_set(hl.signOutPending)");
    // Longer than the first wait between tries.
    await new Promise((r) => setTimeout(r, 1_300));
    expect(commands.filter((c) => c === "forget_session")).toHaveLength(1);
    expect(commands.filter((c) => c === "secure_set(hl.signOutPending)")).toHaveLength(1);
    useProgramState.setState({ state: "answering" });
    await until(() => logouts.length === 1);
    logouts[0].answer.release();
    await done;
    expect(commands.filter((c) => c === "forget_session")).toHaveLength(2);
    expect(store.getState().session).toBeNull();
  });

  it("a sign-in after Sign Out owns the program: the earlier sign-out's late steps leave it alone", async () => {
    nextSession = "ann";
    await store.getState().signIn("ann@example.test", "secret-1");
    signedOutWait = held();
    const done = store.getState().signOut();
    await until(() => commands.includes("set_signed_out(true)"));
    nextSession = "ben";
    await store.getState().signIn("ben@example.test", "secret-2");
    const newer = storedToken();
    expect(JSON.parse(secure.get(SESSION_KEY)!).user.id).toBe("ben-id");
    const after = commands.length;
    signedOutWait.release();
    await until(() => logouts.length === 1);
    logouts[0].answer.release();
    await done;
    expect(storedToken()).toBe(newer);
    expect(store.getState().user?.id).toBe("ben-id");
    expect(commands.slice(after)).not.toContain("clear_helper_config");
    expect(commands.slice(after)).not.toContain("stop_mirror");
    expect(commands.slice(after)).not.toContain("forget_session");
    await store.getState().signOut();
  });

  // A request that began before Sign Out and is answered after it.
  it.each([
    ["a phone hand-off's token check (on the scratch client)", () => (verifyWait = held()), () => handoff({ token: "one-time", uid: "ann-id" }), "ann-handoff-session"],
    ["a password sign-in on the account's client (the old password check)", () => (tokenWait = held()), async () => {
      const { supabase } = await import("./client");
      nextSession = "late";
      void supabase.auth.signInWithPassword({ email: "ann@example.test", password: "secret-1" });
    }, "late-session"],
  ])("%s brings nothing back: nobody is signed in, nothing stored, and both sessions end at the backend", async (_name, hold, start, lateSession) => {
    nextSession = "ann";
    await store.getState().signIn("ann@example.test", "secret-1");
    const own = storedToken();
    const answer = hold();
    await start();
    await new Promise((r) => setTimeout(r, 20));
    const done = store.getState().signOut();
    await until(() => logouts.length === 1);
    logouts[0].answer.release();
    await done;
    commands.length = 0;
    answer.release();
    await until(() => logouts.length === 2);
    logouts[1].answer.release();
    expect(logouts[0].token).toBe(own);
    expect(sessionIdOf(logouts[1].token)).toBe(lateSession);
    await new Promise((r) => setTimeout(r, 50));
    expect(store.getState().session).toBeNull();
    expect(sessionKeys()).toEqual([]);
    expect(commands).not.toContain("publish_device_key");
    expect(commands).not.toContain("set_signed_out(false)");
    expect(commands.filter((c) => c.startsWith(`secure_set(${SESSION_KEY}`))).toEqual([]);
  });

  it("a logout the backend did not answer is sent again until it does, and a second Sign Out's is owed beside it", async () => {
    nextSession = "ann";
    await store.getState().signIn("ann@example.test", "secret-1");
    const ann = storedToken()!;
    await store.getState().signOut();
    await until(() => logouts.length === 1);
    logouts[0].answer.fail(new TypeError("Failed to fetch"));
    await until(() => logouts.length === 2);
    expect(logouts[1].token).toBe(ann);
    expect(owedSessions()).toEqual(["ann-session"]);
    logouts[1].answer.fail(new TypeError("Failed to fetch"));
    nextSession = "ben";
    await store.getState().signIn("ben@example.test", "secret-2");
    const ben = storedToken()!;
    await store.getState().signOut();
    await until(() => owedSessions().length === 2);
    expect(owedSessions()).toEqual(["ann-session", "ben-session"]);
    for (const l of logouts.splice(0)) l.answer.fail(new TypeError("Failed to fetch"));
    // Each is sent again until the backend answers it.
    await until(() => logouts.some((l) => l.token === ann) && logouts.some((l) => l.token === ben));
    expect(owedSessions()).toEqual(["ann-session", "ben-session"]);
  });

  // A magic link for gus (asked for on this PC), answered after Sign Out at
  // one of its steps: its account check on the scratch client, or the
  // program's storing of its session.
  it.each([
    ["the link's account check", "check", false],
    ["the link's account check, with a second account signed in after Sign Out", "check", true],
    ["the storing of the link's session", "store", false],
  ])("%s answered after Sign Out signs nobody in and ends the link's session at the backend", async (_name, step, second) => {
    nextSession = "ann";
    await store.getState().signIn("ann@example.test", "secret-1");
    const { handleLinks } = await import("./linkHandler");
    (await import("./pending")).recordPendingEmail("gus@example.test");
    const link = session("gus", "-link");
    const check = held();
    if (step === "check") userWaits.set(1, check);
    else storeWait = { holding: link.refresh_token, wait: check };
    userCalls = 0;
    commands.length = 0;
    handleLinks([`harborlume://magic-link#access_token=${link.access_token}&refresh_token=${link.refresh_token}&expires_in=3600&token_type=bearer`]);
    await until(() => (step === "check" ? userCalls === 1 : commands.includes(`secure_set(${SESSION_KEY})`)));
    const done = store.getState().signOut();
    await until(() => logouts.length === 1);
    logouts[0].answer.release();
    await done;
    if (second) {
      nextSession = "ben";
      await store.getState().signIn("ben@example.test", "secret-2");
    }
    const after = commands.length;
    check.release();
    await done;
    await until(() => logouts.some((l) => sessionIdOf(l.token) === "gus-link-session"));
    await new Promise((r) => setTimeout(r, 50));
    expect(store.getState().user?.id ?? null).toBe(second ? "ben-id" : null);
    expect(secure.has(SESSION_KEY) ? JSON.parse(secure.get(SESSION_KEY)!).user.id : null).toBe(second ? "ben-id" : null);
    expect(commands.slice(after)).not.toContain("set_signed_out(false)");
    expect(commands.slice(after)).not.toContain("publish_device_key");
    expect(logouts.map((l) => sessionIdOf(l.token))).not.toContain("ben-session");
    if (second) {
      const out = store.getState().signOut();
      await until(() => logouts.some((l) => sessionIdOf(l.token) === "ben-session"));
      await settleLogouts();
      await out;
    }
  });

  it("a link checked while a Sign Out runs signs nobody in, and its session ends at the backend", async () => {
    nextSession = "ann";
    await store.getState().signIn("ann@example.test", "secret-1");
    const { handleLinks } = await import("./linkHandler");
    (await import("./pending")).recordPendingEmail("gus@example.test");
    const link = session("gus", "-link");
    forgetWait = held();
    const done = store.getState().signOut();
    await until(() => commands.includes("forget_session"));
    handleLinks([`harborlume://magic-link#access_token=${link.access_token}&refresh_token=${link.refresh_token}&expires_in=3600&token_type=bearer`]);
    await until(() => logouts.some((l) => sessionIdOf(l.token) === "gus-link-session"));
    forgetWait.release();
    await until(() => logouts.some((l) => sessionIdOf(l.token) === "ann-session"));
    await settleLogouts();
    await done;
    expect(store.getState().session).toBeNull();
    expect(sessionKeys()).toEqual([]);
  });

  it("a hand-off's session takes the place of the account's, and the one it replaced ends at the backend", async () => {
    nextSession = "ann";
    await store.getState().signIn("ann@example.test", "secret-1");
    handoff({ token: "one-time", uid: "ann-id" });
    await until(() => sessionIdOf(store.getState().session?.access_token ?? "") === "ann-handoff-session");
    await until(() => logouts.length === 1);
    expect(sessionIdOf(logouts[0].token)).toBe("ann-session");
    expect(sessionIdOf(storedToken()!)).toBe("ann-handoff-session");
    logouts[0].answer.release();
    const done = store.getState().signOut();
    await until(() => logouts.some((l) => sessionIdOf(l.token) === "ann-handoff-session"));
    await settleLogouts();
    await done;
  });

  it("a sign-in of the program from outside the page is taken by a page signed out, not undone", async () => {
    expect(store.getState().scope).toBeNull();
    // `bridge signin` stores the account's session in the program, then signs the program in.
    secure.set(SESSION_KEY, JSON.stringify(session("hal")));
    programSignedIn(null);
    await until(() => store.getState().user?.id === "hal-id");
    await until(() => commands.includes("publish_device_key"));
    expect(commands).not.toContain("set_signed_out(true)");
    const done = store.getState().signOut();
    await until(() => logouts.length === 1);
    await done;
  });

  it("an Apple sign-in begun before Sign Out signs nobody in when its answer comes after", async () => {
    await store.getState().signInWithApple();
    const { pendingApple } = await import("./apple");
    const state = pendingApple()!.state;
    nextSession = "ann";
    await store.getState().signIn("ann@example.test", "secret-1");
    const done = store.getState().signOut();
    await until(() => logouts.length === 1);
    logouts[0].answer.release();
    await done;
    const after = commands.length;
    nextSession = "apple";
    const { handleLinks } = await import("./linkHandler");
    handleLinks([`harborlume://apple-callback#state=${state}&id_token=apple-id-token`]);
    await new Promise((r) => setTimeout(r, 50));
    expect(store.getState().session).toBeNull();
    expect(sessionKeys()).toEqual([]);
    expect(commands.slice(after)).not.toContain("set_signed_out(false)");
  });

  it("the current password is checked apart: the account's session stays, the check's own ends", async () => {
    nextSession = "ann";
    await store.getState().signIn("ann@example.test", "secret-1");
    const before = storedToken();
    const { checkPassword } = await import("./client");
    nextSession = "check";
    const checked = checkPassword("ann@example.test", "secret-1");
    await until(() => logouts.length === 1);
    logouts[0].answer.release();
    expect(await checked).toBeNull();
    expect(storedToken()).toBe(before);
    expect(store.getState().session?.access_token).toBe(before);
    expect(logouts[0].token).not.toBe(before);
    const done = store.getState().signOut();
    await until(() => logouts.length === 2);
    logouts[1].answer.release();
    await done;
  });

  it("a key the program could not take is handed over again, and one it took is not", async () => {
    nextSession = "ann";
    publishFailures = [new UnreachableError("Harborlume did not answer in time.")];
    await store.getState().signIn("ann@example.test", "secret-1");
    await until(() => commands.includes("publish_device_key"));
    await new Promise((r) => setTimeout(r, 20));
    await store.getState().publishDeviceKey();
    await store.getState().publishDeviceKey();
    expect(commands.filter((c) => c === "publish_device_key")).toHaveLength(2);
    const done = store.getState().signOut();
    await until(() => logouts.length === 1);
    logouts[0].answer.release();
    await done;
  });
});

describe("the next start after a Sign Out cut short", () => {
  const MARK = "hl.signOutPending";
  /** A new page of the program: fresh modules on the same stand-ins, initialised. */
  async function nextStart() {
    vi.resetModules();
    (await import("../shell")).setTransport(transport);
    const fresh = (await import("./store")).useAuthStore;
    void fresh.getState().initialize();
    return fresh;
  }
  beforeEach(() => {
    commands.length = 0;
    logouts.length = 0;
    secure.clear();
    document.cookie = "hl_sign_out_pending=; max-age=0; path=/";
    // The mark is read after the client has read the stored session.
    slowKey = MARK;
  });
  afterEach(settleLogouts);

  it.each([
    ["the program's mark, the session still stored", { token: "old", forgotten: false }, false],
    ["the program's mark with no token known, the session still stored", { token: null, forgotten: false }, false],
    ["only the cookie (the program was down at the click)", null, true],
  ])("%s: finished before anything is adopted, the stored session ended at the backend", async (_name, mark, cookie) => {
    secure.set(SESSION_KEY, JSON.stringify(session("cara")));
    if (mark) secure.set(MARK, JSON.stringify(mark));
    if (cookie) document.cookie = "hl_sign_out_pending=1; path=/";
    const fresh = await nextStart();
    // The stored session's logout, and the one an older page's mark carried.
    const ended = ["cara-session", ...(mark?.token ? [mark.token] : [])].sort();
    await until(() => logouts.length === ended.length);
    for (const l of logouts) l.answer.release();
    expect(logouts.map((l) => sessionIdOf(l.token)).sort()).toEqual(ended);
    await until(() => !secure.has(MARK));
    expect(sessionKeys()).toEqual([]);
    expect(fresh.getState().session).toBeNull();
    expect(commands).not.toContain("publish_device_key");
    expect(commands).not.toContain("set_signed_out(false)");
    expect(document.cookie).not.toContain("hl_sign_out_pending=1");
  });

  it("a mark naming another session (a window of an earlier start set it) is dropped, and the stored session stays", async () => {
    const { sessionTag } = await import("./signOutMark");
    const stale = session("old");
    secure.set(SESSION_KEY, JSON.stringify(session("gil")));
    document.cookie = `hl_sign_out_pending=${await sessionTag(stale.access_token)}; path=/`;
    const fresh = await nextStart();
    await until(() => fresh.getState().user?.id === "gil-id");
    expect(document.cookie).not.toContain("hl_sign_out_pending");
    expect(logouts).toEqual([]);
    expect(sessionKeys()).not.toEqual([]);
    // The mark of the session that is stored still signs it out.
    document.cookie = `hl_sign_out_pending=${await sessionTag(session("gil").access_token)}; path=/`;
    const next = await nextStart();
    await until(() => logouts.length === 1);
    expect(sessionIdOf(logouts[0].token)).toBe("gil-session");
    logouts[0].answer.release();
    await until(() => sessionKeys().length === 0);
    expect(next.getState().session).toBeNull();
  });

  it("only the logout was left: it is sent with the mark's token, and the newer account's session stays", async () => {
    const ended = session("dora").access_token;
    secure.set(SESSION_KEY, JSON.stringify(session("eve")));
    secure.set(MARK, JSON.stringify({ token: ended, forgotten: true }));
    const fresh = await nextStart();
    await until(() => logouts.length === 1);
    expect(logouts[0].token).toBe(ended);
    logouts[0].answer.release();
    await until(() => !secure.has(MARK));
    await until(() => fresh.getState().user?.id === "eve-id");
    expect(sessionKeys()).not.toEqual([]);
  });

  it("a logout not answered before the page went stays owed, and the start after sends it", async () => {
    secure.set(SESSION_KEY, JSON.stringify(session("finn")));
    secure.set(MARK, JSON.stringify({ token: null, forgotten: false }));
    await nextStart();
    await until(() => logouts.length === 1);
    await until(() => !secure.has(MARK));
    expect(owedSessions()).toEqual(["finn-session"]);
    await nextStart();
    await until(() => logouts.length === 2);
    expect(logouts[1].token).toBe(logouts[0].token);
    logouts[1].answer.release();
    await until(() => owedSessions().length === 0);
  });
});
