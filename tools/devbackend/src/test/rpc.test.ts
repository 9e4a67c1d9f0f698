import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { test } from "node:test";
import { startTestBackend, type TestBackend } from "../testing/harness.js";

async function device(b: TestBackend, token: string, row: Record<string, unknown>) {
  const r = await b.call("/rest/v1/devices?on_conflict=device_uuid", { token, body: row, headers: { prefer: "resolution=merge-duplicates" } });
  assert.equal(r.status, 201, r.text);
}

const rpc = (b: TestBackend, token: string | undefined, name: string, body: unknown) => b.call(`/rest/v1/rpc/${name}`, { token, body });

async function rowOf(b: TestBackend, uuid: string) {
  return ((await b.inspect("rows/devices")) as any[]).find((r) => r.device_uuid === uuid);
}

test("pair_devices links both rows and drops earlier links", async (t) => {
  const b = await startTestBackend(t);
  const ann = await b.signUp("ann@example.com");
  const bob = await b.signUp("bob@example.com");
  for (const [uuid, type] of [["phone-1", "phone"], ["phone-2", "phone"], ["pc-1", "desktop"]]) await device(b, ann.token, { device_uuid: uuid, device_type: type });
  await device(b, bob.token, { device_uuid: "pc-bob", device_type: "desktop" });

  assert.equal((await rpc(b, ann.token, "pair_devices", { dev_a: "phone-1", dev_b: "pc-1" })).status, 200);
  assert.deepEqual([(await rowOf(b, "phone-1")).paired_to, (await rowOf(b, "pc-1")).paired_to], ["pc-1", "phone-1"]);
  const again = await rpc(b, ann.token, "pair_devices", { dev_a: "phone-2", dev_b: "pc-1" });
  assert.deepEqual(Object.keys(again.json).sort(), ["dev_a", "dev_b", "paired_at", "success"]);
  assert.deepEqual(
    [(await rowOf(b, "phone-1")).paired_to, (await rowOf(b, "phone-2")).paired_to, (await rowOf(b, "pc-1")).paired_to],
    [null, "pc-1", "phone-2"],
  );

  const refused: Array<[Record<string, unknown>, number, string]> = [
    [{ dev_a: "phone-1", dev_b: "pc-bob" }, 400, "P0001"],
    [{ dev_a: "phone-1", dev_b: "phone-1" }, 400, "P0001"],
    [{ dev_a: "phone-1", dev_b: "nowhere" }, 400, "P0001"],
    [{ dev_a: "phone-1" }, 404, "PGRST202"],
    [{ p_dev_a: "phone-1", p_dev_b: "pc-1" }, 404, "PGRST202"],
    [{ dev_a: 1, dev_b: "pc-1" }, 400, "22P02"],
  ];
  for (const [body, status, code] of refused) {
    const r = await rpc(b, ann.token, "pair_devices", body);
    assert.deepEqual([r.status, r.json.code], [status, code], JSON.stringify(body));
  }
  assert.equal((await rowOf(b, "pc-bob")).paired_to, null);
});

