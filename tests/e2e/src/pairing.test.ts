// A phone pairs with the desktop program through the pairing QR payload and
// the backend stand-in, beats its heartbeat, is refused when it replays a
// token or a used QR code, and stays paired across a restart of the desktop program. The phone
// is told the PC listens on 127.0.0.1, so no packet leaves the machine.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { rm } from "node:fs/promises";
import { promisify } from "node:util";
import path from "node:path";
import { PUBLISHABLE_KEY, eventually, makeHome, repoRoot, startBackend, startDesktop, waitForFile, type Backend, type Desktop } from "./harness.js";
import { connect, waitForBridgeInfo, type Bridge } from "../../../tools/bridge/dist/index.js";
import { PhoneClient, newIdentity, mintRequestToken } from "../../../tools/phone/dist/lib/index.js";

const run = promisify(execFile);
const phoneCli = path.join(repoRoot, "tools", "phone", "bin", "phone.js");

async function signedInBridge(t: any, desktop: Desktop, jwt: string, userId: string): Promise<Bridge> {
  await waitForBridgeInfo(path.join(desktop.dataDir, "page-bridge.json"));
  const bridge = await connect({ file: path.join(desktop.dataDir, "page-bridge.json") });
  t.after(() => bridge.close());
  assert.equal(await bridge.invoke("set_signed_out", { signedOut: false }), null);
  assert.equal(await bridge.invoke("publish_device_key", { jwt, userId }), null);
  return bridge;
}

async function rawHealth(port: number, headers: Record<string, string>): Promise<number> {
  const r = await fetch(`http://127.0.0.1:${port}/health`, { headers });
  await r.arrayBuffer();
  return r.status;
}

