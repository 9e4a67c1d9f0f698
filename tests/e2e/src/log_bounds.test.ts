// What a host that proved nothing costs the desktop's log: it sends pairing
// requests by the thousand from an address of its own, each with a 60 KiB
// device name and a PC id that is not this PC's. Every one is refused, and
// the log grows by a few summed-up lines with the name cut, not by the names.
// Every connection goes to 127.0.0.1.

import { test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { readFile, stat } from "node:fs/promises";
import path from "node:path";
import { eventually, makeHome, startBackend, startDesktop } from "./harness.js";

function postPair(port: number, agent: http.Agent, body: string): Promise<number> {
  return new Promise((resolve) => {
    const req = http.request(
      {
        host: "127.0.0.1",
        port,
        method: "POST",
        path: "/pair",
        agent,
        headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) },
      },
      (res) => {
        res.resume();
        res.on("end", () => resolve(res.statusCode ?? 0));
      },
    );
    req.on("error", () => resolve(0));
    req.end(body);
  });
}

test("a flood of refused pairing requests with huge names adds a bounded amount of log", async (t) => {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home);
  const config = JSON.parse(await readFile(path.join(desktop.dataDir, "config.json"), "utf8"));
  const port: number = config.server_port;
  const logFile = path.join(desktop.dataDir, "harborlume.log");
  const agent = new http.Agent({ keepAlive: true, maxSockets: 8, localAddress: "127.0.0.42" });
  t.after(() => agent.destroy());
  const body = JSON.stringify({ pc_uuid: "not-this-pc", phone_uuid: "FLOOD-PHONE", device_name: "n".repeat(60 * 1024) });
  await eventually(async () => (await postPair(port, agent, body)) === 400, "the LAN server answering");
  const before = (await stat(logFile)).size;

  const started = Date.now();
  let refused = 0;
  for (let round = 0; round < 25; round++) {
    const statuses = await Promise.all(Array.from({ length: 40 }, () => postPair(port, agent, body)));
    refused += statuses.filter((s) => s === 400).length;
  }
  assert.ok(refused >= 500, `${refused} of 1000 requests were answered 400`);

  // A summed-up line a second for each of the two kinds, whatever the number
  // of requests (without the summing up: 60 KiB a request).
  const seconds = Math.ceil((Date.now() - started) / 1000) + 2;
  const grown = (await stat(logFile)).size - before;
  assert.ok(grown < seconds * 2 * 512, `the log grew by ${grown} bytes over ${refused} requests in ${seconds} s`);
  const log = await readFile(logFile, "utf8");
  assert.match(log, /\] 📱 Pairing request from: n{64}…\n/);
  assert.match(log, /\] ❌ Pairing rejected: PC UUID mismatch: expected \S+, got not-this-pc/);
});
