// Realtime channels as the vendor's client uses them: a Postgres-change
// subscription hears its own account's rows that pass its filter and nothing
// else; procedures' writes arrive too; broadcast reaches the other members of
// the same account only; a bad subscription is refused.

import assert from "node:assert/strict";
import { test } from "node:test";
import WebSocket from "ws";
import { createClient, type RealtimeChannel, type SupabaseClient } from "@supabase/supabase-js";
import { decodeBroadcastPush, matches, parseFilter, type Change } from "../realtime.js";
import { KEY, startTestBackend, type TestBackend } from "../testing/harness.js";

async function clientFor(t: { after(fn: () => unknown): void }, b: TestBackend, token: string): Promise<SupabaseClient> {
  const c = createClient(b.url, KEY, {
    auth: { persistSession: false, autoRefreshToken: false },
    global: { headers: { authorization: `Bearer ${token}` } },
    realtime: { transport: WebSocket as never, params: { eventsPerSecond: 100 } },
  });
  c.realtime.setAuth(token);
  t.after(() => c.removeAllChannels());
  return c;
}

function subscribed(ch: RealtimeChannel): Promise<void> {
  return new Promise((resolve, reject) => {
    ch.subscribe((status, err) => {
      if (status === "SUBSCRIBED") resolve();
      else if (status === "CHANNEL_ERROR" || status === "TIMED_OUT") reject(err ?? new Error(status));
    });
  });
}

