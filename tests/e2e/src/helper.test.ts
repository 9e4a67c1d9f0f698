// The helper service with the real programs: the desktop program installs the
// helper through its elevated setup and starts it as a service of this host's
// service manager; the helper answers, takes its configuration and the queue
// key, carries out the phone's "shutdown", reports a played session lock, and,
// once the desktop program has gone, runs commands the phone queued at the
// backend stand-in, refuses one queued again, and stops by itself. Every
// request goes to 127.0.0.1, and the helper listens on a free port of its own.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { readdir, readFile, readlink } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { eventually, PUBLISHABLE_KEY, repoRoot } from "./harness.js";
import { signedInDesktopForHelper } from "./helper_service.js";
import { queueHelperCommand } from "../../../tools/phone/dist/lib/index.js";
import { pairPhoneWithState } from "./phone_state.js";

const run = promisify(execFile);
const phoneCli = path.join(repoRoot, "tools", "phone", "bin", "phone.js");

// The sockets a process holds, by their inode numbers.
async function socketInodes(pid: number): Promise<Set<string>> {
  const out = new Set<string>();
  for (const fd of await readdir(`/proc/${pid}/fd`).catch(() => [] as string[])) {
    const target = await readlink(`/proc/${pid}/fd/${fd}`).catch(() => "");
    const m = /^socket:\[(\d+)\]$/.exec(target);
    if (m) out.add(m[1]);
  }
  return out;
}

// The inodes of the IPv4 sockets listening on a port (the kernel's TCP table).
async function listenerInodes(port: number): Promise<Set<string>> {
  const out = new Set<string>();
  const hexPort = port.toString(16).toUpperCase().padStart(4, "0");
  for (const line of (await readFile("/proc/net/tcp", "utf8")).split("\n").slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length > 9 && f[1].endsWith(`:${hexPort}`) && f[3] === "0A") out.add(f[9]);
  }
  return out;
}

