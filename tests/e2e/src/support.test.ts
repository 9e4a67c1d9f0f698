// Support and diagnostics through the real desktop program: the support-logs
// folder holds the tails of the logs (asked for by the page and by the
// harborlume://support-logs link, and by no link that only begins like it),
// nothing is launched while the opener only journals, the system information
// commands answer, and the test push reaches the backend stand-in in
// diagnostic mode with each outcome reported. Every request goes to 127.0.0.1.

import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { readFile, rm, stat, writeFile } from "node:fs/promises";
import path from "node:path";
import { eventually, INSPECT_KEY, makeHome, PUBLISHABLE_KEY, startBackend, startDesktop } from "./harness.js";
import { connect, waitForBridgeInfo } from "harborlume-bridge";
import { newIdentity, PhoneClient } from "../../../tools/phone/dist/lib/index.js";

test("the support folder holds the log tails, by command and by link", async (t) => {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home);
  // The user's own temporary folder ($HOME/.cache here), not the shared one.
  const supportDir = path.join(home, ".cache", "Harborlume logs");
  const journal = path.join(home, "data", "Harborlume", "host-actions.log");
  await waitForBridgeInfo(path.join(desktop.dataDir, "page-bridge.json"));
  const bridge = await connect({ file: path.join(desktop.dataDir, "page-bridge.json") });
  t.after(() => bridge.close());

  await writeFile(path.join(desktop.dataDir, "ancs.log"), "[12-15 10:00:00] bonded with the phone\n");
  assert.equal(await bridge.invoke("open_support_logs"), null);
  const ownLog = await readFile(path.join(desktop.dataDir, "harborlume.log"), "utf8");
  const copied = await readFile(path.join(supportDir, "harborlume.log"), "utf8");
  assert.ok(copied.length > 0 && ownLog.startsWith(copied), "the copy is the log as it was");
  assert.equal(await readFile(path.join(supportDir, "ancs.log"), "utf8"), "[12-15 10:00:00] bonded with the phone\n");
  // The copies hold pairing lines: for the user's eyes alone.
  assert.equal((await stat(supportDir)).mode & 0o777, 0o700);
  for (const name of ["harborlume.log", "ancs.log"]) assert.equal((await stat(path.join(supportDir, name))).mode & 0o777, 0o600, name);
  assert.match(await readFile(journal, "utf8"), new RegExp(`Z show in folder ${supportDir}/harborlume\\.log\\n`));

  assert.equal(await bridge.invoke("open_network_settings"), null);
  assert.match(await readFile(journal, "utf8"), /Z shell open ms-settings:network-status\n/);

  // The system information commands.
  const config = JSON.parse(await readFile(path.join(desktop.dataDir, "config.json"), "utf8"));
  assert.equal(await bridge.invoke("get_pc_name"), config.pc_device_name);
  assert.match(await bridge.invoke<string>("get_os_info"), /^.+ \(build .*\)$/);
  const network = await bridge.invoke<any>("get_network_state");
  assert.deepEqual(Object.keys(network), ["metered", "public_network", "network_name", "iphone_hotspot"]);

  await bridge.close();
  assert.equal(await desktop.stop(), 0);

  // Started with a link that only begins like it (any web page can hand
  // the program a link of its scheme): nothing is copied, nothing opened.
  await rm(supportDir, { recursive: true });
  const before = await readFile(journal, "utf8");
  const lookalike = await startDesktop(t, backend, home, {}, ["harborlume://support-logsXYZ/../../etc/passwd"]);
  // The setup step (the link's) is over once the program says it has started.
  await lookalike.proc.waitFor(/Harborlume desktop started/);
  assert.equal(await lookalike.stop(), 0);
  assert.ok(!existsSync(supportDir), "no copy for a look-alike link");
  assert.doesNotMatch((await readFile(journal, "utf8")).slice(before.length), /show in folder/);

  // Started with the link (with a trailing slash): the folder is made afresh
  // at start-up.
  await writeFile(path.join(desktop.dataDir, "ancs.log"), "a newer line\n");
  const linked = await startDesktop(t, backend, home, {}, ["harborlume://support-logs/"]);
  // The notification mirroring manager may add its start-up line to its log before the copy is made.
  await eventually(async () => (await readFile(path.join(supportDir, "ancs.log"), "utf8")).startsWith("a newer line\n"), "the copy made at start-up", 60_000);
  assert.equal(await linked.stop(), 0);
});

