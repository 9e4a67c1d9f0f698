// The LAN server's doors under a peer that holds places without pairing:
// kept-alive HTTP connections from two other addresses, and data-port
// connections that carry a live upload's header and then trickle a byte at a
// time (refused at once: the data port answers the phone's address alone).
// While they keep at it, the paired phone's upload and a new mirror stream
// still go through. Then sixteen other hosts' bodies that prove nothing
// leave the phone's requests answered. The server's deadlines are shortened
// by the environment so that this runs in seconds. Every connection goes to
// 127.0.0.1.

import { test } from "node:test";
import assert from "node:assert/strict";
import { randomBytes, createHash } from "node:crypto";
import { execFile } from "node:child_process";
import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { MirrorConnection, mintMirrorToken, PhoneClient, transferHeader } from "../../../tools/phone/dist/lib/index.js";
import { eventually, makeHome, rawConnection, type RawConnection, repoRoot, startBackend, startDesktop } from "./harness.js";
import { signInAndPair } from "./phone_state.js";

const run = promisify(execFile);
const phoneCli = path.join(repoRoot, "tools", "phone", "bin", "phone.js");
const MiB = 1024 * 1024;

// The shortened deadlines: a kept-alive connection's wait for its next
// request, and the data port's progress floor (16 KiB per interval).
const keepAliveMs = 1500;
const floorMs = 1500;

test("kept-alive and trickling peers on other addresses do not lock out the phone's upload or a new mirror stream", async (t) => {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home, {
    HL_KEEP_ALIVE_IDLE_MS: String(keepAliveMs),
    HL_CONNECTION_FLOOR_MS: String(floorMs),
  });
  const { identity, pairing, state, bridge, serverPort: httpPort } = await signInAndPair(
    t, backend, home, desktop, { email: "doors@example.test", password: "doors-password-1" }, { name: "E2E iPhone" });
  const phone = new PhoneClient({ identity, pairing, seqStart: 700_000 });
  const dataPort = httpPort + 1;
  const mirrorPort = httpPort + 2;

  // 256 kept-alive connections, 192 from one address and 64 from another,
  // each with an unauthenticated GET /health, asked again on every open one
  // a little more often than the idle time.
  const health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const keptAlive: RawConnection[] = [];
  for (let i = 0; i < 256; i++) keptAlive.push(await rawConnection(httpPort, i < 192 ? "127.0.0.40" : "127.0.0.41", health));
  // 32 data-port connections with a live upload's header, then a byte at a
  // time: 24 from one address, 8 from the other (those with ranges of their own).
  const live = await phone.transferInit({ transfer_id: "live-upload", filename: "live.bin", mimetype: "application/octet-stream", total_size: MiB });
  assert.ok(live.ok && live.value.success, live.ok ? live.value.error ?? "" : live.error);
  const trickling: RawConnection[] = [];
  for (let i = 0; i < 32; i++) {
    const offset = i < 24 ? 0 : (i - 23) * 4096;
    trickling.push(await rawConnection(dataPort, i < 24 ? "127.0.0.40" : "127.0.0.41", transferHeader("live-upload", offset, 4096)));
  }
  const keepAt = setInterval(() => {
    for (const c of keptAlive) if (!c.closed()) c.socket.write(health);
    for (const c of trickling) if (!c.closed()) c.socket.write(Buffer.from([0x00]));
  }, Math.floor(keepAliveMs / 2));
  t.after(() => clearInterval(keepAt));
  t.after(() => [...keptAlive, ...trickling].forEach((c) => c.socket.destroy()));

  // While they keep at it: the phone's upload completes...
  const file = path.join(home, "through-the-crowd.bin");
  const content = randomBytes(2 * MiB + 7);
  await writeFile(file, content);
  const sent: any = await run(process.execPath, [phoneCli, "--state", state, "send", file]).catch((e: any) => e);
  assert.equal(sent.code ?? 0, 0, String(sent.stderr));
  const received = await readFile(path.join(home, "Downloads", "through-the-crowd.bin"));
  assert.equal(createHash("sha256").update(received).digest("hex"), createHash("sha256").update(content).digest("hex"));
  // ...and so does a new mirror stream's authentication.
  const key = phone.sessionKey();
  assert.ok(key.ok);
  const mirror = await MirrorConnection.open("127.0.0.1", mirrorPort);
  assert.ok(mirror.ok, mirror.ok ? "" : mirror.error);
  const ready = await mirror.value.authenticate({ jwt: mintMirrorToken(key.value, identity.phone_uuid, phone.nextSeq()), device_uuid: identity.phone_uuid });
  assert.equal(ready.line, '{"status":"ready"}');
  mirror.value.socket.destroy();

  // The trickling connections are gone: none came from the address of the
  // phone's authenticated requests, so each was refused before its header.
  await eventually(async () => trickling.every((c) => c.closed()), "every trickling connection closed", 20_000);
  await desktop.proc.waitFor(/🔒 TCP connection from 127\.0\.0\.4[01]:\d+ refused: not the address the paired phone last proved/);
  // One address held at most its share of the HTTP places: its newer
  // connections took the places of its own older ones, each with its line.
  await desktop.proc.waitFor(/⚠️ LAN connection from 127\.0\.0\.40:\d+ dropped: it had carried no authenticated request/);
  // Once they stop asking, the kept-alive connections close after the idle time.
  clearInterval(keepAt);
  await eventually(async () => keptAlive.every((c) => c.closed()), "every kept-alive connection closed", 20_000);
  await bridge.close();
  assert.equal(await desktop.stop(), 0);
});

