// The status function's diagnostic mode: the test push to the paired phone,
// with the outcome the inspection route sets for that phone.

import assert from "node:assert/strict";
import { test } from "node:test";
import { INSPECT_KEY, startTestBackend, type TestBackend } from "../testing/harness.js";

async function device(b: TestBackend, token: string, row: Record<string, unknown>) {
  const r = await b.call("/rest/v1/devices?on_conflict=device_uuid", { token, body: row, headers: { prefer: "resolution=merge-duplicates" } });
  assert.equal(r.status, 201, r.text);
}

async function pushState(b: TestBackend, body: unknown) {
  return fetch(`${b.url}/__inspect/push-state`, {
    method: "POST",
    headers: { "x-hl-inspect-key": INSPECT_KEY, "content-type": "application/json" },
    body: JSON.stringify(body),
  });
}

test("a test push reports what it would meet at the paired phone", async (t) => {
  const b = await startTestBackend(t);
  const ann = await b.signUp("ann@example.com");
  await device(b, ann.token, { device_uuid: "pc-1", device_type: "desktop" });
  const push = () =>
    b.call("/functions/v1/desktop-status-notification", {
      apikey: null,
      token: ann.token,
      body: { device_name: "ANN-PC", diagnostic: true, event_type: "test", pc_uuid: "pc-1", user_id: ann.id },
    });

  const unpaired = await push();
  assert.deepEqual([unpaired.status, unpaired.json.error], [404, "no paired phone"]);

  await device(b, ann.token, { device_uuid: "phone-1", device_type: "phone" });
  const paired = await b.call("/rest/v1/rpc/pair_devices", { token: ann.token, body: { dev_a: "pc-1", dev_b: "phone-1" } });
  assert.equal(paired.status, 200, paired.text);
  const noToken = await push();
  assert.deepEqual([noToken.status, noToken.json.error], [404, "no push token for the paired phone"]);

  const cases: Array<[string, number, string]> = [
    ["delivered", 200, '"status":"ok"'],
    ["DeviceNotRegistered", 200, "DeviceNotRegistered"],
    ["InvalidCredentials", 200, "InvalidCredentials"],
    ["MismatchSenderId", 200, "MismatchSenderId"],
    ["server-error", 500, ""],
  ];
  for (const [state, status, marker] of cases) {
    assert.equal((await pushState(b, { device_uuid: "phone-1", state })).status, 200);
    const r = await push();
    assert.equal(r.status, status, state);
    if (marker === "") assert.equal(r.text, "", state);
    else assert.ok(r.text.includes(marker), `${state}: ${r.text}`);
  }
  assert.ok((await (async () => {
    await pushState(b, { device_uuid: "phone-1", state: "delivered" });
    return (await push()).text;
  })()).includes("receipts"));

  // Without diagnostic the function only takes the event.
  const plain = await b.call("/functions/v1/desktop-status-notification", {
    apikey: null,
    token: ann.token,
    body: { device_name: "ANN-PC", event_type: "test", pc_uuid: "pc-1", user_id: ann.id },
  });
  assert.deepEqual(plain.json, { success: true });

  assert.equal((await pushState(b, { device_uuid: "phone-1", state: "maybe" })).status, 400);
  const noKey = await fetch(`${b.url}/__inspect/push-state`, { method: "POST", body: "{}" });
  assert.equal(noKey.status, 404);
});
