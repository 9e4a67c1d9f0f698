import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFile, stat } from "node:fs/promises";
import { promisify } from "node:util";
import path from "node:path";
import { PUBLISHABLE_KEY, desktopBinary, desktopEnv, eventually, everything, listenersOf, makeHome, startBackend, startDesktop, waitForFile } from "./harness.js";
import { connect } from "harborlume-bridge";
import { PhoneClient, newIdentity } from "harborlume-phone";

const run = promisify(execFile);

test("the desktop program starts, writes config.json and exits 0 on SIGTERM", async (t) => {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home);

  const config = JSON.parse(await readFile(path.join(desktop.dataDir, "config.json"), "utf8"));
  assert.match(config.pc_uuid, /^[0-9a-f-]{36}$/i);
  assert.equal(typeof config.server_port, "number");

  await desktop.proc.waitFor(/Harborlume desktop started/);
  const bridge = JSON.parse(await waitForFile(path.join(desktop.dataDir, "page-bridge.json"), desktop.proc));
  assert.equal(typeof bridge.token, "string");
  assert.equal(await desktop.stop(), 0);
  // The log file gets the banner and every console line after it, the
  // program's own start and stop lines too (started from the desktop's menu,
  // it has no console), but not the page bridge's token.
  const log = (await readFile(path.join(desktop.dataDir, "harborlume.log"), "utf8")).trimEnd().split("\n");
  assert.match(log[0], /^\[\d{2}:\d{2}:\d{2}\.\d{3}\] ===== Harborlume Desktop v\S+ started /);
  for (const line of ["✅ Harborlume desktop started (headless; Ctrl-C quits)", "✅ Harborlume desktop stopped"]) {
    assert.ok(desktop.proc.lines.includes(line), line);
    assert.ok(log.some((l) => l.endsWith(`] ${line}`)), `${line} in the log:\n${log.join("\n")}`);
  }
  assert.ok(log.some((l) => /🌐 Page: http:\/\/127\.0\.0\.1:\d+\/\?token=…$/.test(l)), log.join("\n"));
  assert.ok(!log.some((l) => l.includes(bridge.token)), "no token in the log");
  // Other local accounts read none of it.
  assert.equal((await stat(desktop.dataDir)).mode & 0o777, 0o700);
  for (const file of ["config.json", "harborlume.log"])
    assert.equal((await stat(path.join(desktop.dataDir, file))).mode & 0o777, 0o600, file);
});

test("once paired, presence reaches the backend; SIGTERM marks the PC offline and exits 0", async (t) => {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  // The loopback address stands for the LAN address, so nothing leaves the machine.
  const desktop = await startDesktop(t, backend, home, { HL_LAN_IP: "127.0.0.1" });
  const config = JSON.parse(await readFile(path.join(desktop.dataDir, "config.json"), "utf8"));

  const account = await backend.signUp("presence@example.test", "presence-password-1");
  const bridge = await connect({ file: path.join(desktop.dataDir, "page-bridge.json") });
  t.after(() => bridge.close());
  await bridge.invoke("set_signed_out", { signedOut: false });
  await bridge.invoke("publish_device_key", { jwt: account.access_token, userId: account.user.id });

  const qr: any = await bridge.invoke("get_pairing_qr");
  assert.equal(qr.pc_ip, "127.0.0.1");
  const phone = new PhoneClient({ identity: newIdentity("Presence iPhone"), seqStart: 1 });
  const paired = await phone.pair(qr, {
    session: { access_token: account.access_token, refresh_token: "", user_id: account.user.id, email: "presence@example.test" },
    backend: { url: backend.url, apikey: PUBLISHABLE_KEY },
  });
  assert.ok(paired.ok && paired.value.status === 200, paired.ok ? String(paired.value.status) : paired.error);

  const presence = await eventually(async () => {
    const calls = await backend.calls();
    return calls.find((c: any) => c.name === "update_device_presence" && c.status === 200);
  }, "a presence call", 20_000);
  assert.equal(presence.body.p_device_uuid, config.pc_uuid);
  assert.equal(presence.body.p_lan_endpoint, `127.0.0.1:${config.server_port}`);

  assert.equal(await desktop.stop(), 0);
  const offline = (await backend.calls()).find((c: any) => c.name === "mark_device_offline");
  assert.ok(offline, "mark_device_offline was called on shutdown");
  assert.equal(offline.body.p_device_uuid, config.pc_uuid);
  const row = (await backend.rows("devices")).find((r: any) => r.device_uuid === config.pc_uuid);
  assert.equal(row.is_online, false);
});

