import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { open } from "../lib/envelope.js";
import { PhoneClient } from "../lib/client.js";
import { parseLanToken } from "../lib/lan_token.js";
import { newIdentity } from "../lib/state.js";
import { startPair } from "../testing/fake_servers.js";

let env: Awaited<ReturnType<typeof startPair>>;
before(async () => {
  env = await startPair();
});
after(async () => {
  await env.close();
});

const backendOf = () => ({ url: env.backend.running.url, apikey: env.backend.apikey });

async function pairedPhone(): Promise<PhoneClient> {
  const phone = new PhoneClient({ identity: newIdentity("Test iPhone") });
  const r = await phone.pair(env.desktop.qr(), { backend: backendOf(), email: env.account.email, password: env.account.password });
  assert.ok(r.ok, r.ok ? "" : r.error);
  assert.equal(r.value.success, true, r.value.message);
  return phone;
}

test("pair: signs in, reads the PC key, publishes its own row, seals the token", async () => {
  const phone = new PhoneClient({ identity: newIdentity("Test iPhone") });
  const r = await phone.pair(env.desktop.qr(), { backend: backendOf(), email: env.account.email, password: env.account.password });
  assert.ok(r.ok);
  assert.deepEqual({ status: r.value.status, success: r.value.success, message: r.value.message, warnings: r.value.warnings },
    { status: 200, success: true, message: "Paired successfully", warnings: [] });
  const p = r.value.pairing!;
  assert.equal(p.pc_uuid, env.desktop.pcUuid);
  assert.equal(p.pc_device_name, "TEST-PC");
  assert.equal(p.port, env.desktop.running.port);
  assert.equal(p.pc_public_key, env.desktop.publicKey);
  assert.equal(p.user_id, "user-1");
  assert.equal(env.desktop.phoneUuid, phone.phoneUuid);
  const row = env.backend.devices.get(phone.phoneUuid)!;
  assert.deepEqual([row.device_type, row.public_key, row.user_id, row.device_name], ["phone", phone.publicKey, "user-1", "Test iPhone"]);
  const key = phone.sessionKey();
  assert.ok(key.ok && key.value.equals(env.desktop.sessionKey!));
});

test("pair: refusals and local failures are told apart", async () => {
  const phone = new PhoneClient({ identity: newIdentity() });
  // The backend answers a wrong password and a missing account alike, so both fixes are said.
  for (const email of [env.account.email, "nobody@example.test"]) {
    const wrongPassword = await phone.pair(env.desktop.qr(), { backend: backendOf(), email, password: "nope" });
    assert.ok(!wrongPassword.ok);
    assert.equal(
      wrongPassword.error,
      `Sign-in as ${email} was refused (400: Invalid login credentials) at ${backendOf().url.replace(/\/+$/, "")}: wrong password, or no such account. ` +
        `If ${email} has an account there, give its password (--password or HL_PHONE_PASSWORD); to create the account, ` +
        `sign up in the window or with \`node tools/bridge/bin/bridge.js signin --email ${email} --password <password> --signup\`.`,
    );
    assert.ok(!wrongPassword.error.includes("nope"), "the password is never echoed");
  }

  const otherAccount = await phone.pair(env.desktop.qr(), { backend: backendOf(), email: "bob@example.test", password: "pw-bob" });
  assert.ok(otherAccount.ok);
  assert.deepEqual([otherAccount.value.status, otherAccount.value.success, otherAccount.value.pairing],
    [403, false, null]);
  assert.equal(otherAccount.value.message, "This phone isn't signed in to the same account as this PC");

  const wrongPcKey = await phone.pair(env.desktop.qr(), {
    session: { access_token: "jwt.of.ada", refresh_token: "", user_id: "user-1", email: "ada@example.test" },
    pcPublicKey: newIdentity().private_key.toString("base64"),
  });
  assert.ok(wrongPcKey.ok);
  assert.deepEqual([wrongPcKey.value.status, wrongPcKey.value.message], [401, "Unauthorized"]);

  const badQr: [string, RegExp][] = [
    ["not json", /not JSON/],
    [`{"port":5000,"pc_uuid":"x"}`, /no pc_ip/],
    [`{"pc_ip":"127.0.0.1","port":70000,"pc_uuid":"x"}`, /no valid port/],
    [`{"pc_ip":"127.0.0.1","port":5000}`, /no pc_uuid/],
  ];
  for (const [qr, error] of badQr) {
    const r = await phone.pair(qr, { backend: backendOf(), email: env.account.email, password: env.account.password });
    assert.ok(!r.ok && error.test(r.error), qr);
  }
  const quoted = await phone.pair(JSON.stringify(env.desktop.qr()), {
    session: { access_token: "jwt.of.bob", refresh_token: "", user_id: "user-2", email: "bob@example.test" },
    pcPublicKey: env.desktop.publicKey,
  });
  assert.ok(quoted.ok && quoted.value.status === 403, "a QR payload given as a JSON string is read too");
  const noKey = await phone.pair(JSON.stringify({ ...JSON.parse(env.desktop.qr()), pc_uuid: "unknown-pc" }), {
    backend: backendOf(), email: env.account.email, password: env.account.password,
  });
  assert.ok(!noKey.ok && /no public key for the PC unknown-pc/.test(noKey.error));
  const garbageKey = await phone.pair(env.desktop.qr(), {
    session: { access_token: "jwt.of.ada", refresh_token: "", user_id: "user-1", email: "ada@example.test" },
    pcPublicKey: Buffer.alloc(32).toString("base64"),
  });
  assert.ok(!garbageKey.ok && /garbage peer key/.test(garbageKey.error));
});

