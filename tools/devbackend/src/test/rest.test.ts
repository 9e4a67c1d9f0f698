import assert from "node:assert/strict";
import { test } from "node:test";
import { startTestBackend, type TestBackend } from "../testing/harness.js";

const UPSERT = { "prefer": "resolution=merge-duplicates" };

async function device(b: TestBackend, token: string, row: Record<string, unknown>) {
  const r = await b.call("/rest/v1/devices?on_conflict=device_uuid", { token, body: row, headers: UPSERT });
  assert.equal(r.status, 201, r.text);
}

test("the desktop's devices upsert merges on device_uuid and the restore query finds the pairing", async (t) => {
  const b = await startTestBackend(t);
  const ann = await b.signUp("ann@example.com");
  const desktopRow = {
    user_id: ann.id,
    device_name: "ANN-PC",
    device_uuid: "pc-1",
    device_type: "desktop",
    last_online: "2025-03-01T08:15:30.123456700+00:00",
    public_key: "A".repeat(43) + "=",
    key_updated_at: "2025-03-01T08:15:30.123456800+00:00",
  };
  await device(b, ann.token, desktopRow);
  await device(b, ann.token, { ...desktopRow, device_name: "ANN-PC-2", lan_endpoint: "192.168.1.20:5000" });
  await device(b, ann.token, { user_id: ann.id, device_uuid: "phone-1", device_type: "phone", device_name: "Ann's iPhone", public_key: "P".repeat(43) + "=" });
  const rows = await b.inspect("rows/devices");
  assert.equal(rows.length, 2);
  assert.deepEqual(
    { name: rows[0].device_name, lan: rows[0].lan_endpoint, online: rows[0].last_online, key: rows[0].key_updated_at },
    { name: "ANN-PC-2", lan: "192.168.1.20:5000", online: "2025-03-01T08:15:30.123456+00:00", key: "2025-03-01T08:15:30.123456+00:00" },
  );

  const restore = (pc: string) =>
    b.call(
      "/rest/v1/devices?device_uuid=eq.phone-1&device_type=eq.phone&select=user_id,device_name,paired_at,public_key,peer:paired_to!inner(device_uuid)&peer.device_uuid=eq." + pc,
      { token: ann.token },
    );
  assert.deepEqual((await restore("pc-1")).json, [], "no pairing yet");
  const pair = await b.call("/rest/v1/rpc/pair_devices", { token: ann.token, body: { dev_a: "phone-1", dev_b: "pc-1" } });
  assert.equal(pair.status, 200);
  const found = await restore("pc-1");
  assert.equal(found.status, 200);
  assert.deepEqual(found.json, [
    { user_id: ann.id, device_name: "Ann's iPhone", paired_at: pair.json.paired_at, public_key: "P".repeat(43) + "=", peer: { device_uuid: "pc-1" } },
  ]);
  assert.deepEqual((await restore("pc-other")).json, [], "the inner embed drops a phone paired elsewhere");
  const left = await b.call("/rest/v1/devices?device_uuid=eq.phone-1&select=device_uuid,peer:paired_to(device_uuid,device_type)&peer.device_uuid=eq.pc-other", { token: ann.token });
  assert.deepEqual(left.json, [{ device_uuid: "phone-1", peer: null }], "a plain embed keeps the row");

  const key = await b.call("/rest/v1/devices?device_uuid=eq.phone%2D1&select=public_key", { token: ann.token });
  assert.deepEqual(key.json, [{ public_key: "P".repeat(43) + "=" }]);
});

