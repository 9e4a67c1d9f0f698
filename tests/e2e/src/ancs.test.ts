// Notification mirroring end to end: the real desktop program against the
// BlueZ stand-in on a private bus (these machines have no Bluetooth
// controller). The page, through the bridge, turns mirroring on; the program
// finds the advertising phone, pairs (showing the code), subscribes; the
// phone's notifications reach "ancs:list", dismiss and perform write the
// exact Control Point bytes, the battery reaches "ancs:battery", a dropped
// link reconnects, a toast reaches the notification host layer, and the
// phase reaches the backend. A phone removed in BlueZ while connected goes
// back to the page's pairing steps and pairs again; a quick drop and
// reconnect leaves "connected" at the backend. Every request goes to
// 127.0.0.1.

import { test, type TestContext } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createServer, request } from "node:http";
import { readFile } from "node:fs/promises";
import type { AddressInfo } from "node:net";
import path from "node:path";
import { promisify } from "node:util";
import { eventually, makeHome, startBackend, startDesktop, type Backend } from "./harness.js";
import { startBluezPhone, type BluezPhone } from "./bluez.js";
import { startBrowser } from "./browser.js";
import { connect, waitForBridgeInfo } from "harborlume-bridge";

const run = promisify(execFile);

interface Status {
  phase: string;
  enabled: boolean;
  paired: boolean;
  device_name: string | null;
  message: string | null;
}