test("health: a LAN token for GET /health, the heartbeat headers and the sealed status", async () => {
  const phone = await pairedPhone();
  const beat = await phone.health({ beat: 5 });
  assert.ok(beat.ok);
  assert.equal(beat.value.status, 200);
  assert.deepEqual(beat.value.sealed && [beat.value.sealed.authed, beat.value.sealed.battery_level, beat.value.sealed.theme], [true, 85, "aurora"]);
  assert.equal(env.desktop.received.beats.at(-1), "5");

  // The token carries exactly the claim the desktop checks.
  const token = env.desktop.received.tokens.at(-1)!;
  const claim = open(env.desktop.sessionKey!, parseLanToken(token)!);
  assert.ok(claim.ok);
  assert.deepEqual(JSON.parse(claim.value.toString()), { t: "lan", m: "GET", p: "/health", u: phone.phoneUuid });

  const bye = await phone.health({ bye: true });
  assert.ok(bye.ok);
  assert.deepEqual(bye.value.body, { auth: 3, bye: true, status: "ok" });

  const anonymous = await phone.health({ anonymous: true });
  assert.ok(anonymous.ok);
  assert.deepEqual([anonymous.value.status, anonymous.value.sealed, anonymous.value.body.service], [200, null, "Harborlume Desktop"]);

  // Each token is new: two heartbeats never share ts and seq.
  const [a, b] = env.desktop.received.tokens.slice(-2).map((t) => parseLanToken(t)!);
  assert.notDeepEqual([a!.ts, a!.seq], [b!.ts, b!.seq]);
});