const until = async <T>(f: () => T | undefined, what: string): Promise<T> => {
  for (let i = 0; i < 200; i++) {
    const v = f();
    if (v !== undefined) return v;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
};

test("filters: the forms and their errors", () => {
  assert.deepEqual(parseFilter("devices", "user_id=eq.abc"), { column: "user_id", op: "eq", value: "abc" });
  assert.equal(parseFilter("devices", undefined), null);
  assert.match(String(parseFilter("devices", "nope=eq.1")), /no column nope/);
  assert.match(String(parseFilter("devices", "user_id")), /not of the form/);
  const c = (type: Change["type"], row: Record<string, unknown>): Change => ({ table: "devices", type, record: type === "DELETE" ? null : row, old: type === "INSERT" ? null : row, at: "" });
  const cases: [string, Parameters<typeof matches>[0], Change, boolean][] = [
    ["any event, filter passes", { id: 1, event: "*", schema: "public", table: "devices", filter: "user_id=eq.u1" }, c("INSERT", { user_id: "u1" }), true],
    ["filter fails", { id: 1, event: "*", schema: "public", table: "devices", filter: "user_id=eq.u1" }, c("UPDATE", { user_id: "u2" }), false],
    ["event differs", { id: 1, event: "UPDATE", schema: "public", table: "devices" }, c("INSERT", {}), false],
    ["delete filters on the old row", { id: 1, event: "DELETE", schema: "public", table: "devices", filter: "user_id=eq.u1" }, c("DELETE", { user_id: "u1" }), true],
    ["other table", { id: 1, event: "*", schema: "public", table: "profiles" }, c("INSERT", {}), false],
    ["numbers compare as numbers", { id: 1, event: "*", schema: "public", table: "devices", filter: "port=gt.900" }, c("INSERT", { port: 5000 }), true],
  ];
  for (const [what, b, change, want] of cases) assert.equal(matches(b, change), want, what);
});

test("a 2.0.0 binary broadcast push decodes", () => {
  const parts = ["1", "2", "realtime:room", "ping"].map((s) => Buffer.from(s, "latin1"));
  const body = Buffer.from(JSON.stringify({ n: 1 }));
  const buf = Buffer.concat([Buffer.from([3, 1, 1, 13, 4, 0, 1]), ...parts, body]);
  assert.deepEqual(decodeBroadcastPush(buf), { joinRef: "1", ref: "2", topic: "realtime:room", event: "ping", payload: { n: 1 } });
  assert.equal(decodeBroadcastPush(Buffer.from([4, 0])), null);
});

test("postgres changes reach the owner's matching subscriptions only", async (t) => {
  const b = await startTestBackend(t);
  const ann = await b.signUp("ann@example.test");
  const bob = await b.signUp("bob@example.test");
  const annClient = await clientFor(t, b, ann.token);
  const bobClient = await clientFor(t, b, bob.token);
  const annSeen: any[] = [];
  const bobSeen: any[] = [];
  await subscribed(annClient.channel(`desktop_settings:${ann.id}`).on("postgres_changes", { event: "UPDATE", schema: "public", table: "user_settings", filter: `user_id=eq.${ann.id}` }, (p) => annSeen.push(p)));
  await subscribed(bobClient.channel("spy").on("postgres_changes", { event: "*", schema: "public", table: "user_settings" }, (p) => bobSeen.push(p)));

  // Sign-up made the row, so each upsert is an UPDATE.
  const up = (body: unknown) => b.call("/rest/v1/user_settings?on_conflict=user_id", { token: ann.token, body, headers: { prefer: "resolution=merge-duplicates" } });
  assert.equal((await up({ user_id: ann.id, clock_24h: false })).status, 201);
  assert.equal((await up({ user_id: ann.id, clock_24h: true, bezel_width: 0 })).status, 201);
  const p = await until(() => annSeen[1], "ann's second update");
  assert.equal(p.eventType, "UPDATE");
  assert.equal(p.table, "user_settings");
  assert.equal(p.new.clock_24h, true);
  assert.equal(p.new.bezel_width, 0);
  assert.equal(p.old.clock_24h, false);
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(annSeen.length, 2);
  assert.equal(bobSeen.length, 0, "another account hears nothing of ann's rows");
});

test("a procedure's writes arrive as changes; a bad subscription is refused", async (t) => {
  const b = await startTestBackend(t);
  const ann = await b.signUp("ann@example.test");
  const c = await clientFor(t, b, ann.token);
  const seen: any[] = [];
  await subscribed(c.channel("desktop-pairing").on("postgres_changes", { event: "*", schema: "public", table: "devices", filter: `user_id=eq.${ann.id}` }, (p) => seen.push(p)));
  const claim = await b.call("/rest/v1/rpc/claim_desktop_presence", { token: ann.token, body: { p_device_uuid: "pc-1", p_device_name: "Desk", p_lan_endpoint: "127.0.0.1:5000", p_public_key: null } });
  assert.equal(claim.status, 200, claim.text);
  const ins = await until(() => seen.find((p) => p.eventType === "INSERT"), "the desktop row's insert");
  assert.equal(ins.new.device_uuid, "pc-1");
  assert.equal(ins.new.is_online, true);

  await assert.rejects(subscribed(c.channel("bad").on("postgres_changes", { event: "*", schema: "public", table: "nope" }, () => undefined)), /Unknown table/);
});

test("broadcast reaches the other members of the same account", async (t) => {
  const b = await startTestBackend(t);
  const ann = await b.signUp("ann@example.test");
  const bob = await b.signUp("bob@example.test");
  const [a1, a2, b1] = await Promise.all([clientFor(t, b, ann.token), clientFor(t, b, ann.token), clientFor(t, b, bob.token)]);
  const heard: Record<string, unknown[]> = { a1: [], a2: [], b1: [] };
  const topic = "ancs-setting:room";
  const chans = { a1: a1.channel(topic), a2: a2.channel(topic), b1: b1.channel(topic) };
  for (const [k, ch] of Object.entries(chans)) ch.on("broadcast", { event: "toggle" }, (m) => heard[k].push(m.payload));
  await Promise.all(Object.values(chans).map(subscribed));
  assert.equal(await chans.a1.send({ type: "broadcast", event: "toggle", payload: { enabled: true } }), "ok");
  await until(() => heard.a2[0], "a2 hears a1");
  await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(heard.a2, [{ enabled: true }]);
  assert.deepEqual(heard.a1, [], "no echo to the sender");
  assert.deepEqual(heard.b1, [], "another account hears nothing");
});