test("rows are visible and writable only by their own account", async (t) => {
  const b = await startTestBackend(t);
  const ann = await b.signUp("ann@example.com");
  const bob = await b.signUp("bob@example.com");
  await device(b, ann.token, { device_uuid: "pc-ann", device_type: "desktop" });

  const cases: Array<[string, () => ReturnType<TestBackend["call"]>, number, unknown]> = [
    ["read", () => b.call("/rest/v1/devices?device_uuid=eq.pc-ann", { token: bob.token }), 200, []],
    ["update", () => b.call("/rest/v1/devices?device_uuid=eq.pc-ann", { method: "PATCH", token: bob.token, body: { device_name: "mine" }, headers: { prefer: "return=representation" } }), 200, []],
    ["delete", () => b.call("/rest/v1/devices?device_uuid=eq.pc-ann", { method: "DELETE", token: bob.token, headers: { prefer: "return=representation" } }), 200, []],
    ["upsert over the row", () => b.call("/rest/v1/devices?on_conflict=device_uuid", { token: bob.token, body: { device_uuid: "pc-ann", device_type: "desktop" }, headers: UPSERT }), 403, "42501"],
    ["insert for another account", () => b.call("/rest/v1/devices", { token: bob.token, body: { user_id: ann.id, device_uuid: "pc-x", device_type: "desktop" } }), 403, "42501"],
    ["move own row to another account", () => b.call("/rest/v1/transfer_history", { method: "PATCH", token: bob.token, body: { user_id: ann.id } }), 403, "42501"],
    ["anonymous insert", () => b.call("/rest/v1/devices", { body: { device_uuid: "pc-y" } }), 401, "42501"],
    ["anonymous procedure", () => b.call("/rest/v1/rpc/has_password", { body: {} }), 401, "42501"],
  ];
  for (const [name, run, status, want] of cases) {
    const r = await run();
    assert.equal(r.status, status, `${name}: ${r.text}`);
    if (typeof want === "string") assert.equal(r.json.code, want, name);
    else assert.deepEqual(r.json, want, name);
  }
  const rows = await b.inspect("rows/devices");
  assert.deepEqual(rows.map((r: any) => [r.device_uuid, r.user_id, r.device_name]), [["pc-ann", ann.id, null]]);
});

test("transfer history: insert with representation, patch by id, the sweep query, order and limit", async (t) => {
  const b = await startTestBackend(t);
  const ann = await b.signUp("ann@example.com");
  const row = (over: Record<string, unknown>) => ({
    filename: "a.txt", filesize_bytes: 10, folder_name: null, is_read: false, receiver_device: "pc-1", sender_device: "phone-1",
    status: "running", timestamp: "2025-03-01T08:00:00+00:00", type: "file_transfer", user_id: ann.id, ...over,
  });
  const ins = await b.call("/rest/v1/transfer_history", { token: ann.token, body: row({}), headers: { prefer: "return=representation" } });
  assert.equal(ins.status, 201);
  assert.ok(Array.isArray(ins.json) && typeof ins.json[0].id === "string");
  const id = ins.json[0].id as string;
  const bulk = await b.call("/rest/v1/transfer_history?columns=%22filename%22,%22status%22,%22timestamp%22,%22sender_device%22,%22receiver_device%22", {
    token: ann.token,
    body: [
      { filename: "b.txt", status: "paused", timestamp: "2025-03-01T12:00:00Z", sender_device: "pc-1", receiver_device: "phone-1" },
      { filename: "c.txt", status: "successful", timestamp: "2025-03-01T07:00:00Z", sender_device: "pc-1", receiver_device: "phone-1" },
      { filename: "d.txt", status: "paused", timestamp: "2025-03-01T06:00:00Z", sender_device: "pc-2", receiver_device: "phone-1" },
    ],
  });
  assert.equal(bulk.status, 201);
  assert.equal(bulk.text, "", "the default is return=minimal");

  const sweep = await b.call(
    "/rest/v1/transfer_history?select=id,filename&type=eq.file_transfer&status=in.(paused,running)&timestamp=lt.2025-03-01T09:00:00Z&or=(sender_device.eq.pc-1,receiver_device.eq.pc-1)&limit=200",
    { token: ann.token },
  );
  assert.deepEqual(sweep.json, [{ id, filename: "a.txt" }]);

  const patch = await b.call(`/rest/v1/transfer_history?id=eq.${id}`, { method: "PATCH", token: ann.token, body: { status: "failed" }, headers: { prefer: "return=representation" } });
  assert.deepEqual([patch.status, patch.json.length, patch.json[0].status], [200, 1, "failed"]);
  const gone = await b.call("/rest/v1/transfer_history?id=eq.00000000-0000-4000-8000-000000000000", { method: "PATCH", token: ann.token, body: { status: "failed" }, headers: { prefer: "return=representation" } });
  assert.deepEqual([gone.status, gone.json], [200, []], "a patch that matches nothing answers an empty array");

  const ordered = await b.call("/rest/v1/transfer_history?select=filename&order=timestamp.desc&limit=2&offset=1", { token: ann.token, headers: { prefer: "count=exact" } });
  assert.deepEqual(ordered.json, [{ filename: "a.txt" }, { filename: "c.txt" }]);
  assert.equal(ordered.headers.get("content-range"), "1-2/4");

  const one = await b.call("/rest/v1/transfer_history?filename=eq.b.txt&select=status", { token: ann.token, headers: { accept: "application/vnd.pgrst.object+json" } });
  assert.deepEqual(one.json, { status: "paused" });
  const many = await b.call("/rest/v1/transfer_history?select=status", { token: ann.token, headers: { accept: "application/vnd.pgrst.object+json" } });
  assert.deepEqual([many.status, many.json.code], [406, "PGRST116"]);

  const del = await b.call("/rest/v1/transfer_history?status=eq.paused", { method: "DELETE", token: ann.token });
  assert.equal(del.status, 204);
  assert.equal((await b.inspect("rows/transfer_history")).length, 2);
});

