// The mailed links, driven through the vendor's client library as the page uses it.

import assert from "node:assert/strict";
import { test } from "node:test";
import { createClient } from "@supabase/supabase-js";
import { INSPECT_KEY, KEY, startTestBackend } from "../testing/harness.js";

class NoSocket {
  constructor() {
    throw new Error("realtime is not used in these tests");
  }
}

const client = (url: string, flowType: "pkce" | "implicit" = "pkce") =>
  createClient(url, KEY, {
    auth: { persistSession: true, autoRefreshToken: false, detectSessionInUrl: false, flowType, storage: memory() },
    realtime: { transport: NoSocket as never },
  });

function memory() {
  const m = new Map<string, string>();
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), removeItem: (k: string) => void m.delete(k) };
}

async function lastMail(url: string, to: string): Promise<{ kind: string; link: string; code: string }> {
  const r = await fetch(`${url}/__inspect/mail?to=${encodeURIComponent(to)}`, { headers: { "x-hl-inspect-key": INSPECT_KEY } });
  assert.equal(r.status, 200, await r.clone().text());
  return r.json() as Promise<{ kind: string; link: string; code: string }>;
}

/** Opens a mailed link as a browser would, without following the redirect. */
async function open(link: string): Promise<string> {
  const r = await fetch(link, { redirect: "manual" });
  assert.equal(r.status, 303);
  return r.headers.get("location")!;
}

