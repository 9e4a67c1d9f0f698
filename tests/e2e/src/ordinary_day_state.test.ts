// The desktop program's state files through an ordinary day's accidents: a
// kill -9 in the middle of a write of each of frame-nonces.bin, session.json,
// pending_downloads.json and config.json, and a memory of upload frames
// found damaged at a start. After each the program starts again, keeps its
// identity, pairing and queue, and the phone's files go both ways whole.
//
// The kill is made to land inside the write: strace holds the program's
// next write to that file (or to the temporary file it is written through)
// at its entry, the test sees the held call and kills the program there.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, readdir, readFile, rm, truncate, writeFile } from "node:fs/promises";
import path from "node:path";
import { sendFile } from "../../../tools/phone/dist/lib/index.js";
import { eventually, Proc } from "./harness.js";
import { answered, type Day, fetchAll, makeFile, MiB, pair, type Phone, queue, restart, sha256File, startDay, upload } from "./ordinary_day.js";

// Whether strace can hold a program this test started (it may lack strace,
// or the right to trace a process that is not its own child): tried on a
// sleeping child, as the desktop program is traced.
async function traceable(): Promise<string | false> {
  if (spawnSync("strace", ["-V"]).status !== 0) return "needs strace to hold the program inside a write (scripts/install-deps.sh installs it)";
  const sleeper = spawn("sleep", ["30"], { stdio: "ignore" });
  const tracer = new Proc("strace", spawn("strace", ["-qq", "-p", String(sleeper.pid), "-e", "trace=none"], { stdio: ["ignore", "pipe", "pipe"] }));
  try {
    const attached = await Promise.race([
      eventually(async () => /^TracerPid:\s+[1-9]/m.test(await readFile(`/proc/${sleeper.pid}/status`, "utf8")), "strace attached", 10_000).then(() => true, () => false),
      tracer.exited.then(() => false),
    ]);
    return attached ? false : `strace may not trace this test's programs: ${tracer.lines.join(" ") || "it did not attach"}`;
  } finally {
    tracer.child.kill("SIGKILL");
    sleeper.kill("SIGKILL");
    await tracer.exited;
  }
}
const cannotTrace = await traceable();

// Starts `cause`, holds the program's first write to `file` and kills the
// program there with SIGKILL. A file written in place is held at a write into
// it; a file replaced whole is held at the rename that puts its new copy in
// place, the copy written through and its name random (so its writes can't be
// named ahead, and the tracer's path filter doesn't see a rename's target).
async function killInWrite(day: Day, file: string, cause: () => Promise<unknown>, replaced = true): Promise<string> {
  const pid = day.desktop.proc.child.pid!;
  const calls = replaced ? "rename,renameat,renameat2" : "write,pwrite64,writev,pwritev,pwritev2";
  const filter = replaced ? [] : ["-P", file];
  const strace = new Proc("strace", spawn("strace", ["-qq", "-f", "-y", "-p", String(pid), ...filter, "-e", `trace=${calls}`, "-e", `inject=${calls}:delay_enter=120000000`], { stdio: ["ignore", "pipe", "pipe"] }));
  day.t.after(() => strace.stop());
  // Every thread of the program is traced before the write is caused.
  await eventually(async () => {
    const tasks = await readdir(`/proc/${pid}/task`);
    for (const task of tasks) {
      const status = await readFile(`/proc/${pid}/task/${task}/status`, "utf8");
      if (/^TracerPid:\s+0$/m.test(status)) return false;
    }
    return true;
  }, "strace attached to every thread", 20_000);
  const caused = cause().catch(() => undefined);
  const name = path.basename(file).replaceAll(".", "\\.");
  const held = await strace.waitFor(new RegExp(`(${calls.replaceAll(",", "|")})\\(.*[/<]${name}[">]`), 30_000);
  // The tracer goes too: until it does, the killed program is not reaped.
  day.desktop.proc.child.kill("SIGKILL");
  strace.child.kill("SIGKILL");
  await strace.exited;
  await day.desktop.proc.exited;
  void caused;
  return held[0];
}

async function sendAndCheck(day: Day, phone: Phone, name: string): Promise<void> {
  await upload(day, phone, await makeFile(path.join(day.home, "files", name), 3 * MiB + 1));
}