test("upserts keyed by user_id and unique columns", async (t) => {
  const b = await startTestBackend(t);
  const ann = await b.signUp("ann@example.com");
  const bob = await b.signUp("bob@example.com");
  for (const body of [{ user_id: ann.id, clock_24h: true, updated_at: "2025-01-01T00:00:00.000Z" }, { user_id: ann.id, wallpaper_id: "cobalt-halo", updated_at: "2025-01-02T00:00:00.000Z" }]) {
    const r = await b.call("/rest/v1/user_settings?on_conflict=user_id", { token: ann.token, body, headers: UPSERT });
    assert.equal(r.status, 201, r.text);
  }
  const s = await b.call("/rest/v1/user_settings?select=clock_24h,wallpaper_id,updated_at", { token: ann.token });
  assert.deepEqual(s.json, [{ clock_24h: true, wallpaper_id: "cobalt-halo", updated_at: "2025-01-02T00:00:00+00:00" }]);

  const name = (token: string, id: string, username: string) => b.call(`/rest/v1/profiles?id=eq.${id}`, { method: "PATCH", token, body: { username } });
  assert.equal((await name(ann.token, ann.id, "ann")).status, 204);
  const taken = await name(bob.token, bob.id, "ann");
  assert.equal(taken.status, 409);
  assert.equal(taken.json.code, "23505");
  assert.match(taken.json.message, /duplicate key/);

  const dup = await b.call("/rest/v1/user_settings", { token: ann.token, body: { clock_24h: false } });
  assert.deepEqual([dup.status, dup.json.code], [409, "23505"], "an insert without resolution refuses the existing key");
  const ignored = await b.call("/rest/v1/user_settings", { token: ann.token, body: { clock_24h: false }, headers: { prefer: "resolution=ignore-duplicates,return=representation" } });
  assert.deepEqual([ignored.status, ignored.json], [201, []]);
  const wrongKey = await b.call("/rest/v1/user_settings?on_conflict=clock_24h", { token: ann.token, body: { clock_24h: false }, headers: UPSERT });
  assert.deepEqual([wrongKey.status, wrongKey.json.code], [400, "42P10"]);
});

