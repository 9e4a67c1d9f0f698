// What the phone is told is what happened, on a desktop that changes under
// the program: the program frozen while the phone gives up on a word, the
// session bus taken away with the tray up, the display taken away. Each
// service is the test's own (a dbus-daemon, Xvfb, the logind and screen-saver
// stand-in) and is stopped by its process id; every request goes to 127.0.0.1.

import { test, type TestContext } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { type Backend, type Desktop, Proc, madeByTest, makeHome, repoRoot, startBackend, startDesktop, toolEnv } from "./harness.js";
import { SERVICE_TOOLS, startDesktopServices } from "./desktop_services.js";
import { pairPhoneWithState, signInAndPair } from "./phone_state.js";
import { connect, waitForBridgeInfo } from "../../../tools/bridge/dist/index.js";

const run = promisify(execFile);
const phoneCli = path.join(repoRoot, "tools", "phone", "bin", "phone.js");
const bridgeCli = path.join(repoRoot, "tools", "bridge", "bin", "bridge.js");
const haveWindowTools = ["/usr/bin/Xvfb", "/usr/bin/chromium", "/usr/bin/dbus-daemon"].every((p) => existsSync(p));
// The browser may reach nothing but loopback; GTK starts no accessibility bus of its own.
const windowEnv = { NO_AT_BRIDGE: "1", HL_BROWSER_EXTRA_ARGS: "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1" };

/** The phone's command line with its state; the last JSON line it printed. */
async function phone(state: string, ...args: string[]): Promise<any> {
  const r: any = await run(process.execPath, [phoneCli, "--state", state, "--json", ...args]).catch((e: any) => e);
  const out = String(r.stdout ?? "").trim();
  assert.ok(out, `phone ${args.join(" ")} printed nothing: ${String(r.stderr ?? "")}`);
  return JSON.parse(out.split("\n").pop()!);
}

/**
 * Signed in as a reader does with the window open (the bridge's signin, which
 * the window's page takes instead of undoing it), and a new phone paired.
 */
async function signInWithWindowAndPair(t: TestContext, backend: Backend, home: string, desktop: Desktop, email: string) {
  const password = `${email}-password`;
  const account = await backend.signUp(email, password);
  const file = path.join(desktop.dataDir, "page-bridge.json");
  await waitForBridgeInfo(file);
  await run(process.execPath, [bridgeCli, "--file", file, "signin", "--email", email, "--password", password], { env: toolEnv(backend, home) });
  const bridge = await connect({ file });
  t.after(() => bridge.close());
  const server: any = await bridge.invoke("get_server_status");
  const qr = { pc_ip: "127.0.0.1", port: server.port, pc_uuid: server.pc_uuid, pc_device_name: "", token: "", session_token: "", expires_at: 0 };
  return { ...(await pairPhoneWithState(backend, home, qr, account, email, { name: "E2E iPhone" })), bridge, account };
}

/** A session bus of the test's own, to be taken away: its address and its process. */
async function startSessionBus(t: TestContext): Promise<{ address: string; proc: Proc }> {
  const proc = new Proc("session bus", spawn("/usr/bin/dbus-daemon", ["--session", "--nofork", "--nopidfile", "--print-address=1"], {
    stdio: ["ignore", "pipe", "pipe"],
  }));
  t.after(() => proc.stop());
  return { address: madeByTest((await proc.waitFor(/^(unix:\S+)$/, 10_000))[1]), proc };
}