test("a phone pairs through the QR payload, beats, and stays paired across a restart", async (t) => {
  const backend: Backend = await startBackend(t);
  const account = await backend.signUp("pair@example.test", "pair-password-1");
  const home = await makeHome(t);
  let desktop = await startDesktop(t, backend, home);
  const bridge = await signedInBridge(t, desktop, account.access_token, account.user.id);

  // The QR payload, pointed at loopback. A host whose adapters offer no
  // private LAN address has no QR code to show; the payload's other fields are
  // then the ones get_server_status reports.
  let qr: any;
  try {
    qr = await bridge.invoke("get_pairing_qr");
    assert.match(qr.token, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.match(qr.session_token, /^[0-9a-f]{64}$/);
    assert.deepEqual(Object.keys(qr), ["expires_at", "pc_device_name", "pc_ip", "pc_uuid", "port", "session_token", "token"]);
    const text = JSON.parse((await bridge.invoke("generate_qr_code")) as string);
    assert.deepEqual(Object.keys(text), ["pc_ip", "port", "pc_uuid", "pc_device_name", "token", "session_token", "expires_at"]);
  } catch (e: any) {
    assert.equal(e.message, "No LAN IP found");
    await assert.rejects(bridge.invoke("generate_qr_code"), { message: "No LAN IP found" });
    const server: any = await bridge.invoke("get_server_status");
    qr = { pc_ip: "127.0.0.1", port: server.port, pc_uuid: server.pc_uuid, pc_device_name: "", token: "", session_token: "", expires_at: 0 };
  }
  qr.pc_ip = "127.0.0.1";

  const phone = new PhoneClient({ identity: newIdentity("E2E iPhone"), seqStart: 1 });
  const paired = await phone.pair(qr, {
    session: { access_token: account.access_token, refresh_token: "", user_id: account.user.id, email: "pair@example.test" },
    backend: { url: backend.url, apikey: "hl-dev-publishable-key" },
  });
  assert.ok(paired.ok, paired.ok ? "" : paired.error);
  assert.equal(paired.value.status, 200);
  assert.equal(paired.value.message, "Paired successfully");

  // The stand-in shows both rows linked to each other.
  await eventually(async () => {
    const rows = await backend.rows("devices");
    const pc = rows.find((r: any) => r.device_uuid === qr.pc_uuid);
    const ph = rows.find((r: any) => r.device_uuid === phone.phoneUuid);
    return pc?.paired_to === phone.phoneUuid && ph?.paired_to === qr.pc_uuid;
  }, "both devices linked");

  // Heartbeats: the phone counts as connected. Pairing itself stamped the
  // last contact, so the page hears of the phone on its first beat after a
  // goodbye (or after a pause of 9 s).
  const beat = await phone.health({ beat: 3000 });
  assert.ok(beat.ok, beat.ok ? "" : beat.error);
  assert.equal(beat.value.status, 200);
  assert.equal(beat.value.sealed?.authed, true);
  assert.equal(((await bridge.invoke("get_connection_status")) as any).status, "connected");
  assert.equal(((await bridge.invoke("get_server_status")) as any).last_heartbeat_interval, 3000);

  let presence = bridge.next("hl:presence");
  const bye = await phone.health({ bye: true });
  assert.ok(bye.ok && bye.value.body.bye === true);
  await presence;
  assert.equal(((await bridge.invoke("get_connection_status")) as any).status, "offline");

  presence = bridge.next("hl:presence");
  assert.ok((await phone.health({ beat: 3000 })).ok);
  await presence;
  const status: any = await bridge.invoke("get_connection_status");
  assert.equal(status.status, "connected");
  const devices: any = await bridge.invoke("get_paired_devices");
  assert.equal(devices[0].phone_uuid, phone.phoneUuid);

  // The same token twice: the second is refused.
  const key = phone.sessionKey();
  assert.ok(key.ok);
  const token = mintRequestToken(key.value, phone.phoneUuid, "GET", "/health", phone.nextSeq());
  const headers = { "x-hl-auth": token, "x-device-uuid": phone.phoneUuid };
  assert.equal(await rawHealth(qr.port, headers), 200);
  assert.equal(await rawHealth(qr.port, headers), 403);
  await desktop.proc.waitFor(/🔒 LAN auth: replayed token/);

  // After a restart the phone is still paired and its requests pass.
  await bridge.close();
  assert.equal(await desktop.stop(), 0);
  desktop = await startDesktop(t, backend, home);
  await desktop.proc.waitFor(/🔐 E2E session key restored from the saved pairing/);
  await signedInBridge(t, desktop, account.access_token, account.user.id);
  const after = await phone.health({ beat: 3000 });
  assert.ok(after.ok, after.ok ? "" : after.error);
  assert.equal(after.value.status, 200);
  assert.equal(after.value.sealed?.status, "ok");
});

test("a pairing lost on the desktop is restored from the backend by the phone's heartbeat", async (t) => {
  const backend: Backend = await startBackend(t);
  const account = await backend.signUp("restore@example.test", "restore-password-1");
  const home = await makeHome(t);
  let desktop = await startDesktop(t, backend, home);
  let bridge = await signedInBridge(t, desktop, account.access_token, account.user.id);
  const server: any = await bridge.invoke("get_server_status");
  const qr = { pc_ip: "127.0.0.1", port: server.port, pc_uuid: server.pc_uuid, pc_device_name: "", token: "", session_token: "", expires_at: 0 };
  const phone = new PhoneClient({ identity: newIdentity("Restored iPhone"), seqStart: 1 });
  const paired = await phone.pair(qr, {
    session: { access_token: account.access_token, refresh_token: "", user_id: account.user.id, email: "restore@example.test" },
    backend: { url: backend.url, apikey: "hl-dev-publishable-key" },
  });
  assert.ok(paired.ok && paired.value.status === 200, JSON.stringify(paired));
  await eventually(async () => {
    const rows = await backend.rows("devices");
    return rows.find((r: any) => r.device_uuid === phone.phoneUuid)?.paired_to === server.pc_uuid;
  }, "the phone's row linked to the PC");

  // The desktop forgets the pairing file while stopped.
  await bridge.close();
  assert.equal(await desktop.stop(), 0);
  await rm(path.join(desktop.dataDir, "session.json"));
  desktop = await startDesktop(t, backend, home);
  bridge = await signedInBridge(t, desktop, account.access_token, account.user.id);
  assert.equal(((await bridge.invoke("get_connection_status")) as any).status, "no_devices");

  const beat = await phone.health({ beat: 3000 });
  assert.ok(beat.ok, beat.ok ? "" : beat.error);
  assert.equal(beat.value.status, 200);
  assert.equal(beat.value.sealed?.authed, true);
  await desktop.proc.waitFor(/✅ Session restored from Supabase: Restored iPhone/);
  await waitForFile(path.join(desktop.dataDir, "session.json"), desktop.proc);
  assert.equal(((await bridge.invoke("get_connection_status")) as any).status, "connected");
});

test("the QR code's pairing code pairs once: the same QR code again is refused, and the phone says to show a new one", async (t) => {
  const backend: Backend = await startBackend(t);
  const account = await backend.signUp("code@example.test", "code-password-1");
  const home = await makeHome(t);
  // The loopback address is the LAN address here, so the QR code is there to show.
  const desktop = await startDesktop(t, backend, home, { HL_LAN_IP: "127.0.0.1" });
  const bridge = await signedInBridge(t, desktop, account.access_token, account.user.id);
  const qr: any = await bridge.invoke("get_pairing_qr");
  const session = { access_token: account.access_token, refresh_token: "", user_id: account.user.id, email: "code@example.test" };
  const backendConfig = { url: backend.url, apikey: PUBLISHABLE_KEY };

  const firstPhone = new PhoneClient({ identity: newIdentity("First iPhone"), seqStart: 1 });
  const first = await firstPhone.pair(qr, { session, backend: backendConfig });
  assert.ok(first.ok && first.value.status === 200, JSON.stringify(first));

  // The phone's command line with the QR code the first phone used.
  const state = path.join(home, "phone");
  const env = { ...process.env, VITE_SUPABASE_URL: backend.url, VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY: PUBLISHABLE_KEY,
    HL_PHONE_EMAIL: "code@example.test", HL_PHONE_PASSWORD: "code-password-1" };
  const again = await run(process.execPath, [phoneCli, "--state", state, "pair", JSON.stringify(qr)], { env }).then(
    () => assert.fail("the used QR code paired"),
    (e: { code: number; stderr: string }) => e,
  );
  assert.equal(again.code, 1);
  assert.equal(again.stderr,
    "🔒 Pairing refused (403): the QR code expired or was used already (its code pairs once, within 60 seconds of showing).\n" +
    "   Show a new one with `node tools/bridge/bin/bridge.js invoke get_pairing_qr` and pair with that.\n");
  await desktop.proc.waitFor(/🔒 Pairing rejected: pairing code unknown, used or expired/);
  assert.equal(((await bridge.invoke("get_paired_devices")) as any)[0].phone_uuid, firstPhone.phoneUuid, "the first phone stays paired");

  // A new QR code pairs the command line's phone.
  const fresh = await run(process.execPath, [phoneCli, "--state", state, "pair", JSON.stringify(await bridge.invoke("get_pairing_qr"))], { env });
  assert.match(fresh.stdout, /✅ Paired with .* on 127\.0\.0\.1:\d+ as code@example\.test/);
});