test("a sign-up waits for its confirmation link, then signs in", async (t) => {
  const b = await startTestBackend(t, { HL_DEV_CONFIRM_EMAIL: "1" });
  const c = client(b.url);
  const up = await c.auth.signUp({ email: "Ann@Example.test", password: "secret-pass-1", options: { emailRedirectTo: "https://harborlume.app/email-confirmed" } });
  assert.equal(up.error, null);
  assert.equal(up.data.session, null);
  assert.equal(up.data.user?.email, "ann@example.test");
  const refused = await c.auth.signInWithPassword({ email: "ann@example.test", password: "secret-pass-1" });
  assert.equal(refused.error?.code, "email_not_confirmed");

  const mail = await lastMail(b.url, "ann@example.test");
  assert.equal(mail.kind, "signup");
  const to = await open(mail.link);
  assert.match(to, /^https:\/\/harborlume\.app\/email-confirmed\?code=[0-9a-f]{32}$/);
  const signedIn = await c.auth.signInWithPassword({ email: "ann@example.test", password: "secret-pass-1" });
  assert.equal(signedIn.error, null);
  // A spent link only says that it expired.
  assert.match(await open(mail.link), /#error=access_denied&error_code=otp_expired/);
});

test("magic links: PKCE gives a code, the implicit flow a session in the fragment, unknown addresses otp_disabled", async (t) => {
  const b = await startTestBackend(t);
  await b.signUp("bo@example.test", "secret-pass-1");
  const pkce = client(b.url);
  assert.equal((await pkce.auth.signInWithOtp({ email: "nobody@example.test", options: { shouldCreateUser: false } })).error?.code, "otp_disabled");

  assert.equal((await pkce.auth.signInWithOtp({ email: "bo@example.test", options: { shouldCreateUser: false, emailRedirectTo: "harborlume://magic-link" } })).error, null);
  const to = await open((await lastMail(b.url, "bo@example.test")).link);
  const code = /^harborlume:\/\/magic-link\?code=([0-9a-f]+)$/.exec(to)?.[1];
  assert.ok(code, to);
  const ex = await pkce.auth.exchangeCodeForSession(code!);
  assert.equal(ex.error, null);
  assert.equal(ex.data.user?.email, "bo@example.test");
  // A code is spent by its exchange.
  await pkce.auth.signInWithOtp({ email: "bo@example.test", options: { shouldCreateUser: false } });
  assert.equal((await pkce.auth.exchangeCodeForSession(code!)).error?.code, "flow_state_not_found");

  const implicit = client(b.url, "implicit");
  await implicit.auth.signInWithOtp({ email: "bo@example.test", options: { shouldCreateUser: false, emailRedirectTo: "harborlume://magic-link" } });
  const frag = new URLSearchParams((await open((await lastMail(b.url, "bo@example.test")).link)).split("#")[1]);
  assert.ok(frag.get("access_token") && frag.get("refresh_token"));
  assert.equal((await implicit.auth.getUser(frag.get("access_token")!)).data.user?.email, "bo@example.test");
});

test("a code exchanged with another verifier is refused", async (t) => {
  const b = await startTestBackend(t);
  await b.signUp("cy@example.test", "secret-pass-1");
  await client(b.url).auth.signInWithOtp({ email: "cy@example.test", options: { shouldCreateUser: false } });
  const code = new URL((await open((await lastMail(b.url, "cy@example.test")).link)).replace("harborlume://", "http://x/")).searchParams.get("code")!;
  const other = client(b.url);
  await other.auth.signInWithOtp({ email: "cy@example.test", options: { shouldCreateUser: false } }); // another verifier
  assert.equal((await other.auth.exchangeCodeForSession(code)).error?.code, "bad_code_verifier");
});

test("password recovery: the link's session sets a new password", async (t) => {
  const b = await startTestBackend(t);
  await b.signUp("di@example.test", "old-password-1");
  const c = client(b.url);
  assert.equal((await c.auth.resetPasswordForEmail("nobody@example.test", { redirectTo: "harborlume://reset-password" })).error, null);
  assert.equal((await c.auth.resetPasswordForEmail("di@example.test", { redirectTo: "harborlume://reset-password" })).error, null);
  const mail = await lastMail(b.url, "di@example.test");
  assert.equal(mail.kind, "recovery");
  const code = /code=([0-9a-f]+)/.exec(await open(mail.link))![1];
  assert.equal((await c.auth.exchangeCodeForSession(code)).error, null);
  assert.equal((await c.auth.updateUser({ password: "new-password-2" })).error, null);
  assert.equal((await client(b.url).auth.signInWithPassword({ email: "di@example.test", password: "new-password-2" })).error, null);
});

test("one-time codes and token hashes sign in once; links go only to allowed places", async (t) => {
  const b = await startTestBackend(t);
  await b.signUp("ed@example.test", "secret-pass-1");
  const c = client(b.url, "implicit");
  await c.auth.signInWithOtp({ email: "ed@example.test", options: { shouldCreateUser: false, emailRedirectTo: "https://evil.example/steal" } });
  const mail = await lastMail(b.url, "ed@example.test");
  assert.match(mail.code, /^\d{6}$/);
  assert.match(await open(mail.link), /^harborlume:\/\/auth-callback#/);

  await c.auth.signInWithOtp({ email: "ed@example.test", options: { shouldCreateUser: false } });
  const m2 = await lastMail(b.url, "ed@example.test");
  const v = await client(b.url).auth.verifyOtp({ email: "ed@example.test", token: m2.code, type: "email" });
  assert.equal(v.error, null);
  assert.equal((await client(b.url).auth.verifyOtp({ email: "ed@example.test", token: m2.code, type: "email" })).error?.code, "otp_expired");

  await c.auth.signInWithOtp({ email: "ed@example.test", options: { shouldCreateUser: false } });
  const hash = new URL((await lastMail(b.url, "ed@example.test")).link).searchParams.get("token")!;
  assert.equal((await client(b.url).auth.verifyOtp({ token_hash: hash, type: "email" })).data.user?.email, "ed@example.test");
});

test("account metadata such as hld_theme is kept and shown to the inspection route", async (t) => {
  const b = await startTestBackend(t);
  await b.signUp("fi@example.test", "secret-pass-1");
  const c = client(b.url);
  await c.auth.signInWithPassword({ email: "fi@example.test", password: "secret-pass-1" });
  assert.equal((await c.auth.updateUser({ data: { hld_theme: "light" } })).data.user?.user_metadata.hld_theme, "light");
  const users = await b.inspect("users");
  assert.equal(users[0].user_metadata.hld_theme, "light");
  assert.equal("password_hash" in users[0], false);
});
