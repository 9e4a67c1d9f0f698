// The desktop program advertises "_harborlume._tcp" through avahi-daemon.
// The test runs its own D-Bus system bus and an avahi-daemon confined to the
// loopback interface (allow-interfaces=lo, use-ipv6=no), so that no multicast
// leaves the machine, and stops both by their process ids afterwards.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { createHash } from "node:crypto";
import { hostname, tmpdir } from "node:os";
import path from "node:path";
import { connect, waitForBridgeInfo } from "harborlume-bridge";
import { eventually, makeHome, Proc, startBackend, startDesktop } from "./harness.js";

const tools = ["/usr/bin/dbus-daemon", "/usr/sbin/avahi-daemon", "/usr/bin/avahi-browse"];

function browse(bus: string): Promise<string> {
  return new Promise((resolve) => {
    execFile("avahi-browse", ["-r", "-t", "-p", "_harborlume._tcp"], {
      env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: bus },
      timeout: 10_000,
    }, (_err, stdout) => resolve(stdout));
  });
}

test("avahi-browse finds the desktop's service with its TXT keys", { skip: (!tools.every(existsSync) && "dbus-daemon, avahi-daemon or avahi-browse missing") || (process.getuid?.() !== 0 && "avahi-daemon --no-drop-root needs root") || (!/^[A-Za-z0-9-]{1,63}$/.test(hostname()) && "the host name is not one DNS label, so the daemon cannot take it") }, async (t) => {
  const dir = await mkdtemp(path.join(tmpdir(), "hl-mdns-"));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const socket = path.join(dir, "system_bus_socket");
  const bus = `unix:path=${socket}`;
  await writeFile(path.join(dir, "bus.conf"), `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>${bus}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
`);
  await writeFile(path.join(dir, "avahi.conf"), `[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=no
`.replace("[server]\n", `[server]\nhost-name=${hostname()}\n`));

  const dbus = new Proc("dbus-daemon", spawn("dbus-daemon", ["--config-file", path.join(dir, "bus.conf"), "--nofork", "--nopidfile"], { stdio: ["ignore", "pipe", "pipe"] }));
  t.after(() => dbus.stop());
  await eventually(async () => existsSync(socket), "the test's system bus");
  const avahi = new Proc("avahi-daemon", spawn("avahi-daemon", ["-f", path.join(dir, "avahi.conf"), "--no-drop-root", "--no-chroot", "--no-rlimits"], {
    env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: bus },
    stdio: ["ignore", "pipe", "pipe"],
  }));
  t.after(() => avahi.stop());
  try {
    await avahi.waitFor(/Server startup complete/);
  } catch (e) {
    // One avahi-daemon per machine: with the host's own running, this test cannot run its own.
    if (avahi.lines.some((l) => /already running/i.test(l))) {
      t.skip("an avahi-daemon of the host is already running");
      return;
    }
    throw e;
  }

  const backend = await startBackend(t);
  const home = await makeHome(t);
  // The daemon is named as the PC (the usual case: both take the host name)
  // and publishes no addresses of its own, so the name resolves only through
  // the address record the program adds: the LAN address it chose.
  const lanIp = "127.0.0.2";
  const desktop = await startDesktop(t, backend, home, { DBUS_SYSTEM_BUS_ADDRESS: bus, HL_LAN_IP: lanIp });
  const registered = await desktop.proc.waitFor(/✅ mDNS service registered: (.+) on (.+):(\d+)$/);
  const config = JSON.parse(await readFile(path.join(desktop.dataDir, "config.json"), "utf8"));
  assert.equal(registered[1], config.pc_device_name);
  assert.equal(config.pc_device_name, hostname(), "the daemon and the PC share the name");
  assert.equal(registered[2], lanIp);
  assert.equal(Number(registered[3]), config.server_port);

  const line = await eventually(async () => {
    const out = await browse(bus);
    return out.split("\n").find((l) => l.startsWith("=") && l.includes("_harborlume._tcp"));
  }, "the resolved service");
  const fields = line.split(";");
  assert.equal(fields[1], "lo");
  assert.equal(fields[3], config.pc_device_name);
  assert.equal(fields[6].toLowerCase(), `${config.pc_device_name}.local`.toLowerCase());
  assert.equal(fields[7], lanIp);
  assert.equal(fields[8], String(config.server_port));
  const txt = fields.slice(9).join(";");
  const id = createHash("sha256").update(`harborlume-mdns-v1:${config.pc_uuid.toLowerCase()}`).digest("hex");
  assert.match(txt, new RegExp(`"id=${id}"`));
  assert.match(txt, new RegExp(`"name=${config.pc_device_name}"`));
  assert.equal(txt.match(/"[^"=]+=/g)?.length, 2, `exactly the TXT keys id and name: ${txt}`);
});

test("without a reachable mDNS daemon the desktop warns once and runs on", async (t) => {
  const dir = await mkdtemp(path.join(tmpdir(), "hl-nomdns-"));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home, { DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${path.join(dir, "none")}` });
  await desktop.proc.waitFor(/Failed to start mDNS: /);
  await desktop.proc.waitFor(/✅ HTTP server running on 0\.0\.0\.0:\d+/);
  // One warning, on one line, at start; each sign-in after it tries again
  // quietly: every start line that is said has its outcome.
  const bridgeFile = path.join(desktop.dataDir, "page-bridge.json");
  await waitForBridgeInfo(bridgeFile);
  const bridge = await connect({ file: bridgeFile });
  t.after(() => bridge.close());
  for (let i = 0; i < 2; i++) {
    await bridge.invoke("set_signed_out", { signedOut: false });
    await bridge.invoke("set_signed_out", { signedOut: true });
  }
  await bridge.invoke("set_signed_out", { signedOut: false });
  await eventually(async () => desktop.proc.lines.filter((l) => l.startsWith("🔓 Signed in")).length === 3, "three sign-ins");
  const mdnsLines = desktop.proc.lines.filter((l) => l.includes("mDNS") && !l.includes("Signed out"));
  assert.deepEqual(mdnsLines.map((l) => l.replace(/: .*/, ": …")), ["📡 Starting mDNS service broadcast...", "⚠️ Failed to start mDNS: …"]);
  assert.match(mdnsLines[1], /^⚠️ Failed to start mDNS: No mDNS daemon is reachable: .+\.$/);
  const config = JSON.parse(await readFile(path.join(desktop.dataDir, "config.json"), "utf8"));
  const health = await fetch(`http://127.0.0.1:${config.server_port}/health`);
  assert.equal(health.status, 200);
});
