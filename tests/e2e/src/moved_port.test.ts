// A PC whose port is taken when it starts listens on another one, and goes
// back once the port is free again. Its start line says that the paired phone
// knows another port, and why, and the phone tool finds the PC again as the
// phone app does, through the presence row the PC publishes once it is signed
// in, before it would say that the program is not running; the pairing then
// keeps the new port.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { eventually, makeHome, repoRoot, startBackend, startDesktop, toolEnv } from "./harness.js";

const phoneBin = path.join(repoRoot, "tools", "phone", "bin", "phone.js");
const bridgeBin = path.join(repoRoot, "tools", "bridge", "bin", "bridge.js");

function tool(bin: string, args: string[], env: NodeJS.ProcessEnv): Promise<{ code: number; out: string; err: string }> {
  return new Promise((resolve) => {
    execFile(process.execPath, [bin, ...args], { env, timeout: 30_000 }, (e, stdout, stderr) => {
      resolve({ code: e ? (typeof e.code === "number" ? e.code : 1) : 0, out: stdout, err: stderr });
    });
  });
}

test("a port taken at start, and free again at the next, is named in the start line and found again by the phone", async (t) => {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const state = path.join(home, "phone");
  const env = toolEnv(backend, home);
  const account = ["--email", "me@example.test", "--password", "secret-1"];
  const bridgeFile = (dir: string) => ["--file", path.join(dir, "page-bridge.json")];

  let desktop = await startDesktop(t, backend, home, { HL_LAN_IP: "127.0.0.1" });
  await desktop.proc.waitFor(/Harborlume desktop started/);
  const first = JSON.parse(await readFile(path.join(desktop.dataDir, "config.json"), "utf8")).server_port as number;
  const signedIn = await tool(bridgeBin, [...bridgeFile(desktop.dataDir), "signin", ...account, "--signup"], env);
  assert.equal(signedIn.code, 0, signedIn.err);
  const qr = await tool(bridgeBin, [...bridgeFile(desktop.dataDir), "invoke", "get_pairing_qr"], env);
  assert.equal(qr.code, 0, qr.err);
  const paired = await tool(phoneBin, ["--state", state, "pair", qr.out.trim(), ...account], env);
  assert.equal(paired.code, 0, paired.err);
  assert.equal(await desktop.stop(), 0);

  // Another program takes the port meanwhile, and answers as it does.
  const squatter = createServer((_req, res) => res.writeHead(404, { "content-type": "text/html" }).end("<h1>Not Found</h1>"));
  await new Promise<void>((resolve) => squatter.listen(first, "127.0.0.1", resolve));
  t.after(() => new Promise((r) => squatter.close(r)));

  desktop = await startDesktop(t, backend, home, { HL_LAN_IP: "127.0.0.1" });
  const moved = await desktop.proc.waitFor(/^⚠️ Listening on port (\d+), not on (\d+) where the paired phone knows this PC \(it was taken\)/);
  assert.equal(Number(moved[2]), first);
  const now = Number(moved[1]);
  assert.notEqual(now, first);
  assert.equal(JSON.parse(await readFile(path.join(desktop.dataDir, "config.json"), "utf8")).server_port, now);
  // The moved port's line comes before the page bridge is up; its file is
  // written before the start is announced.
  await desktop.proc.waitFor(/Harborlume desktop started/);

  // Signed in again, the program publishes where it is; the phone reads it.
  const again = await tool(bridgeBin, [...bridgeFile(desktop.dataDir), "signin", ...account], env);
  assert.equal(again.code, 0, again.err);
  await eventually(async () => (await backend.rows("devices")).some((r) => r.device_type === "desktop" && r.lan_endpoint === `127.0.0.1:${now}`), "the new endpoint in the presence row");
  const health = await tool(phoneBin, ["--state", state, "health", ...account], env);
  assert.equal(health.code, 0, `${health.out}${health.err}`);
  assert.match(health.err, new RegExp(`^🔎 .+ answers at 127\\.0\\.0\\.1:${now}, not 127\\.0\\.0\\.1:${first} \\(found through its presence row at the backend\\); the pairing keeps the new address\\.$`, "m"));
  assert.match(health.out, /✅ .+ is up/);
  const pairing = JSON.parse(await readFile(path.join(state, "pairing.json"), "utf8"));
  assert.equal(pairing.port, now);

  // From then on the phone asks there at once, without the account.
  const next = await tool(phoneBin, ["--state", state, "command", "lock"], env);
  assert.equal(next.code, 0, `${next.out}${next.err}`);
  assert.doesNotMatch(next.err, /🔎/);

  // The next start finds the first port free again and goes back to it; the
  // port the phone knows is now the program's data port, which breaks off its
  // requests. The line says why the port moved, and the phone finds it again.
  assert.equal(await desktop.stop(), 0);
  await new Promise((r) => squatter.close(r));
  desktop = await startDesktop(t, backend, home, { HL_LAN_IP: "127.0.0.1" });
  const back = await desktop.proc.waitFor(/^⚠️ Listening on port (\d+), not on (\d+) where the paired phone knows this PC \((.+?)\)/);
  // The lowest free port: the first one, unless another program on this
  // machine took it, or took a lower one meanwhile.
  const lowest = Number(back[1]);
  assert.ok(lowest < now, `back down from ${now}, to ${lowest}`);
  assert.deepEqual([Number(back[2]), back[3]], [now, `${lowest} is free again, and the lowest free port is used`]);
  await desktop.proc.waitFor(/Harborlume desktop started/);
  const third = await tool(bridgeBin, [...bridgeFile(desktop.dataDir), "signin", ...account], env);
  assert.equal(third.code, 0, third.err);
  await eventually(async () => (await backend.rows("devices")).some((r) => r.device_type === "desktop" && r.lan_endpoint === `127.0.0.1:${lowest}`), "the lower endpoint in the presence row");
  const found = await tool(phoneBin, ["--state", state, "command", "lock", ...account], env);
  assert.equal(found.code, 0, `${found.out}${found.err}`);
  assert.match(found.err, new RegExp(`^🔎 .+ answers at 127\\.0\\.0\\.1:${lowest}, not 127\\.0\\.0\\.1:${now} `, "m"));
  assert.equal(JSON.parse(await readFile(path.join(state, "pairing.json"), "utf8")).port, lowest);
});
