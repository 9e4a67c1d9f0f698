import { afterEach, describe, expect, it, vi } from "vitest";
import { EXPIRED_LINK_TEXT, guardQuestion, handleSessionLink, linkHost, linkKind, onlySupportLogs, splitLink, type SessionLinkDeps } from "./links";
import { clearPending, EMAIL_LINK_WINDOW_MS, pendingMatches, readPending, recordPendingEmail } from "./pending";

describe("link kinds", () => {
  it.each([
    ["harborlume://email-confirmed", "email-confirmed"],
    ["HARBORLUME://Magic-Link#access_token=x", "magic-link"],
    ["harborlume://reset-password?code=1", "reset-password"],
    ["harborlume://auth-callback#x", "auth-callback"],
    ["harborlume://apple-callback#state=s", "apple-callback"],
    // The host alone decides: a kind's name elsewhere in the link says nothing.
    ["harborlume://auth-callback/magic-link", "auth-callback"],
    ["harborlume://x/magic-link", null],
    ["harborlume://x?next=reset-password", null],
    ["harborlume://x#apple-callback", null],
    ["harborlume://magic-link.example.test/", null],
    ["harborlume://email-confirmed-not", null],
    ["harborlume://support-logs", null],
    ["https://example.test/", null],
    ["https://example.test/magic-link", null],
    ["https://magic-link/", null],
    ["harborlume:magic-link", null],
  ])("%s is %s", (url, kind) => expect(linkKind(url)).toBe(kind));

  it.each([
    ["harborlume://Magic-Link#access_token=x", "magic-link"],
    ["harborlume://reset-password?code=1", "reset-password"],
    ["harborlume://support-logs/", "support-logs"],
    ["harborlume://", ""],
    ["https://example.test/", null],
  ])("%s has the host %s", (url, host) => expect(linkHost(url)).toBe(host));

  it.each([
    [["harborlume://support-logs"], true],
    [["HARBORLUME://SUPPORT-LOGS/x", "harborlume://support-logs"], true],
    [["harborlume://support-logs?from=mail"], true],
    [["harborlume://support-logs", "harborlume://magic-link"], false],
    [["harborlume://support-logsXYZ/../../etc/passwd"], false],
    [["harborlume://x?next=harborlume://support-logs"], false],
    [[], false],
  ])("%o only support logs: %s", (urls, only) => expect(onlySupportLogs(urls)).toBe(only));
});

describe("splitting a link", () => {
  it.each([
    ["harborlume://x?code=1&a=2#access_token=t", { code: "1", a: "2" }, { access_token: "t" }],
    ["harborlume://x#error_code=otp_expired?code=9", {}, { error_code: "otp_expired?code=9" }],
    ["harborlume://x?code=1", { code: "1" }, null],
    ["harborlume://x", {}, null],
  ])("%s", (url, query, fragment) => {
    const p = splitLink(url);
    expect(Object.fromEntries(p.query)).toEqual(query);
    expect(p.fragment ? Object.fromEntries(p.fragment) : null).toEqual(fragment);
  });
});

function deps(over: Partial<SessionLinkDeps> = {}) {
  const calls: string[] = [];
  const d: SessionLinkDeps = {
    exchangeCode: async (c) => (calls.push(`exchange ${c}`), { error: null }),
    confirmedEmail: async () => "ann@example.test",
    setSession: async (a, r) => (calls.push(`session ${a} ${r}`), { error: null }),
    readPending: () => ({ kind: "email", email: "ann@example.test", at: 1000 }),
    clearPending: () => calls.push("clear"),
    confirm: (q) => (calls.push(`ask ${q}`), false),
    authError: (m) => calls.push(`error ${m}`),
    wantNewPassword: () => calls.push("new password"),
    now: () => 2000,
    live: () => live,
    drop: (a) => calls.push(`drop ${a}`),
    ...over,
  };
  return { d, calls };
}
// Whether the sign-in generation the link arrived in lasts; a step below ends it to play a Sign Out.
let live = true;
const signOutDuring = <T>(v: T) => {
  live = false;
  return v;
};