test("bad input gets a clear 4xx in the REST shape and changes nothing", async (t) => {
  const b = await startTestBackend(t);
  const ann = await b.signUp("ann@example.com");
  await device(b, ann.token, { device_uuid: "pc-1", device_type: "desktop" });
  const cases: Array<[string, string, Parameters<TestBackend["call"]>[1], number, string]> = [
    ["unknown filter column", "/rest/v1/devices?nope=eq.1", {}, 400, "42703"],
    ["unknown select column", "/rest/v1/devices?select=id,secret", {}, 400, "42703"],
    ["unknown order column", "/rest/v1/devices?order=nope.asc", {}, 400, "42703"],
    ["unknown embed", "/rest/v1/devices?select=id,owner:user_id(id)", {}, 400, "PGRST200"],
    ["filter on a missing embed", "/rest/v1/devices?peer.device_uuid=eq.x", {}, 400, "PGRST108"],
    ["bad operator", "/rest/v1/devices?device_uuid=like2.x", {}, 400, "PGRST100"],
    ["injection in a column name", "/rest/v1/devices?select=id%22%20FROM%20users--", {}, 400, "PGRST100"],
    ["bad uuid operand", "/rest/v1/devices?id=eq.1%20OR%201%3D1", {}, 400, "22P02"],
    ["unknown table", "/rest/v1/users", {}, 404, "PGRST205"],
    ["unknown insert column", "/rest/v1/devices", { body: { device_uuid: "x", password_hash: "y" } }, 400, "PGRST204"],
    ["wrong type", "/rest/v1/devices", { body: { device_uuid: "x", is_online: "yes" } }, 400, "22P02"],
    ["missing not-null column", "/rest/v1/devices", { body: { device_name: "x" } }, 400, "23502"],
    ["check rule", "/rest/v1/devices", { body: { device_uuid: "x", device_type: "toaster" } }, 400, "23514"],
    ["bad json", "/rest/v1/devices", { rawBody: "{\"device_uuid\": " }, 400, "PGRST102"],
    ["body not an object", "/rest/v1/devices", { body: [1, 2] }, 400, "PGRST102"],
    ["bad batch", "/rest/v1/devices", { body: [{ device_uuid: "ok-1", device_type: "phone" }, { device_uuid: "ok-2", device_type: "phone", port: 0 }] }, 400, "23514"],
    ["patch with a bad column", "/rest/v1/devices?device_uuid=eq.pc-1", { method: "PATCH", body: { nope: 1 } }, 400, "PGRST204"],
    ["unsupported method", "/rest/v1/devices", { method: "PUT", body: {} }, 405, "PGRST117"],
    ["bad limit", "/rest/v1/devices?limit=-5", {}, 400, "PGRST100"],
    ["nested embed", "/rest/v1/devices?select=id,peer:paired_to(id,p2:paired_to(id))", {}, 400, "PGRST100"],
    ["deep logic", `/rest/v1/devices?or=${"(or".repeat(40)}(id.eq.1${")".repeat(41)}`, {}, 400, "PGRST100"],
  ];
  for (const [name, path, init, status, code] of cases) {
    const r = await b.call(path, { token: ann.token, ...init });
    assert.equal(r.status, status, `${name}: ${r.text}`);
    assert.equal(r.json?.code, code, name);
    assert.equal(typeof r.json.message, "string", name);
  }
  const rows = await b.inspect("rows/devices");
  assert.deepEqual(rows.map((r: any) => r.device_uuid), ["pc-1"], "a failed batch leaves no half of it behind");
  const big = await b.call("/rest/v1/devices", { token: ann.token, rawBody: JSON.stringify({ device_uuid: "x".repeat(2 * 1024 * 1024) }) });
  assert.equal(big.status, 413);
  // The server still answers after all of that.
  assert.equal((await b.call("/rest/v1/devices", { token: ann.token })).status, 200);
});

test("pattern, null and negated filters", async (t) => {
  const b = await startTestBackend(t);
  const ann = await b.signUp("ann@example.com");
  for (const [uuid, name] of [["d1", "Ann's iPhone"], ["d2", "ANN-PC"], ["d3", null], ["d4", "a_b[1]"]]) {
    await b.call("/rest/v1/devices", { token: ann.token, body: { device_uuid: uuid, device_name: name } });
  }
  const cases: Array<[string, string[]]> = [
    ["device_name=like.Ann*", ["d1"]],
    ["device_name=like.%25PC", ["d2"]],
    ["device_name=ilike.ann*", ["d1", "d2"]],
    ["device_name=like.a_b[1]", ["d4"]],
    ["device_name=like.a?b*", []],
    ["device_name=is.null", ["d3"]],
    ["device_name=not.is.null&order=device_uuid.desc", ["d4", "d2", "d1"]],
    ["device_uuid=not.in.(d1,d2)", ["d3", "d4"]],
    ["not.or=(device_uuid.eq.d1,device_name.is.null)", ["d2", "d4"]],
    ["device_uuid=gte.d2&device_uuid=lt.d4", ["d2", "d3"]],
    ["order=device_name.asc.nullsfirst&limit=2", ["d3", "d2"]],
  ];
  for (const [query, want] of cases) {
    const r = await b.call(`/rest/v1/devices?select=device_uuid&${query}`, { token: ann.token });
    assert.equal(r.status, 200, `${query}: ${r.text}`);
    assert.deepEqual(r.json.map((x: any) => x.device_uuid), want, query);
  }
});

test("the page's origin may call the routes; the inspection route stays closed to pages", async (t) => {
  const b = await startTestBackend(t);
  const pre = await fetch(`${b.url}/rest/v1/devices`, { method: "OPTIONS", headers: { origin: "http://localhost:1420", "access-control-request-method": "POST" } });
  assert.equal(pre.status, 204);
  assert.equal(pre.headers.get("access-control-allow-origin"), "*");
  for (const h of ["apikey", "authorization", "prefer", "x-client-info"]) assert.match(pre.headers.get("access-control-allow-headers") ?? "", new RegExp(h));
  const err = await b.call("/rest/v1/nope", {});
  assert.equal(err.headers.get("access-control-allow-origin"), "*", "errors carry the header too, so the page can read them");
  const ins = await fetch(`${b.url}/__inspect/calls`, { headers: { "x-hl-inspect-key": "test-inspect-key" } });
  assert.equal(ins.headers.get("access-control-allow-origin"), null);
});