test("the iPhone's notifications are mirrored over Bluetooth LE", async (t) => {
  const backend = await startBackend(t);
  const phone = await startBluezPhone(t);
  phone.send({ cmd: "set", key: "split", value: [1, 3, 8] });
  phone.send({ cmd: "set", key: "app_names", value: { "com.example.notes": "Notes Pro" } });

  // The App Store lookup's stand-in.
  const lookups: string[] = [];
  const store = createServer((req, res) => {
    lookups.push(req.url ?? "");
    res.setHeader("content-type", "application/json");
    res.end(JSON.stringify({ resultCount: 1, results: [{ artworkUrl100: "http://127.0.0.1/icon100.png" }] }));
  });
  await new Promise<void>((r) => store.listen(0, "127.0.0.1", r));
  t.after(() => new Promise<void>((r) => store.close(() => r())));
  const storeUrl = `http://127.0.0.1:${(store.address() as AddressInfo).port}`;

  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home, {
    DBUS_SYSTEM_BUS_ADDRESS: phone.busAddress,
    // No notification service on this bus: toasts go to the record.
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home, "no-session-bus")}`,
    HL_APP_STORE_URL: storeUrl,
  });
  const bridgeFile = path.join(desktop.dataDir, "page-bridge.json");
  await waitForBridgeInfo(bridgeFile);
  const bridge = await connect({ file: bridgeFile });
  t.after(() => bridge.close());

  const statuses: Status[] = [];
  const lists: any[][] = [];
  const batteries: number[] = [];
  bridge.listen("ancs:status", (p) => statuses.push(p as Status));
  bridge.listen("ancs:list", (p) => lists.push(p as any[]));
  bridge.listen("ancs:battery", (p) => batteries.push(p as number));

  // Signed out, mirroring refuses to start.
  await assert.rejects(bridge.invoke("ancs_enable"), /Sign in/);
  const account = await backend.signUp("ann@example.test", "ann-password-1");
  assert.equal(await bridge.invoke("set_signed_out", { signedOut: false }), null);
  assert.equal(await bridge.invoke("publish_device_key", { jwt: account.access_token, userId: account.user.id }), null);

  // Setup: scan for the app's pairing service only, pair, subscribe.
  assert.equal(await bridge.invoke("ancs_enable"), null);
  const discovery = await phone.waitFor("discovery");
  assert.deepEqual(discovery.filter, ["7a0247e7-8e88-409b-a959-ab5092ddb03e"]);
  await phone.waitFor("pair", { capability: "KeyboardDisplay", result: "paired" });
  await eventually(async () => statuses.find((s) => s.phase === "connected"), "phase connected");
  assert.ok(statuses.some((s) => s.phase === "scanning"));
  assert.ok(statuses.some((s) => s.phase === "pairing" && s.message === "CODE 123456" && s.device_name === "iPhone 15"));
  await phone.waitFor("notifying", { char: "9fbf120d-6301-42d9-8c58-25e699a21dbd" });
  await phone.waitFor("notifying", { char: "22eac6e9-24d6-4bb5-be44-b36ace7c7bfb" });
  assert.deepEqual(await bridge.invoke("ancs_get_status"), {
    phase: "connected", enabled: true, paired: true, device_name: "iPhone 15", message: null,
  });
  const ancsJson = await readFile(path.join(desktop.dataDir, "ancs.json"), "utf8");
  assert.equal(ancsJson, '{\n  "enabled": true,\n  "address": 177789161760246,\n  "device_name": "iPhone 15"\n}');
  await eventually(async () => batteries.includes(80), "the first battery level");

  // Added, modified, removed.
  phone.send({ cmd: "notify", event: 0, category: 4, uid: 7,
    attrs: { app_id: "com.apple.MobileSMS", title: "Anna", message: "Lunch <b>now</b> & later?", negative: "Clear" } });
  const first = await eventually(async () => lists.find((l) => l.length === 1 && l[0].uid === 7), "the added notification");
  assert.equal(first[0].app_name, "Messages");
  assert.equal(first[0].message, "Lunch <b>now</b> & later?");
  assert.equal(first[0].category, 4);
  assert.equal(first[0].negative_action_label, "Clear");
  phone.send({ cmd: "notify", event: 0, uid: 8, attrs: { app_id: "com.example.notes", message: "Milk" } });
  await eventually(async () => lists.find((l) => l.length === 2 && l[0].uid === 8 && l[0].app_name === "Notes Pro"), "the second app's name");
  phone.send({ cmd: "notify", event: 1, category: 4, uid: 7, attrs: { app_id: "com.apple.MobileSMS", title: "Anna B" } });
  await eventually(async () => lists.find((l) => l.length === 2 && l[1].title === "Anna B"), "the modified notification");
  phone.send({ cmd: "notify", event: 2, uid: 8 });
  await eventually(async () => lists.at(-1)?.length === 1 && lists.at(-1)?.[0].uid === 7, "the removal");
  assert.equal((await bridge.invoke<any[]>("ancs_get_notifications")).length, 1);

  // Dismiss and perform: the exact Control Point bytes.
  phone.send({ cmd: "notify", event: 0, uid: 0x01020304, attrs: { app_id: "com.apple.mobilephone", title: "Call" } });
  await eventually(async () => lists.at(-1)?.length === 2, "a third notification");
  assert.equal(await bridge.invoke("ancs_perform", { uid: 0x01020304, positive: true }), null);
  await phone.waitFor("cp_write", { hex: "020403020100" });
  assert.equal(await bridge.invoke("ancs_dismiss", { uid: 7 }), null);
  await phone.waitFor("cp_write", { hex: "020700000001" });
  await eventually(async () => lists.at(-1)?.length === 0, "the phone removing both");

  // The battery.
  phone.send({ cmd: "battery", level: 42 });
  await eventually(async () => batteries.at(-1) === 42, "battery 42");

  // A dropped link: the list empties, the phase goes to reconnecting, and back.
  phone.send({ cmd: "notify", event: 0, uid: 9, attrs: { app_id: "com.apple.mobilemail", title: "Mail" } });
  await eventually(async () => lists.at(-1)?.length === 1, "a notification before the drop");
  const seen = statuses.length;
  phone.send({ cmd: "drop" });
  await eventually(async () => statuses.slice(seen).find((s) => s.phase === "reconnecting"), "reconnecting");
  await eventually(async () => lists.at(-1)?.length === 0, "the list emptied on the drop");
  phone.send({ cmd: "reach", value: true });
  await eventually(async () => statuses.slice(seen).find((s) => s.phase === "connected"), "connected again", 20_000);

  // Toasts reached the notification host layer, the phone's text escaped for its markup.
  const toasts = (await readFile(path.join(home, "data", "Harborlume", "toasts.log"), "utf8"))
    .trim().split("\n").map((l) => JSON.parse(l));
  const sms = toasts.find((x) => x.title === "Messages · Anna");
  assert.ok(sms, JSON.stringify(toasts));
  assert.equal(sms.body, "Lunch &lt;b&gt;now&lt;/b&gt; &amp; later?");
  assert.ok(!toasts.some((x) => x.title.includes("Anna B")), "a modification raises no toast");

  // The app icon lookup goes to the configured address.
  assert.equal(await bridge.invoke("lookup_app_icon", { bundleId: "com.example notes" }), "http://127.0.0.1/icon100.png");
  assert.equal(lookups.at(-1), "/lookup?bundleId=com.example%20notes&country=us");

  // The phase reached the backend.
  const config = JSON.parse(await readFile(path.join(desktop.dataDir, "config.json"), "utf8"));
  await eventually(async () => {
    const rows = await backend.rows("devices");
    return rows.find((r: any) => r.device_uuid === config.pc_uuid && r.ancs_status === "connected");
  }, "ancs_status connected in the backend");

  // Forget removes the bond and the saved phone.
  assert.equal(await bridge.invoke("ancs_forget"), null);
  await phone.waitFor("removed");
  await eventually(async () => statuses.at(-1)?.phase === "off" && statuses.at(-1)?.paired === false, "off, not paired");
  const log = await readFile(path.join(desktop.dataDir, "ancs.log"), "utf8");
  assert.match(log, /^\[\d\d-\d\d \d\d:\d\d:\d\d\] manager up \(enabled=false, bonded=false\)$/m);
  assert.match(log, /\] device forgotten \(bond removed, config cleared\)$/m);
});

/** The phone removed on the PC's side, as `bluetoothctl remove` does: through the bus, with gdbus. */
async function removeDevice(phone: BluezPhone): Promise<void> {
  await run("/usr/bin/gdbus", ["call", "--address", phone.busAddress, "--dest", "org.bluez", "--object-path", "/org/bluez/hci0",
    "--method", "org.bluez.Adapter1.RemoveDevice", "/org/bluez/hci0/dev_A1_B2_C3_D4_E5_F6"]);
}

test("a phone removed in BlueZ while connected goes back to the pairing steps and pairs again", async (t) => {
  const backend = await startBackend(t);
  const phone = await startBluezPhone(t);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home, {
    DBUS_SYSTEM_BUS_ADDRESS: phone.busAddress,
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home, "no-session-bus")}`,
  });
  const info = await waitForBridgeInfo(path.join(desktop.dataDir, "page-bridge.json"));
  const email = "rita@example.test";
  await backend.signUp(email, "rita-password-1");  // sign-up makes the settings row too

  const browser = await startBrowser(t, backend.url);
  const page = await browser.newPage();
  await page.addInitScript(() => localStorage.setItem("harborlume_phone_showcase", "false"));
  await page.goto(`http://127.0.0.1:${info.port}/?token=${info.token}`);
  await page.getByLabel("Email").fill(email);
  await page.getByLabel("Password", { exact: true }).fill("rita-password-1");
  await page.getByRole("button", { name: "Sign In", exact: true }).click();
  await page.getByTestId("signed-in-shell").waitFor();
  await page.locator('[data-tab="notifications"]').click();
  const view = page.getByTestId("notifications-view");
  await view.getByRole("button", { name: "Start Pairing" }).click();
  await phone.waitFor("pair", { result: "paired" });
  await view.getByTestId("mirroring-status").getByText("Connected").waitFor({ timeout: 20_000 });

  // Removed while connected, the phone not advertising: the page asks for the pairing again.
  phone.send({ cmd: "set", key: "advertising", value: false });
  await removeDevice(phone);
  await phone.waitFor("removed");
  await view.getByText("Looking for your iPhone…").waitFor({ timeout: 20_000 });
  await view.getByText("On your iPhone, open Harborlume → Settings → Notification Mirroring and enable pairing.").waitFor();
  await browser.shot(page, "ancs-removed-pairing-again");
  const log = await readFile(path.join(desktop.dataDir, "ancs.log"), "utf8");
  assert.match(log, /\] link dropped - waiting for the phone to come back\n[^]*\] bond removed externally - dropping saved pairing, back to setup$/m);
  assert.equal(await readFile(path.join(desktop.dataDir, "ancs.json"), "utf8"), '{\n  "enabled": true,\n  "address": null,\n  "device_name": "iPhone 15"\n}');

  // The phone offers itself again: a new pairing, and mirroring is back.
  phone.send({ cmd: "set", key: "advertising", value: true });
  await eventually(async () => phone.events.filter((e) => e.event === "pair" && e.result === "paired").length === 2, "the second pairing");
  await view.getByTestId("mirroring-status").getByText("Connected").waitFor({ timeout: 20_000 });
  assert.equal(await readFile(path.join(desktop.dataDir, "ancs.json"), "utf8"), '{\n  "enabled": true,\n  "address": 177789161760246,\n  "device_name": "iPhone 15"\n}');
});