test("a loopback LAN address keeps every listener of the program on it; otherwise the LAN ports listen on every interface", async (t) => {
  const backend = await startBackend(t);
  // 192.0.2.7 (a documentation address) is on no interface of this machine:
  // the QR code would offer the phone an address it cannot reach, which the
  // start says, naming the machine's own addresses.
  const cases = [
    { lanIp: "127.0.0.1", lanPortsOn: "127.0.0.1", foreign: false },
    { lanIp: undefined, lanPortsOn: "0.0.0.0", foreign: false },
    { lanIp: "192.0.2.7", lanPortsOn: "0.0.0.0", foreign: true },
  ];
  for (const c of cases) {
    const home = await makeHome(t);
    const desktop = await startDesktop(t, backend, home, c.lanIp ? { HL_LAN_IP: c.lanIp } : {});
    const port: number = JSON.parse(await readFile(path.join(desktop.dataDir, "config.json"), "utf8")).server_port;
    // The running line says when the LAN ports listen on every interface,
    // whatever LAN address the line before it named.
    const running = (await desktop.proc.waitFor(/^✅ HTTP server running on .*/))[0];
    assert.equal(running, c.lanPortsOn === "0.0.0.0"
      ? `✅ HTTP server running on 0.0.0.0:${port} (the LAN ports listen on every interface)`
      : `✅ HTTP server running on ${c.lanPortsOn}:${port}`);
    const warning = desktop.proc.lines.find((l) => l.includes("an address this machine does not have"));
    if (c.foreign) {
      assert.match(warning ?? "", /^⚠️ HL_LAN_IP is 192\.0\.2\.7, an address this machine does not have: the QR code offers it, and the phone cannot reach the PC there\. This machine's IPv4 addresses: (\S+, )*127\.0\.0\.1(, \S+)* \(`ip -4 addr` lists them\)/);
    } else {
      assert.equal(warning, undefined, String(c.lanIp));
    }
    const lanPorts = [port, port + 1, port + 2];
    const listeners = await eventually(async () => {
      const now = await listenersOf(desktop.proc.child.pid!);
      return lanPorts.every((p) => now.some((l) => l.port === p)) && now;
    }, "the server, data and mirror ingest ports listening");
    for (const p of lanPorts)
      assert.deepEqual(listeners.filter((l) => l.port === p).map((l) => l.address), [c.lanPortsOn], `${c.lanIp}: port ${p}`);
    if (c.lanPortsOn !== "0.0.0.0")
      assert.deepEqual(listeners.filter((l) => l.address === "0.0.0.0" || l.address === "::"), [], "nothing on every interface");
    assert.equal(await desktop.stop(), 0);
  }
});

test("--help prints the usage and changes nothing: no data folder, and a running copy is handed nothing", async (t) => {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const env = desktopEnv(backend, home);
  const help = async () => {
    // A program that started instead would run until stopped: the time-out ends it.
    const r = await run(desktopBinary, ["--help"], { cwd: home, env, timeout: 60_000 });
    assert.match(r.stdout, /^usage: harborlume_desktop /);
    for (const name of ["--autostart", "HL_LAN_IP", "HL_WINDOW", "VITE_SUPABASE_URL", "XDG_DOWNLOAD_DIR"])
      assert.match(r.stdout, new RegExp(`^  ${name}\\b.*\\S`, "m"), name);
    assert.equal(r.stderr, "");
    return r.stdout;
  };
  const before = await everything(home);
  const first = await help();
  assert.deepEqual(await everything(home), before, "nothing was made: no data folder, no log");
  assert.equal((await run(desktopBinary, ["-h"], { cwd: home, env, timeout: 60_000 })).stdout, first);

  // With a copy running, --help is answered here, not handed over (a start
  // that hands its arguments over prints only "➡️ Harborlume is already
  // running: handed the arguments to it").
  const desktop = await startDesktop(t, backend, home);
  await desktop.proc.waitFor(/Harborlume desktop started/);
  assert.equal(await help(), first);
  assert.equal(await desktop.stop(), 0);
});