test("presence, offline, notification-mirroring status and unpairing", async (t) => {
  const b = await startTestBackend(t);
  const ann = await b.signUp("ann@example.com");
  await device(b, ann.token, { device_uuid: "pc-1", device_type: "desktop" });
  await device(b, ann.token, { device_uuid: "phone-1", device_type: "phone" });
  await rpc(b, ann.token, "pair_devices", { dev_a: "phone-1", dev_b: "pc-1" });

  const up = await rpc(b, ann.token, "update_device_presence", { p_device_uuid: "pc-1", p_lan_endpoint: "192.168.1.20:5000" });
  assert.deepEqual(up.json, { success: true, device_uuid: "pc-1", lan_endpoint: "192.168.1.20:5000" });
  let pc = await rowOf(b, "pc-1");
  assert.deepEqual([pc.lan_endpoint, pc.ip_address, pc.port, pc.is_online], ["192.168.1.20:5000", "192.168.1.20", 5000, true]);

  const bad: Array<[string, Record<string, unknown>, number, string]> = [
    ["update_device_presence", { p_device_uuid: "pc-1", p_lan_endpoint: "192.168.1.20" }, 400, "22023"],
    ["update_device_presence", { p_device_uuid: "pc-1", p_lan_endpoint: "192.168.1.20:70000" }, 400, "22023"],
    ["update_device_presence", { p_device_uuid: "pc-none", p_lan_endpoint: "10.0.0.1:5000" }, 404, "P0002"],
    ["update_ancs_status", { p_device_uuid: "pc-none", p_status: "off" }, 404, "P0002"],
    ["update_ancs_status", { p_device_uuid: "pc-1", p_status: "" }, 400, "22023"],
    ["mark_device_offline", { p_device_uuid: "pc-1", extra: 1 }, 404, "PGRST202"],
    ["drop_everything", {}, 404, "PGRST202"],
  ];
  for (const [name, body, status, code] of bad) {
    const r = await rpc(b, ann.token, name, body);
    assert.deepEqual([r.status, r.json.code], [status, code], `${name} ${JSON.stringify(body)}`);
  }

  assert.deepEqual((await rpc(b, ann.token, "update_ancs_status", { p_device_uuid: "pc-1", p_status: "connected" })).json, { success: true });
  assert.deepEqual((await rpc(b, ann.token, "mark_device_offline", { p_device_uuid: "pc-1" })).json, { success: true, updated: 1 });
  pc = await rowOf(b, "pc-1");
  assert.deepEqual([pc.is_online, pc.ancs_status, pc.paired_to], [false, "connected", "phone-1"]);

  await b.call("/rest/v1/transfer_history", { token: ann.token, body: { filename: "a", sender_device: "phone-1", receiver_device: "pc-1" } });
  const un = await rpc(b, ann.token, "unpair_devices", {});
  assert.deepEqual(un.json, { success: true, unpaired: 2, history_cleared: 1 });
  assert.deepEqual([(await rowOf(b, "pc-1")).paired_to, (await rowOf(b, "phone-1")).paired_to], [null, null]);
  assert.deepEqual(await b.inspect("rows/transfer_history"), []);
  // The vendor's client sends no body at all for a procedure without arguments.
  const empty = await b.call("/rest/v1/rpc/unpair_devices", { token: ann.token, method: "POST" });
  assert.equal(empty.status, 200);
});

test("claim_desktop_presence creates, refreshes and only moves a desktop with its claim secret", async (t) => {
  const b = await startTestBackend(t);
  const ann = await b.signUp("ann@example.com");
  const bob = await b.signUp("bob@example.com");
  const secret = "ab".repeat(32);
  const args = { p_device_uuid: "pc-1", p_device_name: "ANN-PC", p_lan_endpoint: "192.168.1.20:5000", p_public_key: "K1" };

  const first = await rpc(b, ann.token, "claim_desktop_presence", { ...args, p_claim_secret: secret });
  assert.equal(first.status, 200, first.text);
  assert.deepEqual([first.json.user_id, first.json.device_type, first.json.public_key, first.json.port], [ann.id, "desktop", "K1", 5000]);
  const same = await rpc(b, ann.token, "claim_desktop_presence", { ...args, p_device_name: "ANN-PC-2", p_public_key: null });
  assert.deepEqual([same.json.device_name, same.json.public_key], ["ANN-PC-2", "K1"], "a null key keeps the stored one");

  const cases: Array<[string, Record<string, unknown>, number, string]> = [
    ["another account without the secret", args, 403, "42501"],
    ["another account with a wrong secret", { ...args, p_claim_secret: "cd".repeat(32) }, 403, "42501"],
    ["a short secret", { ...args, p_claim_secret: "short" }, 400, "22023"],
    ["a number as key", { ...args, p_public_key: 5 }, 400, "22P02"],
  ];
  for (const [name, body, status, code] of cases) {
    const r = await rpc(b, bob.token, "claim_desktop_presence", body);
    assert.deepEqual([r.status, r.json.code], [status, code], name);
  }
  assert.equal((await rowOf(b, "pc-1")).user_id, ann.id);

  const moved = await rpc(b, bob.token, "claim_desktop_presence", { ...args, p_claim_secret: secret });
  assert.equal(moved.status, 200);
  assert.equal((await rowOf(b, "pc-1")).user_id, bob.id);
  const calls = await b.inspect("calls");
  assert.ok(calls.length > 0);
  assert.ok(!JSON.stringify(calls).includes(secret), "the claim secret is not kept in the call record");
});

