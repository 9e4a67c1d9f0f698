// What answers at the helper's port must prove it is the helper before
// anything counts: with the real programs, a helper that holds its port but
// answers nothing, then a program of this same account that greets like the
// helper and answers "ok" to every line without the helper's proof. Neither
// makes the phone's power command count as done; the desktop program runs it
// itself and the phone's answer says so, and the program at the port is sent
// no configuration and no queue key. helper_status says when the real helper
// takes commands. Every connection goes to 127.0.0.1.

import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { createServer, type Server } from "node:net";
import path from "node:path";
import { eventually, freePort } from "./harness.js";
import { services, signedInDesktopForHelper } from "./helper_service.js";
import { pairPhoneWithState } from "./phone_state.js";

test("a helper port that proves nothing gets no command done, no configuration and no key", async (t) => {
  const { backend, home, helperPort, desktop, helperService, logHas, account, bridge } =
    await signedInDesktopForHelper(t, "ivo@example.test", "ivo-password-1");
  const desktopJournal = path.join(home, "data", "Harborlume", "host-actions.log");
  const journalHas = async (word: string) =>
    existsSync(desktopJournal) && new RegExp(`^\\S+Z ${word}$`, "m").test(await readFile(desktopJournal, "utf8"));

  // The real helper, until it takes commands, as helper_status says.
  assert.equal(await bridge.invoke("setup_helper"), null);
  await eventually(async () => ((await bridge.invoke("helper_status")) as any).commands_ready === true, "the helper taking commands");
  assert.equal(await bridge.invoke("write_helper_config", { userId: account.user.id }), null);
  await eventually(() => logHas(/config updated by the app/), "the helper's configuration");

  const server: any = await bridge.invoke("get_server_status");
  const qr = { pc_ip: "127.0.0.1", port: server.port, pc_uuid: server.pc_uuid, pc_device_name: "", token: "", session_token: "", expires_at: 0 };
  const { client, pairing } = await pairPhoneWithState(backend, home, qr, account, "ivo@example.test", { name: "Proof iPhone", seqStart: 2_000_000 });
  client.pairing = pairing;
  const command = async (word: string) => {
    const r = await client.command(word);
    assert.ok(r.ok, r.ok ? "" : r.error);
    return r.value;
  };

  // Paused, the helper holds its port and answers nothing: the shutdown runs here.
  const paused = (await helperService()).pid;
  process.kill(paused, "SIGSTOP");
  t.after(() => {
    try {
      process.kill(paused, "SIGCONT");
    } catch {
      /* already gone */
    }
  });
  assert.deepEqual(await command("shutdown"), { status: 200, success: true, error: null, ran_by: "desktop" });
  await desktop.proc.waitFor(/↩️ Helper unavailable - running 'shutdown' in-app/);
  await eventually(() => journalHas("shutdown"), "the shutdown in the desktop's journal");

  // The helper goes on another port; a program of this account takes ours,
  // greets like the helper and answers "ok" without a proof.
  process.kill(paused, "SIGKILL");
  await eventually(async () => (await helperService()).state === 1, "the helper gone", 15_000);
  const received: string[] = [];
  const fake: Server = createServer((socket) => {
    let line = "";
    socket.write(`challenge ${"0".repeat(64)}\n`);
    socket.on("data", (chunk) => {
      line += chunk.toString("utf8");
      if (!line.includes("\n")) return;
      received.push(line);
      socket.end("ok\n");
    });
    socket.on("error", () => undefined);
  });
  await new Promise<void>((resolve, reject) => fake.once("error", reject).listen(helperPort, "127.0.0.1", () => resolve()));
  const linesBefore = desktop.proc.lines.length;
  t.after(() => new Promise<void>((resolve) => fake.close(() => resolve())));
  const elsewhere = services(home, { HL_PROGRAMFILES: path.join(home, "programfiles"), HL_HELPER_IPC_PORT: String(await freePort()), HL_HELPER_API_BASE: backend.url });
  await elsewhere("start", "HarborlumeHelper");
  await eventually(async () => (await helperService()).state === 4, "the helper running elsewhere", 15_000);

  // The sync's pings reach the program at the port and count for nothing.
  await eventually(async () => received.filter((l) => l.endsWith(" ping\n")).length >= 2, "the sync's pings at the port", 20_000);
  const status: any = await bridge.invoke("helper_status");
  assert.deepEqual([status.process_running, status.commands_ready], [true, false]);
  assert.equal(await bridge.invoke("write_helper_config", { userId: account.user.id }), null);
  assert.deepEqual(await command("restart"), { status: 200, success: true, error: null, ran_by: "desktop" });
  await desktop.proc.waitFor(/↩️ Helper unavailable - running 'restart' in-app/);
  await eventually(() => journalHas("restart"), "the restart in the desktop's journal");
  await eventually(async () => received.filter((l) => l.endsWith(" ping\n")).length >= 4, "two more passes of the sync", 20_000);

  const seen = received.join("");
  for (const word of [" config ", " qkey", " cred-hash", " shutdown", " restart"]) assert.ok(!seen.includes(word), `${word.trim()} reached it`);
  assert.ok(!seen.includes(account.user.id), "no configuration");
  assert.ok(!desktop.proc.lines.some((l) => /handed to Helper|helper has the pairing key/.test(l)), "nothing counted as the helper's");
  assert.ok(!desktop.proc.lines.slice(linesBefore).some((l) => /helper credential registered/.test(l)), "no credential of its own");
});