/**
 * Stands between the desktop program and the backend stand-in, and holds
 * update_ancs_status posts of one phase until told to let them through.
 */
async function startHoldingProxy(t: TestContext, backend: Backend) {
  const upstream = new URL(backend.url);
  const forwarded: string[] = [];
  let held: string | null = null;
  let release: () => void = () => {};
  let gate = Promise.resolve();
  const server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const body = Buffer.concat(chunks);
      let phase: string | null = null;
      if (req.url?.startsWith("/rest/v1/rpc/update_ancs_status")) phase = JSON.parse(body.toString()).p_status;
      if (phase !== null && phase === held) await gate;
      const out = request({ host: upstream.hostname, port: upstream.port, path: req.url, method: req.method, headers: req.headers }, (up) => {
        res.writeHead(up.statusCode ?? 502, up.headers);
        up.pipe(res);
        up.on("end", () => {
          if (phase !== null) forwarded.push(phase);
        });
      });
      out.on("error", () => res.destroy());
      out.end(body);
    });
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  t.after(() => new Promise<void>((r) => server.close(() => r())));
  return {
    url: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
    /** The phases the backend has answered, in order. */
    forwarded,
    hold(phase: string) {
      held = phase;
      gate = new Promise<void>((r) => (release = r));
    },
    release: () => release(),
  };
}