test("helper credentials: registered for an own desktop, then accepted by the status function", async (t) => {
  const b = await startTestBackend(t);
  const ann = await b.signUp("ann@example.com");
  const bob = await b.signUp("bob@example.com");
  await device(b, ann.token, { device_uuid: "pc-1", device_type: "desktop" });
  await device(b, ann.token, { device_uuid: "phone-1", device_type: "phone" });
  const secret = "helper-secret-text";
  const digest = createHash("sha256").update(secret).digest("hex");

  const refused: Array<[string, Record<string, unknown>, number, string]> = [
    [bob.token, { p_pc_uuid: "pc-1", p_secret_hash: digest }, 404, "P0002"],
    [ann.token, { p_pc_uuid: "phone-1", p_secret_hash: digest }, 404, "P0002"],
    [ann.token, { p_pc_uuid: "pc-1", p_secret_hash: digest.slice(1) }, 400, "22023"],
  ];
  for (const [token, body, status, code] of refused) {
    const r = await rpc(b, token, "register_helper_credential", body);
    assert.deepEqual([r.status, r.json.code], [status, code], JSON.stringify(body));
  }
  const ok = await rpc(b, ann.token, "register_helper_credential", { p_pc_uuid: "pc-1", p_secret_hash: digest.toUpperCase() });
  assert.deepEqual([ok.status, ok.json], [200, { success: true }]);

  const fn = (headers: Record<string, string>, body: unknown) => b.call("/functions/v1/desktop-status-notification", { apikey: null, headers, body });
  const event = { device_name: "ANN-PC", event_type: "lock", pc_uuid: "pc-1" };
  assert.deepEqual((await fn({ "x-hl-device-secret": secret }, event)).json, { success: true });
  assert.equal((await fn({ "x-hl-device-secret": "guess" }, event)).status, 401);
  assert.equal((await fn({ "x-hl-device-secret": secret }, { ...event, pc_uuid: "pc-2" })).status, 401);

  const recorded = (await b.inspect("calls")).filter((c: any) => c.kind === "function" && c.name === "desktop-status-notification");
  assert.deepEqual(
    recorded.map((c: any) => [c.name, c.status, c.auth, c.user_id]),
    [["desktop-status-notification", 200, "device-secret", ann.id], ["desktop-status-notification", 401, "device-secret", null], ["desktop-status-notification", 401, "device-secret", null]],
  );
  assert.ok(!JSON.stringify(recorded).includes(secret), "the device secret is not recorded");
});

