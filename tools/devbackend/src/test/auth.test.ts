import assert from "node:assert/strict";
import { test } from "node:test";
import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { DEFAULT_JWT_SECRET } from "../config.js";
import { signJwt } from "../jwt.js";
import { KEY, startTestBackend } from "../testing/harness.js";

// The tests open no realtime channel; the client only needs a constructor.
class NoSocket {
  constructor() {
    throw new Error("realtime is not used in these tests");
  }
}

function client(url: string): SupabaseClient {
  return createClient(url, KEY, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: { transport: NoSocket as never },
  });
}

test("the vendor's client signs up, signs in, reads the user, refreshes, queries and signs out", async (t) => {
  const b = await startTestBackend(t);
  const sb = client(b.url);

  const up = await sb.auth.signUp({ email: "Ann@Example.com", password: "hunter22", options: { data: { full_name: "Ann" } } });
  assert.equal(up.error, null);
  assert.ok(up.data.session, "sign-up confirms at once and returns a session");
  assert.equal(up.data.user?.email, "ann@example.com");
  assert.equal(up.data.user?.user_metadata.full_name, "Ann");

  const inn = await sb.auth.signInWithPassword({ email: "ann@example.com", password: "hunter22" });
  assert.equal(inn.error, null);
  const session = inn.data.session!;
  assert.equal(session.token_type, "bearer");
  assert.equal(session.expires_in, 3600);

  const me = await sb.auth.getUser();
  assert.equal(me.error, null);
  assert.equal(me.data.user?.id, up.data.user?.id);

  // A table read through the client sees the profile row made at sign-up.
  const prof = await sb.from("profiles").select("id, username, full_name, profile_picture, updated_at").eq("id", session.user.id).single();
  assert.equal(prof.error, null);
  assert.deepEqual({ id: prof.data?.id, full_name: prof.data?.full_name, username: prof.data?.username }, { id: session.user.id, full_name: "Ann", username: null });

  const ins = await sb.from("devices").insert({ device_uuid: "pc-ann", device_type: "desktop", device_name: "Ann's PC" }).select("device_uuid, user_id").single();
  assert.equal(ins.error, null);
  assert.deepEqual(ins.data, { device_uuid: "pc-ann", user_id: session.user.id });

  const has = await sb.rpc("has_password");
  assert.deepEqual([has.error, has.data], [null, true]);

  const ref = await sb.auth.refreshSession();
  assert.equal(ref.error, null);
  assert.notEqual(ref.data.session?.refresh_token, session.refresh_token, "refresh tokens rotate");
  const after = await sb.from("devices").select("device_uuid");
  assert.deepEqual(after.data, [{ device_uuid: "pc-ann" }]);

  const out = await sb.auth.signOut();
  assert.equal(out.error, null);
  // The signed-out session's access token is no longer accepted.
  const stale = await b.call("/auth/v1/user", { token: ref.data.session!.access_token });
  assert.equal(stale.status, 403);
  assert.equal(stale.json.error_code, "session_not_found");
});

test("sign-up makes the profile with the username it gave, and the settings row", async (t) => {
  const b = await startTestBackend(t);
  const cases: Array<[string, Record<string, unknown> | undefined, string | null]> = [
    ["a@example.com", { username: "annlee", first_name: "Ann" }, "annlee"],
    ["b@example.com", { username: "annlee" }, null],
    ["c@example.com", { username: "  " }, null],
    ["d@example.com", { username: 7 }, null],
    ["e@example.com", undefined, null],
  ];
  for (const [email, data, username] of cases) {
    const sb = client(b.url);
    const up = await sb.auth.signUp({ email, password: "long-enough", options: data ? { data } : {} });
    assert.equal(up.error, null, email);
    const uid = up.data.user!.id;
    const prof = await sb.from("profiles").select("username").eq("id", uid).single();
    assert.deepEqual([prof.error, prof.data], [null, { username }], email);
    const settings = await sb.from("user_settings").select("user_id").eq("user_id", uid).single();
    assert.deepEqual([settings.error, settings.data], [null, { user_id: uid }], email);
  }
});