test("a kill -9 in the middle of a write of each state file: the program starts again with its identity, pairing and queue, and files go both ways", { skip: cannotTrace, timeout: 240_000 }, async (t) => {
  const day = await startDay(t, "kill-in-write@example.test");
  const phone = await pair(day, "Steady iPhone");
  await sendAndCheck(day, phone, "first.bin");
  const config = path.join(day.desktop.dataDir, "config.json");
  const pcUuid = JSON.parse(await readFile(config, "utf8")).pc_uuid;

  // config.json, while a setting is saved.
  await killInWrite(day, config, () => day.bridge.invoke("set_minimize_to_tray", { enabled: false }));
  await restart(day, { ready: phone, kill: true });
  assert.equal(JSON.parse(await readFile(config, "utf8")).pc_uuid, pcUuid, "the PC kept its identity");
  await sendAndCheck(day, phone, "after-config.bin");

  // session.json, while the phone pairs again.
  await killInWrite(day, path.join(day.desktop.dataDir, "session.json"), () => pair(day, phone));
  await restart(day, { ready: phone, kill: true });
  await sendAndCheck(day, phone, "after-session.bin");

  // pending_downloads.json, while a second file is queued beside a first.
  const queued = await makeFile(path.join(day.home, "outbox", "queued.bin"), 2 * MiB + 3);
  await queue(day, phone, [queued]);
  const pending = path.join(day.home, "data", "Harborlume", "pending_downloads.json");
  assert.ok(existsSync(pending), "the queue is kept on disk");
  const second = await makeFile(path.join(day.home, "outbox", "second.bin"), MiB + 1);
  await killInWrite(day, pending, () => queue(day, phone, [second]));
  await restart(day, { ready: phone, kill: true });
  const listed = await phone.client.downloadInfo();
  assert.ok(listed.ok && listed.value.success);
  const names = listed.value.downloads.map((d) => d.filename);
  assert.ok(names.includes("queued.bin"), `the queue kept the first file: ${names.join(", ")}`);
  await fetchAll(phone, path.join(day.home, "inbox"), names.includes("second.bin") ? [queued, second] : [queued]);

  // frame-nonces.bin, while an upload's first frame is remembered.
  const memory = path.join(day.desktop.dataDir, "frame-nonces.bin");
  const big = await makeFile(path.join(day.home, "files", "during-memory.bin"), 4 * MiB);
  await killInWrite(day, memory, () => sendFile(phone.client, big, { rangeBytes: 2 * MiB }), false);
  await restart(day, { ready: phone, kill: true });
  await upload(day, phone, big);
  await sendAndCheck(day, phone, "after-memory.bin");
  await day.bridge.close();
  assert.equal(await day.desktop.stop(), 0);
});

test("a damaged memory of upload frames never stops uploads: each kind of damage found at a start, and uploads go on", { timeout: 240_000 }, async (t) => {
  const day = await startDay(t, "damaged-memory-day@example.test");
  const phone = await pair(day, "Steady iPhone");
  await sendAndCheck(day, phone, "before.bin");
  const memory = path.join(day.desktop.dataDir, "frame-nonces.bin");
  assert.ok(existsSync(memory), "the memory was written by the first upload");
  const whole = await readFile(memory);
  // What the program says of it: a torn last record (what a kill
  // leaves) is cut off quietly; any other damage is named, with the file.
  const damages: Array<[string, () => Promise<void>, string | null]> = [
    ["cut inside a record", () => truncate(memory, whole.length - 7), null],
    ["empty", () => writeFile(memory, ""), "it is empty"],
    ["a wrong first byte", () => writeFile(memory, Buffer.concat([Buffer.from([whole[0]! ^ 0xff]), whole.subarray(1)])), "it does not begin as a memory of frame nonces does"],
    ["cut inside its header", () => writeFile(memory, whole.subarray(0, 5)), "it is cut short inside its header"],
    ["a folder in its place", async () => {
      await rm(memory, { force: true });
      await mkdir(memory);
    }, "a folder is in its place"],
  ];
  for (const [i, [what, damage, said]] of damages.entries()) {
    await restart(day, { ready: phone, whileStopped: damage });
    // The phone's uploads are taken at once, and again after the first.
    for (const n of [0, 1]) {
      const file = await makeFile(path.join(day.home, "files", `damage-${i}-${n}.bin`), 2 * MiB + 5);
      const sent = await sendFile(phone.client, file, { rangeBytes: MiB });
      assert.ok(sent.ok, `memory ${what}, upload ${n}: ${sent.ok ? "" : sent.error}\n${day.desktop.proc.lines.filter((l) => /memory|frame/.test(l)).join("\n")}`);
      assert.equal(await sha256File(path.join(day.receive, `damage-${i}-${n}.bin`)), await sha256File(file), `memory ${what}, upload ${n}`);
    }
    if (said !== null) await day.desktop.proc.waitFor(new RegExp(`The memory of upload frames received \\(${memory.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\) could not be read \\(${said}\\)`), 20_000);
  }
  await answered(day, phone);
  await day.bridge.close();
  assert.equal(await day.desktop.stop(), 0);
});