test("the status function with the account's token, and its refusals", async (t) => {
  const b = await startTestBackend(t);
  const ann = await b.signUp("ann@example.com");
  const bob = await b.signUp("bob@example.com");
  await device(b, bob.token, { device_uuid: "pc-bob", device_type: "desktop" });
  const body = { device_name: "ANN-PC", event_type: "online", pc_uuid: "pc-1", user_id: ann.id };
  const send = (init: Parameters<TestBackend["call"]>[1]) => b.call("/functions/v1/desktop-status-notification", { apikey: null, ...init });

  const ok = await send({ token: ann.token, body });
  assert.deepEqual([ok.status, ok.json], [200, { success: true }]);
  const cases: Array<[string, Parameters<TestBackend["call"]>[1], number]> = [
    ["no authorisation", { body }, 401],
    ["forged token", { token: "a.b.c", body }, 401],
    ["another account's user_id", { token: bob.token, body }, 403],
    ["another account's PC", { token: ann.token, body: { ...body, pc_uuid: "pc-bob" } }, 403],
    ["no event_type", { token: ann.token, body: { pc_uuid: "pc-1" } }, 400],
    ["not JSON", { token: ann.token, rawBody: "event=online" }, 400],
    ["GET", { token: ann.token, method: "GET" }, 405],
  ];
  for (const [name, init, status] of cases) assert.equal((await send(init)).status, status, name);
  const unknown = await b.call("/functions/v1/helper-nope", { apikey: null, token: ann.token, body: {} });
  assert.deepEqual([unknown.status, unknown.json.code], [404, "NOT_FOUND"]);

  const calls = await b.inspect("calls");
  assert.deepEqual(calls[0].body, body);
  assert.deepEqual([calls[0].kind, calls[0].user_id, calls[0].auth, typeof calls[0].time], ["function", ann.id, "jwt", "string"]);
});

test("has_password and the inspection route", async (t) => {
  const b = await startTestBackend(t);
  const ann = await b.signUp("ann@example.com");
  assert.deepEqual((await rpc(b, ann.token, "has_password", {})).json, true);
  const wrong = await fetch(`${b.url}/__inspect/calls`, { headers: { "x-hl-inspect-key": "guess" } });
  assert.equal(wrong.status, 404);
  assert.equal((await fetch(`${b.url}/__inspect/calls`)).status, 404);
  assert.equal((await fetch(`${b.url}/__inspect/rows/users`, { headers: { "x-hl-inspect-key": "test-inspect-key" } })).status, 404);
  const calls = await b.inspect("calls");
  assert.deepEqual(calls.map((c: any) => [c.kind, c.name, c.user_id, c.status, c.body]), [["rpc", "has_password", ann.id, 200, {}]]);
  const bob = await b.signUp("bob@example.com");
  await device(b, bob.token, { device_uuid: "pc-bob", device_type: "desktop" });
  const gone = await fetch(`${b.url}/__inspect/delete-user/${bob.id}`, { method: "POST", headers: { "x-hl-inspect-key": "test-inspect-key" } });
  assert.equal(gone.status, 200);
  const deleted = await b.call("/auth/v1/user", { token: bob.token });
  assert.deepEqual([deleted.status, deleted.json.error_code], [403, "user_not_found"]);
  assert.deepEqual((await b.inspect("rows/devices")).map((r: any) => r.device_uuid), [], "the account's rows went with it");
  const reset = await fetch(`${b.url}/__inspect/reset`, { method: "POST", headers: { "x-hl-inspect-key": "test-inspect-key" } });
  assert.equal(reset.status, 200);
  assert.deepEqual(await b.inspect("calls"), []);
  assert.equal((await b.call("/auth/v1/user", { token: ann.token })).status, 403, "the reset removed the account");
});

test("a hold leaves the requests under its paths unanswered and unprocessed; ending it drops them", async (t) => {
  const b = await startTestBackend(t);
  const ann = await b.signUp("ann@example.com");
  const hold = (body: unknown) => fetch(`${b.url}/__inspect/hold`, { method: "POST", headers: { "x-hl-inspect-key": "test-inspect-key" }, body: JSON.stringify(body) });
  for (const bad of [{}, { paths: "/auth/v1/logout" }, { paths: ["auth/v1/logout"] }, { paths: ["/"] }, { paths: [3] }]) assert.equal((await hold(bad)).status, 400, JSON.stringify(bad));
  assert.equal((await fetch(`${b.url}/__inspect/hold`, { method: "POST", body: JSON.stringify({ paths: ["/auth/v1/logout"] }) })).status, 404, "no hold without the key");
  assert.equal((await hold({ paths: ["/auth/v1/logout"] })).status, 200);
  const logout = b.call("/auth/v1/logout?scope=local", { method: "POST", token: ann.token }).then(
    (r) => r.status,
    () => "dropped",
  );
  while ((await b.inspect("held")).length === 0) await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(await b.inspect("held"), [{ method: "POST", path: "/auth/v1/logout" }]);
  assert.equal((await b.call("/auth/v1/user", { token: ann.token })).status, 200, "other paths answer; the held logout ended nothing");
  assert.equal((await hold({ paths: [] })).status, 200);
  assert.equal(await logout, "dropped");
  assert.deepEqual(await b.inspect("held"), []);
  assert.equal((await b.call("/auth/v1/user", { token: ann.token })).status, 200, "the dropped logout was never processed");
  assert.equal((await b.call("/auth/v1/logout?scope=local", { method: "POST", token: ann.token })).status, 204, "after the hold, a logout is answered");
  assert.equal((await b.call("/auth/v1/user", { token: ann.token })).status, 403);
});