test("a quick drop and reconnect leaves connected at the backend", async (t) => {
  const backend = await startBackend(t);
  const proxy = await startHoldingProxy(t, backend);
  const phone = await startBluezPhone(t);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, { ...backend, url: proxy.url }, home, {
    DBUS_SYSTEM_BUS_ADDRESS: phone.busAddress,
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home, "no-session-bus")}`,
  });
  const bridgeFile = path.join(desktop.dataDir, "page-bridge.json");
  await waitForBridgeInfo(bridgeFile);
  const bridge = await connect({ file: bridgeFile });
  t.after(() => bridge.close());
  const statuses: Status[] = [];
  bridge.listen("ancs:status", (p) => statuses.push(p as Status));
  const account = await backend.signUp("otto@example.test", "otto-password-1");
  assert.equal(await bridge.invoke("set_signed_out", { signedOut: false }), null);
  assert.equal(await bridge.invoke("publish_device_key", { jwt: account.access_token, userId: account.user.id }), null);
  const config = JSON.parse(await readFile(path.join(desktop.dataDir, "config.json"), "utf8"));
  const atBackend = async () => (await backend.rows("devices")).find((r: any) => r.device_uuid === config.pc_uuid)?.ancs_status;

  assert.equal(await bridge.invoke("ancs_enable"), null);
  await eventually(async () => (await atBackend()) === "connected", "connected at the backend");

  // connected -> reconnecting -> connected, the second change made while the
  // backend has not yet answered the first.
  proxy.hold("reconnecting");
  const seen = statuses.length;
  phone.send({ cmd: "drop" });
  phone.send({ cmd: "reach", value: true });
  await eventually(async () => {
    const phases = statuses.slice(seen).map((s) => s.phase);
    return phases.includes("reconnecting") && phases.at(-1) === "connected";
  }, "reconnecting, then connected again");
  const answered = proxy.forwarded.length;
  proxy.release();
  await eventually(async () => proxy.forwarded.length > answered, "the reconnecting post answered");
  assert.equal(proxy.forwarded[answered], "reconnecting");
  await eventually(async () => (await atBackend()) === "connected", "connected at the backend once more");
  assert.deepEqual(proxy.forwarded.slice(answered), ["reconnecting", "connected"]);
});