test("the test push reaches the stand-in in diagnostic mode and reports each outcome", async (t) => {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home);
  await waitForBridgeInfo(path.join(desktop.dataDir, "page-bridge.json"));
  const bridge = await connect({ file: path.join(desktop.dataDir, "page-bridge.json") });
  t.after(() => bridge.close());

  await assert.rejects(bridge.invoke("send_test_push"), { message: "Sign in first, then try the test push again" });
  const account = await backend.signUp("alice@example.test", "alice-password-1");
  assert.equal(await bridge.invoke("set_signed_out", { signedOut: false }), null);
  assert.equal(await bridge.invoke("publish_device_key", { jwt: account.access_token, userId: account.user.id }), null);
  await assert.rejects(bridge.invoke("send_test_push"), { message: "No paired phone session yet - open the iOS app once first" });
  assert.ok(!(await backend.calls()).some((c: any) => c.body?.diagnostic === true), "nothing was sent before");

  // Pair the phone over loopback.
  const server: any = await bridge.invoke("get_server_status");
  let qr: any;
  try {
    qr = await bridge.invoke("get_pairing_qr");
  } catch {
    qr = { pc_ip: "127.0.0.1", port: server.port, pc_uuid: server.pc_uuid, pc_device_name: "", token: "", session_token: "", expires_at: 0 };
  }
  qr.pc_ip = "127.0.0.1";
  const identity = newIdentity("E2E iPhone");
  const paired = await new PhoneClient({ identity, seqStart: 1 }).pair(qr, {
    session: { access_token: account.access_token, refresh_token: "", user_id: account.user.id, email: "alice@example.test" },
    backend: { url: backend.url, apikey: PUBLISHABLE_KEY },
  });
  assert.ok(paired.ok && paired.value.pairing, paired.ok ? paired.value.message : paired.error);
  // The desktop links the two device rows after it has answered the pairing;
  // the diagnostic push looks the phone up through that link.
  await desktop.proc.waitFor(/Mutual paired_to reference set/);

  const setState = async (state: string) => {
    const r = await fetch(`${backend.url}/__inspect/push-state`, {
      method: "POST",
      headers: { "x-hl-inspect-key": INSPECT_KEY, "content-type": "application/json" },
      body: JSON.stringify({ device_uuid: identity.phone_uuid, state }),
    });
    assert.equal(r.status, 200, await r.text());
  };
  const cases: Array<[string | null, RegExp]> = [
    [null, /^❌ no token stored - open the iOS app while signed in {2}\[404 Not Found\] {2}receipt - \{.*"no push token for the paired phone".*\}$/],
    ["delivered", /^✅ delivered \(receipt ok\) {2}\[200 OK\] {2}receipt - \{.*"receipts".*\}$/],
    ["DeviceNotRegistered", /^❌ token dead \(DeviceNotRegistered\) - reopen the iOS app to re-register {2}\[200 OK\] {2}receipt - /],
    ["InvalidCredentials", /^❌ APNs credentials problem - run `eas credentials` for the iOS app {2}\[200 OK\] {2}receipt - /],
    ["MismatchSenderId", /^❌ APNs credentials problem - run `eas credentials` for the iOS app {2}\[200 OK\] {2}receipt - /],
    ["server-error", /^⚠️ see raw response {2}\[500 Internal Server Error\] {2}receipt - $/],
  ];
  for (const [state, report] of cases) {
    if (state) await setState(state);
    assert.match(await bridge.invoke<string>("send_test_push"), report, state ?? "no token");
  }

  // Every test push went to the status function, in diagnostic mode, for this PC.
  const config = JSON.parse(await readFile(path.join(desktop.dataDir, "config.json"), "utf8"));
  const pushes = (await backend.calls()).filter((c: any) => c.name === "desktop-status-notification" && c.body?.event_type === "test");
  assert.equal(pushes.length, cases.length);
  for (const p of pushes) {
    assert.deepEqual(Object.keys(p.body), ["device_name", "diagnostic", "event_type", "pc_uuid", "user_id"]);
    assert.equal(p.body.diagnostic, true);
    assert.equal(p.body.pc_uuid, config.pc_uuid);
    assert.equal(p.body.user_id, account.user.id);
    assert.equal(p.auth, "jwt");
  }

  // Unpaired at the backend: the function finds no phone.
  const unpair = await fetch(`${backend.url}/rest/v1/rpc/unpair_devices`, {
    method: "POST",
    headers: { apikey: PUBLISHABLE_KEY, authorization: `Bearer ${account.access_token}`, "content-type": "application/json" },
    body: "{}",
  });
  assert.equal(unpair.status, 200);
  assert.match(await bridge.invoke<string>("send_test_push"), /^❌ this PC isn't paired with an iPhone - pushes only go to the paired one {2}\[404 Not Found\]/);

  await bridge.close();
  assert.equal(await desktop.stop(), 0);
});