test("the inspection route is off without a key", async (t) => {
  const b = await startTestBackend(t, { HL_DEV_INSPECT_KEY: "" });
  const r = await fetch(`${b.url}/__inspect/calls`, { headers: { "x-hl-inspect-key": "" } });
  assert.equal(r.status, 404);
});

test("commands queued for the helper are handed out once, to the PC's registered secret only", async (t) => {
  const b = await startTestBackend(t);
  const ann = await b.signUp("ann@example.com");
  const bob = await b.signUp("bob@example.com");
  await device(b, ann.token, { device_uuid: "pc-1", device_type: "desktop" });
  await device(b, ann.token, { device_uuid: "phone-1", device_type: "phone" });
  const secret = "helper-secret-text";
  await rpc(b, ann.token, "register_helper_credential", { p_pc_uuid: "pc-1", p_secret_hash: createHash("sha256").update(secret).digest("hex") });
  const fn = (name: string, init: Parameters<TestBackend["call"]>[1]) => b.call(`/functions/v1/${name}`, { apikey: null, ...init });
  const envelope = { n: "AAAAAAAAAAAAAAAA", c: "BBBB", ts: 1700000000000, seq: 1 };

  assert.deepEqual((await fn("queue-helper-command", { token: ann.token, body: { pc_uuid: "pc-1", envelope } })).json, { success: true, queued: 1 });
  assert.deepEqual((await fn("queue-helper-command", { token: ann.token, body: { pc_uuid: "pc-1", envelope: JSON.stringify({ ...envelope, seq: 2 }) } })).json, { success: true, queued: 2 });
  const refused: Array<[string, Parameters<TestBackend["call"]>[1], number]> = [
    ["another account's PC", { token: bob.token, body: { pc_uuid: "pc-1", envelope } }, 403],
    ["a phone", { token: ann.token, body: { pc_uuid: "phone-1", envelope } }, 403],
    ["no envelope", { token: ann.token, body: { pc_uuid: "pc-1" } }, 400],
    ["the helper's secret instead of a token", { headers: { "x-hl-device-secret": secret }, body: { pc_uuid: "pc-1", envelope } }, 401],
  ];
  for (const [name, init, status] of refused) assert.equal((await fn("queue-helper-command", init)).status, status, name);

  assert.equal((await fn("helper-poll", { token: ann.token, body: { pc_uuid: "pc-1" } })).status, 401, "polling needs the device secret");
  assert.equal((await fn("helper-poll", { headers: { "x-hl-device-secret": "guess" }, body: { pc_uuid: "pc-1" } })).status, 401);
  const poll = await fn("helper-poll", { headers: { "x-hl-device-secret": secret }, body: { pc_uuid: "pc-1" } });
  assert.deepEqual(poll.json, { commands: [JSON.stringify(envelope), JSON.stringify({ ...envelope, seq: 2 })] });
  assert.deepEqual((await fn("helper-poll", { headers: { "x-hl-device-secret": secret }, body: { pc_uuid: "pc-1" } })).json, { commands: [] });
});