/** An Xvfb of the test's own, to be taken away: its display and its process. */
async function startDisplay(t: TestContext): Promise<{ name: string; proc: Proc }> {
  const child = spawn("/usr/bin/Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const proc = new Proc("Xvfb", child);
  t.after(() => proc.stop());
  const name = await new Promise<string>((resolve, reject) => {
    let text = "";
    (child.stdio[3] as NodeJS.ReadableStream).on("data", (c: Buffer) => {
      text += c.toString();
      if (text.includes("\n")) resolve(":" + text.trim());
    });
    child.on("exit", () => reject(new Error("Xvfb ended at start")));
  });
  return { name: madeByTest(name), proc };
}

test("a word the phone gave up on while the program was frozen is not carried out when it wakes", { skip: !SERVICE_TOOLS.every(existsSync) && "dbus-daemon or python3 missing" }, async (t) => {
  const services = await startDesktopServices(t);
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home, services.env);
  await desktop.proc.waitFor(/^🖥️ PC actions: logind/);
  const { state } = await signInAndPair(t, backend, home, desktop, { email: "frozen@example.test", password: "frozen-password-1" }, { name: "E2E iPhone" });

  // Frozen, the program leaves the request in its socket; the phone gives up.
  const pid = desktop.proc.child.pid!;
  process.kill(pid, "SIGSTOP");
  let stopped = true;
  t.after(() => { if (stopped) process.kill(pid, "SIGCONT"); });
  const gaveUp: any = await run(process.execPath, [phoneCli, "--state", state, "--timeout", "1500", "command", "lock"]).catch((e: any) => e);
  assert.notEqual(gaveUp.code ?? 0, 0);
  assert.match(String(gaveUp.stderr), /Could not reach the desktop program .*timed out/);
  process.kill(pid, "SIGCONT");
  stopped = false;
  await desktop.proc.waitFor(/^⌛ Command 'lock' from frozen@example\.test not carried out: the phone had stopped waiting for its answer$/);

  // Awake, the next word is carried out: the one given up on never was.
  assert.deepEqual(await phone(state, "command", "lock"), { status: 200, success: true, error: null });
  await services.waitCall("LockSession");
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(services.calls().filter((c) => c.method === "LockSession").length, 1);
  const log = await readFile(path.join(desktop.dataDir, "harborlume.log"), "utf8");
  assert.match(log, /⌛ Command 'lock' from frozen@example\.test not carried out/);
});

test("the session bus going away with the tray up costs the tray's bus, and the program answers the phone", { skip: !haveWindowTools }, async (t) => {
  const display = (await startDisplay(t)).name;
  const bus = await startSessionBus(t);
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home, { DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: bus.address, ...windowEnv });
  await desktop.proc.waitFor(/✅ System tray initialized/, 40_000);
  await desktop.proc.waitFor(/Harborlume desktop started/, 40_000);
  const { state } = await signInWithWindowAndPair(t, backend, home, desktop, "bus@example.test");

  // GLib's shared bus connection, which the tray's indicator takes, ended the
  // process at this point (SIGTERM). The window's browser aborts without its
  // bus, and its window goes to the tray by the close rule.
  await bus.proc.stop();
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(desktop.proc.child.exitCode, null, desktop.proc.lines.join("\n"));
  assert.ok(!desktop.proc.lines.some((l) => l.startsWith("🛑")), desktop.proc.lines.join("\n"));
  // The phone's words still run (in the journal: there is no system bus here).
  assert.deepEqual(await phone(state, "command", "lock"), { status: 200, success: true, error: null });
  assert.equal((await phone(state, "health")).status, 200);
  assert.equal(desktop.proc.child.exitCode, null, desktop.proc.lines.join("\n"));
  assert.ok(!desktop.proc.lines.some((l) => l.startsWith("🛑")), desktop.proc.lines.join("\n"));
});

test("the display going away ends the program in order, with a line that says so and the queue kept", { skip: !haveWindowTools }, async (t) => {
  const display = await startDisplay(t);
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home, { DISPLAY: display.name, ...windowEnv });
  await desktop.proc.waitFor(/✅ System tray initialized/, 40_000);
  await desktop.proc.waitFor(/Harborlume desktop started/, 40_000);
  const { bridge, account, identity } = await signInWithWindowAndPair(t, backend, home, desktop, "display@example.test");
  const file = path.join(home, "tmp", "for the phone.txt");
  await writeFile(file, "queued for the phone");
  const staged: any = await bridge.invoke("send_files_to_device", {
    userId: account.user.id, targetDeviceUuid: identity.phone_uuid, supabaseJwt: account.access_token, presetPaths: [file],
  });
  assert.equal(staged.success, true);

  // The display ends under the program (as at a logout).
  await display.proc.stop();
  const code = await desktop.proc.exited;
  const lines = desktop.proc.lines.join("\n");
  assert.equal(code, 0, lines);
  await desktop.proc.waitFor(/^🛑 The display went away: shutting down$/);
  await desktop.proc.waitFor(/Harborlume desktop stopped/);
  const queue = JSON.parse(await readFile(path.join(home, "data", "Harborlume", "pending_downloads.json"), "utf8"));
  assert.ok(JSON.stringify(queue).includes("for the phone.txt"), JSON.stringify(queue));
  const log = await readFile(path.join(desktop.dataDir, "harborlume.log"), "utf8");
  assert.match(log, /The display went away: shutting down/);
});