test("the helper installs, takes power commands and queued ones, and stops once the desktop is gone", async (t) => {
  const { backend, home, desktop, svc, helperService, serviceHome, helperLog, logHas, account, bridge } =
    await signedInDesktopForHelper(t, "hanna@example.test", "hanna-password-1");
  const helperJournal = path.join(serviceHome, "host-actions.log");
  const desktopJournal = path.join(home, "data", "Harborlume", "host-actions.log");
  // A failure shows what the helper logged.
  let passed = false;
  t.after(async () => {
    if (!passed && existsSync(helperLog)) process.stderr.write(`helper.log:\n${await readFile(helperLog, "utf8")}\n`);
  });

  // Setup: the elevated installer copies the helper, records the token and starts the service.
  const before: any = await bridge.invoke("helper_status");
  assert.deepEqual([before.service_installed, before.process_running], [false, false]);
  assert.equal(await bridge.invoke("setup_helper"), null);
  assert.ok(existsSync(path.join(home, "programfiles", "Harborlume", "Helper", "harborlume-helper")));
  const installed = await helperService();
  assert.equal(installed.state, 4, "running");
  assert.ok(installed.pid > 0);
  assert.equal(await bridge.invoke("helper_current"), true);
  // The helper started with nothing of the desktop's: no listener, no page connection.
  const desktopSockets = await socketInodes(desktop.proc.child.pid!);
  assert.ok(desktopSockets.size > 0);
  const shared = [...(await socketInodes(installed.pid))].filter((i) => desktopSockets.has(i));
  assert.deepEqual(shared, [], "sockets of the desktop held by the helper");
  const ipcTokens = JSON.parse(await readFile(path.join(serviceHome, "ipc.tokens"), "utf8"));
  assert.equal(ipcTokens.length, 1);
  assert.ok(!(await readFile(path.join(home, "programdata", "hl-service-manager", "HarborlumeHelper", "service.json"), "utf8")).includes("--setup"));

  // The configuration, over IPC; then the helper's credential reaches the backend.
  assert.equal(await bridge.invoke("write_helper_config", { userId: account.user.id }), null);
  await eventually(() => logHas(/config updated by the app/), "the helper's configuration");
  await desktop.proc.waitFor(/🔐 helper credential registered/, 20_000);
  const status: any = await bridge.invoke("helper_status");
  assert.deepEqual([status.service_installed, status.process_running, status.config_present, status.version, status.ipc_denied, status.commands_ready],
    [true, true, true, "0.2.7", false, true]);

  // The phone pairs; its first accepted request makes the session key the helper's queue key.
  const server: any = await bridge.invoke("get_server_status");
  const qr = { pc_ip: "127.0.0.1", port: server.port, pc_uuid: server.pc_uuid, pc_device_name: "", token: "", session_token: "", expires_at: 0 };
  const { client, pairing, state } = await pairPhoneWithState(backend, home, qr, account, "hanna@example.test", {
    name: "Helper iPhone",
    seqStart: 1_000_000,
  });
  client.pairing = pairing;
  const phone = async (...args: string[]) => {
    const r: any = await run(process.execPath, [phoneCli, "--state", state, "--json", ...args], {
      env: { ...process.env, VITE_SUPABASE_URL: backend.url, VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY: PUBLISHABLE_KEY, HL_PHONE_EMAIL: "hanna@example.test", HL_PHONE_PASSWORD: "hanna-password-1" },
    }).catch((e: any) => e);
    const out = String(r.stdout ?? "").trim();
    assert.ok(out, `phone ${args.join(" ")} printed nothing: ${String(r.stderr ?? "")}`);
    return JSON.parse(out.split("\n").pop()!);
  };
  assert.equal((await phone("health")).status, 200);
  await desktop.proc.waitFor(/🔐 helper has the pairing key for sealed queued commands/, 20_000);
  await eventually(() => logHas(/queue key stored/), "the queue key in the helper");

  // The phone's "shutdown" is carried out by the helper, not in the program.
  assert.deepEqual(await phone("command", "shutdown"), { status: 200, success: true, error: null, ran_by: "helper" });
  await desktop.proc.waitFor(/✅ Command 'shutdown' handed to Helper \(works when locked\)/);
  assert.match(await readFile(helperJournal, "utf8"), /^\S+Z shutdown$/m);
  assert.ok(!existsSync(desktopJournal) || !/shutdown/.test(await readFile(desktopJournal, "utf8")), "not run in-app");

  // A played session lock reaches the helper, which reports it with its credential.
  assert.equal(await svc("session", "lock"), "1");
  const lockCall = await eventually(async () => {
    const calls = await backend.calls();
    return calls.find((c: any) => c.name === "desktop-status-notification" && c.body?.event_type === "lock");
  }, "the lock event at the backend");
  assert.equal(lockCall.auth, "device-secret");
  assert.equal(lockCall.status, 200);
  assert.equal(lockCall.body.pc_uuid, server.pc_uuid);

  // The desktop program goes away without a word: the helper polls the queue.
  // The same sealed command, queued twice, is carried out once.
  desktop.proc.child.kill("SIGKILL");
  await desktop.proc.exited;
  // Its LAN port is free again for its next start: the helper holds no listener of it.
  const helperNow = await socketInodes((await helperService()).pid);
  assert.deepEqual([...(await listenerInodes(server.port))].filter((i) => helperNow.has(i)), [], "the desktop's port held by the helper");
  const queued = await phone("queue", "restart");
  assert.equal(queued.queued, 1);
  assert.equal(await queueHelperCommand({ url: backend.url, apikey: PUBLISHABLE_KEY }, account.access_token, server.pc_uuid, queued.envelope)
    .then((r: any) => r.ok), true);
  await eventually(() => logHas(/queued command accepted: restart/), "the queued restart", 40_000);
  await eventually(() => logHas(/queued command refused: replayed/), "the copy refused", 5_000);
  assert.match(await readFile(helperJournal, "utf8"), /^\S+Z restart$/m);
  assert.equal((await readFile(helperJournal, "utf8")).match(/ restart$/gm)?.length, 1);

  // More than 30 s of silence: the helper stops itself.
  await eventually(() => logHas(/app silent for 30s - it's not running anymore, stopping with it/), "the silence rule", 40_000);
  await eventually(async () => (await helperService()).state === 1, "the service stopped", 10_000);

  // Started again, it still remembers the accepted command.
  await svc("start", "HarborlumeHelper");
  await eventually(async () => (await helperService()).state === 4, "the service running again", 10_000);
  assert.equal(await queueHelperCommand({ url: backend.url, apikey: PUBLISHABLE_KEY }, account.access_token, server.pc_uuid, queued.envelope)
    .then((r: any) => r.ok), true);
  await eventually(async () => {
    const log = await readFile(helperLog, "utf8");
    return (log.match(/queued command refused: replayed/g)?.length ?? 0) >= 2 ? true : undefined;
  }, "the copy refused after a restart", 30_000);
  assert.equal((await readFile(helperJournal, "utf8")).match(/ restart$/gm)?.length, 1, "never twice");
  passed = true;
});