describe("session links", () => {
  it.each([
    ["an error in the fragment", "harborlume://magic-link#error_code=otp_expired", false, {}, [`error ${EXPIRED_LINK_TEXT}`]],
    ["an error in the query", "harborlume://magic-link?error_code=x", false, {}, [`error ${EXPIRED_LINK_TEXT}`]],
    ["a code", "harborlume://magic-link?code=abc", false, {}, ["exchange abc"]],
    ["a reset code", "harborlume://reset-password?code=abc", true, {}, ["exchange abc", "new password"]],
    ["a code that fails", "harborlume://magic-link?code=abc", false, { exchangeCode: async () => ({ error: new Error("x") }) }, [`error ${EXPIRED_LINK_TEXT}`]],
    ["tokens for the pending address", "harborlume://magic-link#access_token=A&refresh_token=R", false, {}, ["clear", "session A R"]],
    ["tokens of a reset", "harborlume://reset-password#access_token=A&refresh_token=R", true, {}, ["clear", "session A R", "new password"]],
    ["tokens for another address, refused", "harborlume://magic-link#access_token=A&refresh_token=R", false, { confirmedEmail: async (): Promise<string> => "eve@example.test" }, [`ask ${guardQuestion("eve@example.test")}`]],
    ["tokens for another address, agreed", "harborlume://magic-link#access_token=A&refresh_token=R", false, { confirmedEmail: async (): Promise<string> => "eve@example.test", confirm: () => true }, ["session A R"]],
    ["tokens of an account without an address", "harborlume://magic-link#access_token=A&refresh_token=R", false, { confirmedEmail: async (): Promise<null> => null }, [`ask ${guardQuestion(null)}`]],
    ["tokens the backend does not confirm", "harborlume://magic-link#access_token=A&refresh_token=R", false, { confirmedEmail: async (): Promise<undefined> => undefined }, []],
    ["a stale request", "harborlume://magic-link#access_token=A&refresh_token=R", false, { now: () => 1000 + EMAIL_LINK_WINDOW_MS }, [`ask ${guardQuestion("ann@example.test")}`]],
    ["a link without its refresh token", "harborlume://magic-link#access_token=A", false, {}, []],
    ["a link with nothing", "harborlume://magic-link", false, {}, []],
    // Each step answered after a Sign Out: nobody is signed in, and the link's session is ended.
    ["the account check answered after Sign Out", "harborlume://magic-link#access_token=A&refresh_token=R", false, { confirmedEmail: async () => signOutDuring("ann@example.test") }, ["drop A"]],
    ["the account check failing after Sign Out", "harborlume://magic-link#access_token=A&refresh_token=R", false, { confirmedEmail: async () => signOutDuring(undefined) }, ["drop A"]],
    ["the question answered after Sign Out", "harborlume://magic-link#access_token=A&refresh_token=R", false, { confirmedEmail: async (): Promise<string> => "eve@example.test", confirm: () => signOutDuring(true) }, ["drop A"]],
    ["setSession's check answered after Sign Out", "harborlume://reset-password#access_token=A&refresh_token=R", true, { setSession: async () => signOutDuring({ error: new Error("late") }) }, ["clear", "drop A"]],
    ["setSession refused while a Sign Out runs", "harborlume://magic-link#access_token=A&refresh_token=R", false, { setSession: async () => ({ error: new Error("refused") }) }, ["clear", "drop A"]],
    ["setSession done as Sign Out began", "harborlume://reset-password#access_token=A&refresh_token=R", true, { setSession: async () => signOutDuring({ error: null }) }, ["clear", "drop A"]],
  ])("%s", async (_what, url, reset, over, expected) => {
    live = true;
    const { d, calls } = deps(over as Partial<SessionLinkDeps>);
    await handleSessionLink(url, reset, d);
    expect(calls).toEqual(expected);
  });

  it("asks in the program's words", () => {
    expect(guardQuestion(null)).toBe("This link signs Harborlume in as an account it can't read. Only continue if you asked for it yourself.");
  });
});

describe("the pending sign-in record", () => {
  afterEach(() => clearPending());
  it("is kept trimmed and lower-cased, and matches for a day", () => {
    recordPendingEmail("  Ann@Example.TEST ", 5000);
    expect(readPending()).toEqual({ kind: "email", email: "ann@example.test", at: 5000 });
    expect(pendingMatches(readPending(), "ANN@example.test", 5000 + EMAIL_LINK_WINDOW_MS - 1)).toBe(true);
    expect(pendingMatches(readPending(), "ann@example.test", 5000 + EMAIL_LINK_WINDOW_MS)).toBe(false);
    expect(pendingMatches(readPending(), "bob@example.test", 6000)).toBe(false);
    expect(pendingMatches(null, "ann@example.test", 6000)).toBe(false);
  });
  it("reads garbage as none", () => {
    localStorage.setItem("hl.pendingAuthFlow", "{not json");
    expect(readPending()).toBeNull();
    vi.restoreAllMocks();
  });
});