// Sixteen other hosts, each sending one 64 MiB clipboard push (bodies that
// prove nothing until they are read) again as soon as it was refused: the
// phone's requests beside them, sealed ones among them, are each answered
// by their route, never with a 503.
test("sixteen hosts' 64 MiB bodies leave the phone's requests answered", async (t) => {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home);
  const { identity, pairing, bridge, serverPort: httpPort } = await signInAndPair(
    t, backend, home, desktop, { email: "bodies@example.test", password: "bodies-password-1" }, { name: "E2E iPhone" });
  const phone = new PhoneClient({ identity, pairing, seqStart: 800_000 });

  // Each host sends all of its body but the last byte, which the server
  // holds as it reads it while there is room; a refused one starts again on
  // a new connection.
  const bodyBytes = 64 * MiB;
  const head = `POST /clipboard HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ${bodyBytes}\r\n\r\n`;
  const filler = Buffer.alloc(bodyBytes - 1, 0x20);
  let stopped = false;
  let connections = 0;
  let holding = 0;  // hosts whose body but its last byte has gone out, unanswered
  const open: RawConnection[] = [];
  // `settled` once its first body has gone out, or been answered.
  const host = async (address: string, settled: () => void) => {
    while (!stopped) {
      const c = await rawConnection(httpPort, address, head);
      connections++;
      open.push(c);
      // Any answer is a refusal (the body is never whole); the host goes on
      // sending it regardless, and starts again once the server has closed.
      let answered = false;
      await new Promise<void>((resolve) => {
        c.socket.once("data", () => {
          answered = true;
          resolve();
        });
        c.socket.write(filler, () => resolve());
        c.socket.once("close", () => resolve());
      });
      settled();
      const held = !answered && !c.closed();
      if (held) holding++;
      while (!stopped && !c.closed()) await new Promise((r) => setTimeout(r, 50));
      if (held) holding--;
    }
  };
  t.after(() => {
    stopped = true;
    open.forEach((c) => c.socket.destroy());
  });
  // One host after the other: the first ones hold all the room the server
  // lets hosts that proved nothing hold, the later ones are refused.
  const hosts: Array<Promise<void>> = [];
  for (let i = 0; i < 16; i++) {
    let settled = () => {};
    const first = new Promise<void>((r) => (settled = r));
    hosts.push(host(`127.0.0.${50 + i}`, settled));
    await first;
  }
  assert.ok(holding > 0, "a host holding its body");

  const statuses: string[] = [];
  for (let round = 0; round < 4; round++) {
    await new Promise((r) => setTimeout(r, 250));
    const rows: Array<[string, () => Promise<any>]> = [
      ["health", () => phone.health()],
      ["command", () => phone.command("volume_up")],
      ["clipboard push", () => phone.clipPush({ kind: "text", text: `through the bodies ${round}` })],
      ["clipboard pull", () => phone.clipPull()],
    ];
    for (const [name, row] of rows) {
      const r = await row();
      assert.ok(r.ok, r.ok ? "" : `${name}: ${r.error}`);
      statuses.push(`${name} ${r.value.status}`);
    }
  }
  t.diagnostic(`${connections} connections of the other hosts, ${holding} holding its body; the phone's rows: ${statuses.join(", ")}`);
  assert.deepEqual(statuses.filter((s) => s.endsWith(" 503")), [], "the phone's rows answered 503");
  stopped = true;
  open.forEach((c) => c.socket.destroy());
  await Promise.all(hosts);
  await bridge.close();
  assert.equal(await desktop.stop(), 0);
});