test("account errors reach the client as readable errors", async (t) => {
  const b = await startTestBackend(t);
  const sb = client(b.url);
  await b.signUp("bo@example.com", "right-password");

  const cases: Array<[string, () => Promise<{ error: any }>, number, string, string]> = [
    ["wrong password", () => sb.auth.signInWithPassword({ email: "bo@example.com", password: "wrong-password" }), 400, "invalid_credentials", "Invalid login credentials"],
    ["unknown user", () => sb.auth.signInWithPassword({ email: "nobody@example.com", password: "whatever1" }), 400, "invalid_credentials", "Invalid login credentials"],
    ["taken address", () => sb.auth.signUp({ email: "bo@example.com", password: "another-one" }), 422, "user_already_exists", "User already registered"],
    ["short password", () => sb.auth.signUp({ email: "cy@example.com", password: "abc" }), 422, "weak_password", "Password should be at least 6 characters."],
    ["bad address", () => sb.auth.signUp({ email: "not-an-address", password: "long-enough" }), 400, "validation_failed", "Unable to validate email address: invalid format"],
  ];
  for (const [name, run, status, code, message] of cases) {
    const { error } = await run();
    assert.ok(error, name);
    assert.deepEqual([error.status, error.code, error.message], [status, code, message], name);
  }
  const weak = await sb.auth.signUp({ email: "dee@example.com", password: "abc" });
  assert.equal(weak.error?.name, "AuthWeakPasswordError");
});

test("refresh tokens rotate and a reused one ends the session", async (t) => {
  const b = await startTestBackend(t);
  const u = await b.signUp("eve@example.com");
  const first = await b.call("/auth/v1/token?grant_type=refresh_token", { body: { refresh_token: u.refresh } });
  assert.equal(first.status, 200);
  const again = await b.call("/auth/v1/token?grant_type=refresh_token", { body: { refresh_token: u.refresh } });
  assert.deepEqual([again.status, again.json.error_code], [400, "refresh_token_already_used"]);
  // The copy's reuse revoked the family: the newer token is dead too.
  const newer = await b.call("/auth/v1/token?grant_type=refresh_token", { body: { refresh_token: first.json.refresh_token } });
  assert.deepEqual([newer.status, newer.json.error_code], [400, "refresh_token_not_found"]);
  const unknown = await b.call("/auth/v1/token?grant_type=refresh_token", { body: { refresh_token: "made-up" } });
  assert.deepEqual([unknown.status, unknown.json.error_code], [400, "refresh_token_not_found"]);
});

test("access tokens are checked on every account and table route", async (t) => {
  const b = await startTestBackend(t);
  const u = await b.signUp("fay@example.com");
  const claims = JSON.parse(Buffer.from(u.token.split(".")[1], "base64url").toString("utf8"));
  const expired = signJwt({ ...claims, exp: 1 }, DEFAULT_JWT_SECRET);
  const forged = signJwt({ ...claims }, "some-other-secret");
  const cases: Array<[string, string | undefined, number, string, number, string]> = [
    ["no token", undefined, 401, "no_authorization", 200, ""],
    ["the publishable key as token", KEY, 401, "no_authorization", 200, ""],
    ["expired", expired, 403, "bad_jwt", 401, "PGRST303"],
    ["forged", forged, 403, "bad_jwt", 401, "PGRST301"],
    ["garbage", "abc.def", 403, "bad_jwt", 401, "PGRST301"],
  ];
  for (const [name, token, authStatus, authCode, restStatus, restCode] of cases) {
    const a = await b.call("/auth/v1/user", { token });
    assert.deepEqual([a.status, a.json.error_code], [authStatus, authCode], name);
    const r = await b.call("/rest/v1/devices", { token });
    assert.equal(r.status, restStatus, name);
    if (restCode) assert.equal(r.json.code, restCode, name);
    else assert.deepEqual(r.json, [], `${name}: an anonymous read sees no rows`);
  }
  const noKey = await b.call("/auth/v1/user", { token: u.token, apikey: null });
  assert.equal(noKey.status, 401);
  const badKey = await b.call("/rest/v1/devices", { token: u.token, apikey: "not-the-key" });
  assert.deepEqual([badKey.status, badKey.json.message], [401, "Invalid API key"]);
  const ok = await b.call("/auth/v1/user", { token: u.token });
  assert.deepEqual([ok.status, ok.json.email], [200, "fay@example.com"]);
  // The password digest never leaves the server.
  assert.ok(!JSON.stringify(ok.json).includes("scrypt"));
});

