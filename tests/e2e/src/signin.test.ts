// Signing the desktop in and out through the page bridge, the way the page
// does: set_signed_out, publish_device_key (the desktop's row appears in the
// backend's devices table), a settings change that lands in config.json, and
// a connection without the bridge's token refused; and the bridge tool's
// sign-in, which the window's page takes instead of undoing it.

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile, stat } from "node:fs/promises";
import { existsSync } from "node:fs";
import path from "node:path";
import { execFile } from "node:child_process";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { eventually, makeHome, startBackend, startDesktop } from "./harness.js";
import { startBrowser } from "./browser.js";
import { CommandError, connect, waitForBridgeInfo } from "harborlume-bridge";

const run = promisify(execFile);
const BRIDGE_CLI = fileURLToPath(new URL("../../../tools/bridge/bin/bridge.js", import.meta.url));

test("the page signs the desktop in and out through the bridge", async (t) => {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home);
  const bridgeFile = path.join(desktop.dataDir, "page-bridge.json");
  const info = await waitForBridgeInfo(bridgeFile);

  // The file is the user's alone, and the address is printed at start.
  assert.equal((await stat(bridgeFile)).mode & 0o777, 0o600);
  const printed = await desktop.proc.waitFor(/(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/);
  assert.equal(printed[1], `http://127.0.0.1:${info.port}/?token=${info.token}`);

  // Without the token nothing runs.
  const noToken = await fetch(`http://127.0.0.1:${info.port}/invoke`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ cmd: "set_signed_out", args: { signedOut: false } }),
  });
  assert.equal(noToken.status, 401);
  await assert.rejects(connect({ port: info.port, token: "0".repeat(info.token.length) }), /HTTP 401/);
  assert.ok(!desktop.proc.lines.some((l) => l.includes("Signed in - LAN server")));

  const alice = await backend.signUp("alice@example.test", "alice-password-1");
  const bob = await backend.signUp("bob@example.test", "bob-password-1");
  const bridge = await connect({ file: bridgeFile });
  t.after(() => bridge.close());

  assert.equal(await bridge.invoke("set_signed_out", { signedOut: false }), null);
  await desktop.proc.waitFor(/🔓 Signed in - LAN server accepting paired requests again/);

  // The page cannot attach this PC to another account than its token's.
  await assert.rejects(bridge.invoke("publish_device_key", { jwt: alice.access_token, userId: bob.user.id }), (e: unknown) => {
    assert.ok(e instanceof CommandError);
    assert.match(e.message, /not the one named/);
    return true;
  });

  assert.equal(await bridge.invoke("publish_device_key", { jwt: alice.access_token, userId: alice.user.id }), null);
  const config = JSON.parse(await readFile(path.join(desktop.dataDir, "config.json"), "utf8"));
  const row = await eventually(async () => {
    const rows = await backend.rows("devices");
    return rows.find((r: any) => r.device_uuid === config.pc_uuid);
  }, "the desktop's devices row");
  assert.equal(row.user_id, alice.user.id);
  assert.equal(row.device_type, "desktop");
  assert.equal(row.device_name, config.pc_device_name);
  assert.match(row.public_key, /^[A-Za-z0-9+/]{43}=$/);
  assert.match(row.lan_endpoint, new RegExp(`:${config.server_port}$`));
  assert.ok(!(await backend.rows("devices")).some((r: any) => r.user_id === bob.user.id));

  // A setting changed through the bridge lands in config.json.
  assert.deepEqual(await bridge.invoke("update_settings", { key: "auto_sync_clipboard", value: true }), { success: true });
  const saved = JSON.parse(await readFile(path.join(desktop.dataDir, "config.json"), "utf8"));
  assert.equal(saved.settings.auto_sync_clipboard, true);
  assert.deepEqual(await bridge.invoke("get_settings"), {
    auto_start: saved.settings.auto_start,
    auto_sync_clipboard: true,
    minimize_to_tray: saved.settings.minimize_to_tray,
  });
  await assert.rejects(bridge.invoke("update_settings", { key: "early_access", value: true }), {
    message: "Unknown setting: early_access",
  });

  // Names outside the table and argument errors.
  await assert.rejects(bridge.invoke("Get_settings"), { message: "Command Get_settings not found" });
  await assert.rejects(bridge.invoke("set_signed_out", {}), {
    message: "invalid args `signedOut` for command `set_signed_out`: command set_signed_out missing required key signedOut",
  });

  // Signing out.
  assert.equal(await bridge.invoke("set_signed_out", { signedOut: true }), null);
  await desktop.proc.waitFor(/🔒 Signed out - LAN server closed/);

  await bridge.close();
  assert.equal(await desktop.stop(), 0);
  assert.ok(!existsSync(bridgeFile), "the bridge file is removed at shutdown");
});

// `bridge signin` on a desktop whose window is open: the window's page, which
// has no session of its own, takes the sign-in (from the session the tool
// leaves in the program) instead of signing the program out again, whether
// it was open before the sign-in or opens after it.
test("bridge signin with the window's page open: the page takes the sign-in and the program stays signed in", async (t) => {
  const backend = await startBackend(t);
  const email = "desk@example.test";
  const password = "desk-password-1";
  await backend.signUp(email, password);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home);
  const bridgeFile = path.join(desktop.dataDir, "page-bridge.json");
  const info = await waitForBridgeInfo(bridgeFile);
  const pageUrl = `http://127.0.0.1:${info.port}/?token=${info.token}`;
  const browser = await startBrowser(t, backend.url);
  const errors: string[] = [];

  const before = await browser.newPage();
  before.on("pageerror", (e) => errors.push(e.message));
  await before.goto(pageUrl);
  await before.getByText("Welcome Back").waitFor();

  const signin = await run(process.execPath, [BRIDGE_CLI, "--file", bridgeFile, "signin", "--email", email, "--password", password, "--backend", backend.url]);
  assert.match(signin.stdout, new RegExp(`✅ desktop signed in as ${email}`));
  await desktop.proc.waitFor(/🔓 Signed in - LAN server accepting paired requests again/);

  // The page that showed the sign-in card takes it, and so does one opened after it.
  await before.getByTestId("signed-in-shell").waitFor();
  const after = await browser.newPage();
  after.on("pageerror", (e) => errors.push(e.message));
  await after.goto(pageUrl);
  await after.getByTestId("signed-in-shell").waitFor();
  // Each page hands the key over once it holds the session: the program is signed in to the end.
  await eventually(async () => desktop.proc.lines.filter((l) => l.includes("desktop public key PUBLISHED")).length >= 3, "each page's hand-over");
  assert.doesNotMatch(desktop.proc.lines.join("\n"), /🔒 Signed out/);
  assert.deepEqual(errors, []);
});