test("sealed replies from far off the phone's clock are refused", async () => {
  const phone = await pairedPhone();
  // The fake desktop seals with the real clock; a phone two minutes ahead
  // sees its replies as stale. The desktop refuses the phone's token first
  // for health, so the clipboard fetch shows the phone's own check.
  const ahead = new PhoneClient({ identity: phone.identity, pairing: phone.pairing, clock: () => Date.now() + 120_000 });
  const r = await ahead.clipPull();
  assert.ok(!r.ok && /The desktop's clipboard item is stale \(1\d{5}ms off\)/.test(r.error), JSON.stringify(r));
});

test("auth headers carry a token minted for that method and path only", async () => {
  const phone = await pairedPhone();
  const h = phone.authHeaders("POST", "/transfer/abc/complete?x=1");
  assert.ok(h.ok);
  assert.equal(h.value["x-device-uuid"], phone.phoneUuid);
  const claim = open(env.desktop.sessionKey!, parseLanToken(h.value["x-hl-auth"]!)!);
  assert.ok(claim.ok);
  assert.deepEqual(JSON.parse(claim.value.toString()), { t: "lan", m: "POST", p: "/transfer/abc/complete", u: phone.phoneUuid });
  const unpaired = new PhoneClient({ identity: newIdentity() }).authHeaders("GET", "/download_info");
  assert.ok(!unpaired.ok);
});

test("health: a phone whose key the desktop does not hold is refused", async () => {
  await pairedPhone(); // the desktop now holds another phone's pairing
  const stale = new PhoneClient({
    identity: newIdentity(),
    pairing: {
      pc_ip: "127.0.0.1", port: env.desktop.running.port, pc_uuid: env.desktop.pcUuid, pc_device_name: "TEST-PC",
      pc_public_key: env.desktop.publicKey, user_id: "user-1", user_email: "ada@example.test", paired_at: 0,
    },
  });
  const r = await stale.health();
  assert.ok(r.ok);
  assert.deepEqual([r.value.status, r.value.body, r.value.sealed], [403, { auth: 3, status: "unavailable" }, null]);
});

test("command: the word travels sealed; refusals keep their status and error", async () => {
  const phone = await pairedPhone();
  const cases: [string, string | undefined, { status: number; success: boolean; error: string | null; ran_by?: string }][] = [
    ["lock", undefined, { status: 200, success: true, error: null }],
    ["sleep", undefined, { status: 200, success: true, error: null, ran_by: "helper" }],
    ["session_handoff", "ab".repeat(16), { status: 200, success: true, error: null }],
    ["Lock", undefined, { status: 200, success: false, error: "Unknown command" }],
    ["", undefined, { status: 200, success: false, error: "Unknown command" }],
  ];
  for (const [word, token, expected] of cases) {
    const r = await phone.command(word, token);
    assert.ok(r.ok);
    assert.deepEqual(r.value, expected, word);
  }
  assert.deepEqual(env.desktop.received.commands.slice(-5).map((c) => [c.cmd, c.token]),
    [["lock", null], ["sleep", null], ["session_handoff", "ab".repeat(16)], ["Lock", null], ["", null]]);

  const skewed = new PhoneClient({ identity: phone.identity, pairing: phone.pairing, clock: () => Date.now() - 120_000, seqStart: 1000 });
  const stale = await skewed.command("lock");
  assert.ok(stale.ok);
  assert.deepEqual(stale.value, { status: 401, success: false, error: "stale" });

  const unpaired = new PhoneClient({ identity: newIdentity() });
  const r = await unpaired.command("lock");
  assert.ok(!r.ok && /not paired/.test(r.error));
});

test("clipboard: push text, rich text and an image; pull with and without x-clip-since", async () => {
  const phone = await pairedPhone();
  const before = await phone.clipPull();
  assert.ok(before.ok);
  assert.deepEqual(before.value.payload, {
    type: null, content_type: null, text: null, html: null, image_base64: null, timestamp: 0, source: "desktop",
  });
  const none = await phone.clipPull(0);
  assert.ok(none.ok);
  assert.deepEqual([none.value.status, none.value.payload], [204, null]);

  const pushes = [
    { kind: "text" as const, text: "héllo 🚀" },
    { kind: "html" as const, html: "<b>bold</b>", text: "bold" },
    { kind: "image" as const, image: Buffer.from([0x89, 0x50, 0x4e, 0x47, 0, 1, 2]) },
  ];
  for (const item of pushes) {
    const r = await phone.clipPush(item);
    assert.ok(r.ok);
    assert.deepEqual(r.value, { status: 200, success: true, error: null }, item.kind);
  }
  const got = env.desktop.received.clipboard.slice(-3);
  assert.deepEqual(got.map((p) => [p.content_type, p.text, p.html, p.image_base64, p.source]), [
    ["text", "héllo 🚀", null, null, "phone"],
    ["text", "bold", "<b>bold</b>", null, "phone"],
    ["image", null, null, "iVBORwABAg==", "phone"],
  ]);

  const stamp = Number(got[2]!.timestamp);
  const newer = await phone.clipPull(stamp - 1);
  assert.ok(newer.ok);
  assert.deepEqual([newer.value.status, newer.value.payload?.content_type, newer.value.payload?.source], [200, "image", "phone"]);
  const same = await phone.clipPull(stamp);
  assert.ok(same.ok);
  assert.equal(same.value.status, 204);

  const stranger = new PhoneClient({ identity: newIdentity(), pairing: phone.pairing });
  const refused = await stranger.clipPull();
  assert.ok(refused.ok);
  assert.deepEqual(refused.value, { status: 405, payload: null, error: "HTTP 405" });
});

test("a PC that is not there gives a readable error", async () => {
  const phone = new PhoneClient({
    identity: newIdentity(),
    timeoutMs: 2000,
    pairing: {
      pc_ip: "127.0.0.1", port: 1, pc_uuid: "pc", pc_device_name: "", pc_public_key: env.desktop.publicKey,
      user_id: "", user_email: "", paired_at: 0,
    },
  });
  const r = await phone.health();
  assert.ok(!r.ok);
  assert.deepEqual(r, { ok: false, error: "The desktop program is not running: nothing answers at 127.0.0.1:1.", unreachable: "desktop" });
});