test("the user can change the password and metadata", async (t) => {
  const b = await startTestBackend(t);
  const u = await b.signUp("gus@example.com", "first-password");
  const put = await b.call("/auth/v1/user", { method: "PUT", token: u.token, body: { password: "second-password", data: { hld_theme: "dark" } } });
  assert.equal(put.status, 200);
  assert.equal(put.json.user_metadata.hld_theme, "dark");
  const old = await b.call("/auth/v1/token?grant_type=password", { body: { email: "gus@example.com", password: "first-password" } });
  assert.equal(old.status, 400);
  const neu = await b.call("/auth/v1/token?grant_type=password", { body: { email: "gus@example.com", password: "second-password" } });
  assert.equal(neu.status, 200);
  const bad = await b.call("/auth/v1/token?grant_type=password", { rawBody: "{not json" });
  assert.deepEqual([bad.status, bad.json.error_code], [400, "bad_json"]);
  const grant = await b.call("/auth/v1/token?grant_type=magic", { body: {} });
  assert.equal(grant.status, 400);
});

test("the page's table calls through the vendor's client", async (t) => {
  const b = await startTestBackend(t);
  const sb = client(b.url);
  const { data } = await sb.auth.signUp({ email: "hal@example.com", password: "long-enough" });
  const uid = data.user!.id;

  // Sign-up made the settings row: it reads as one row of nulls, and a plain update lands in it.
  const fresh = await sb.from("user_settings").select("mirror_audio_enabled").eq("user_id", uid).single();
  assert.deepEqual([fresh.error, fresh.data], [null, { mirror_audio_enabled: null }]);
  const updated = await sb.from("user_settings").update({ mirror_audio_enabled: false, updated_at: new Date().toISOString() }).eq("user_id", uid).select("mirror_audio_enabled");
  assert.deepEqual([updated.error, updated.data], [null, [{ mirror_audio_enabled: false }]]);
  for (const patch of [{ clock_24h: true }, { wallpaper_id: "cobalt-halo" }]) {
    const up = await sb.from("user_settings").upsert({ user_id: uid, ...patch, updated_at: new Date().toISOString() }, { onConflict: "user_id" });
    assert.equal(up.error, null);
  }
  const row = await sb.from("user_settings").select("clock_24h, wallpaper_id").eq("user_id", uid).single();
  assert.deepEqual(row.data, { clock_24h: true, wallpaper_id: "cobalt-halo" });

  const devices = await sb.from("devices").insert([
    { device_uuid: "pc-h", device_type: "desktop", device_name: "HAL" },
    { device_uuid: "phone-h", device_type: "phone", device_model: "iPhone 15" },
  ]);
  assert.equal(devices.error, null);
  const model = await sb.from("devices").select("device_model").eq("user_id", uid).not("device_model", "is", null).limit(1);
  assert.deepEqual(model.data, [{ device_model: "iPhone 15" }]);
  const names = await sb.from("devices").select("id, device_type, device_name, paired_to").in("device_uuid", ["pc-h", "phone-h"]).order("device_type");
  assert.deepEqual(names.data?.map((d) => d.device_type), ["desktop", "phone"]);
  const count = await sb.from("devices").select("*", { count: "exact", head: true });
  assert.equal(count.count, 2);

  const upd = await sb.from("profiles").update({ username: "hal_9000", updated_at: new Date().toISOString() }).eq("id", uid).select("username");
  assert.deepEqual([upd.error, upd.data], [null, [{ username: "hal_9000" }]]);
  const del = await sb.from("devices").delete().eq("device_uuid", "phone-h");
  assert.equal(del.error, null);
  const bad = await sb.from("devices").select("no_such_column");
  assert.equal(bad.error?.code, "42703");
  assert.equal(bad.error?.message, "column devices.no_such_column does not exist");
  const missing = await sb.rpc("claim_desktop_presence", { p_device_uuid: "pc-h", p_device_name: "HAL", p_lan_endpoint: "127.0.0.1:5000", p_public_key: null, p_extra: 1 });
  assert.equal(missing.error?.code, "PGRST202");
  const claim = await sb.rpc("claim_desktop_presence", { p_device_uuid: "pc-h", p_device_name: "HAL", p_lan_endpoint: "127.0.0.1:5000", p_public_key: "K" });
  assert.equal(claim.error, null);
  assert.equal((claim.data as { public_key: string }).public_key, "K");
});
