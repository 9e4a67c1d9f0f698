// The machine's limits on an ordinary day: a queue of 10,000 files listed
// while a download runs, a disk that fills up and is freed again, and a
// moment out of descriptors. Each ends with the files whole, and nothing the
// phone does is refused once the moment has passed, without a restart.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { mkdir, mkdtemp, open, readdir, rm, rmdir, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { PhoneClient, sendFile } from "../../../tools/phone/dist/lib/index.js";
import { buildDir, repoRoot } from "./harness.js";
import { fetchAll, fetchRange, makeFile, MiB, pair, queue, restart, sha256, sha256File, startDay, upload } from "./ordinary_day.js";

const run = promisify(execFile);

test("a queue of 10,000 files is listed while a download runs, and the download ends whole", { timeout: 240_000 }, async (t) => {
  const day = await startDay(t, "big-queue@example.test");
  const phone = await pair(day, "Busy iPhone");
  const film = await makeFile(path.join(day.home, "outbox", "film.mov"), 24 * MiB + 1);
  const many = path.join(day.home, "outbox", "Photos");
  await mkdir(many, { recursive: true });
  for (let i = 0; i < 10_000; i += 500) {
    await Promise.all(Array.from({ length: 500 }, (_, k) => writeFile(path.join(many, `IMG_${String(i + k).padStart(5, "0")}.jpg`), `photo ${i + k}`)));
  }
  await queue(day, phone, [film, many]);
  const info = await phone.client.downloadInfo();
  assert.ok(info.ok && info.value.success);
  assert.equal(info.value.downloads.length, 10_001);
  const row = info.value.downloads.find((d) => d.filename === "film.mov")!;

  // The film range by range while the phone lists the queue again and again.
  const got = Buffer.alloc(row.total_size);
  let downloading = true;
  const lister = (async () => {
    let lists = 0;
    while (downloading || lists < 3) {
      const l = await phone.client.downloadInfo();
      assert.ok(l.ok && l.value.success, l.ok ? l.value.error ?? "" : l.error);
      assert.equal(l.value.downloads.length, 10_001);
      lists++;
    }
    return lists;
  })().then((lists) => ({ lists, failed: null }), (failed: unknown) => ({ lists: 0, failed }));
  try {
    for (let at = 0; at < row.total_size; at += 2 * MiB) {
      const n = Math.min(2 * MiB, row.total_size - at);
      assert.equal(await fetchRange(phone, info.value.tcpPort, row.transfer_id, at, n, got), n, `the range at ${at}`);
    }
  } finally {
    downloading = false;
  }
  const listed = await lister;
  if (listed.failed) throw listed.failed;
  assert.ok(listed.lists >= 3, `listed ${listed.lists} times`);
  assert.equal(sha256(got), await sha256File(film));
  const done = await phone.client.downloadDone(row.transfer_id);
  assert.ok(done.ok && done.value.success);
  await day.bridge.close();
  assert.equal(await day.desktop.stop(), 0);
});

const asRoot = process.getuid?.() === 0;

test("a full disk freed again: uploads met by the full disk are taken once there is room, without a restart", { skip: asRoot ? false : "needs root to mount a small tmpfs for the program's data folder", timeout: 240_000 }, async (t) => {
  // The program's data folder (its state files and the uploads' temporary
  // files) on a disk of 40 MiB of its own.
  const disk = await mkdtemp(path.join(tmpdir(), "hl-e2e-disk-"));
  const mounted = spawnSync("mount", ["-t", "tmpfs", "-o", "size=40m,mode=0700", "tmpfs", disk]);
  if (mounted.status !== 0) {
    await rmdir(disk);
    t.skip(`no tmpfs could be mounted: ${mounted.stderr}`);
    return;
  }
  t.after(async () => {
    spawnSync("umount", ["-l", disk]);
    await rmdir(disk).catch(() => undefined);
  });
  const day = await startDay(t, "full-disk@example.test", { XDG_CONFIG_HOME: disk });
  const phone = await pair(day, "Filling iPhone");

  const filler = path.join(disk, "filler");
  const fill = async () => {
    const fh = await open(filler, "a");
    try {
      for (;;) await fh.write(Buffer.alloc(MiB));
    } catch (e) {
      assert.equal((e as NodeJS.ErrnoException).code, "ENOSPC");
    } finally {
      await fh.close();
    }
  };

  // The disk fills up once the PC has taken the phone's first upload on,
  // before its first frame: the memory of upload frames is made on a full
  // disk. Whatever that upload meets, the next try once there is room is taken.
  const first = await makeFile(path.join(day.home, "files", "first.bin"), 4 * MiB + 3);
  const filling = new PhoneClient({ identity: phone.client.identity, pairing: phone.client.pairing, seqStart: 7_000_000 });
  const announce = filling.transferInit.bind(filling);
  filling.transferInit = async (init) => {
    const r = await announce(init);
    if (!existsSync(filler)) await fill();
    return r;
  };
  await sendFile(filling, first, { rangeBytes: 2 * MiB });
  await rm(filler);
  await upload(day, phone, first);

  // Full before an upload: it is refused at its start, and taken once there is room.
  await fill();
  const file = await makeFile(path.join(day.home, "files", "while-full.bin"), 6 * MiB + 7);
  const refused = await sendFile(phone.client, file, { rangeBytes: 2 * MiB });
  assert.ok(!refused.ok, "an upload onto a full disk does not pass as taken");

  // Room again: the same upload is taken, and the next ones too.
  await rm(filler);
  await upload(day, phone, file);
  await upload(day, phone, await makeFile(path.join(day.home, "files", "after.bin"), 4 * MiB + 1));
  const down = await makeFile(path.join(day.home, "outbox", "to-phone.bin"), 3 * MiB);
  await queue(day, phone, [down]);
  await fetchAll(phone, path.join(day.home, "inbox"), [down]);
  await day.bridge.close();
  assert.equal(await day.desktop.stop(), 0);
});

const hasPrlimit = spawnSync("prlimit", ["--version"]).status === 0;
// The sanitizers' runtime checks an object's type through a pipe of its own
// (for a type not in its small cache): with no descriptor to spare that
// check fails and stops the program, whatever the program does. A moment out
// of descriptors is played against a build without them (build/release).
const sanitized = (() => {
  try {
    return /^HL_SANITIZE:BOOL=ON$/m.test(readFileSync(path.join(buildDir, "CMakeCache.txt"), "utf8"));
  } catch {
    return false;
  }
})();
const descriptorsSkip = !hasPrlimit ? "needs prlimit (util-linux)"
  : sanitized ? `${buildDir} is built with sanitizers, whose runtime stops the program at any moment out of descriptors; run with HL_BUILD_DIR=${path.join(repoRoot, "build", "release")} (make build-run)`
  : false;

async function setOpenFiles(pid: number, soft: number | null, hard: number): Promise<void> {
  await run("prlimit", ["--pid", String(pid), `--nofile=${soft ?? hard}:${hard}`]);
}

test("a moment out of descriptors, just after a start: once it has passed, uploads and downloads go on without a restart", { skip: descriptorsSkip, timeout: 240_000 }, async (t) => {
  const day = await startDay(t, "descriptors@example.test");
  const phone = await pair(day, "Patient iPhone");
  await upload(day, phone, await makeFile(path.join(day.home, "files", "before.bin"), 2 * MiB));
  // The memory of upload frames is opened again at the first frame after a
  // start: the squeeze comes before it.
  await restart(day, { ready: phone });
  const pid = day.desktop.proc.child.pid!;
  const [soft, hard] = (await run("prlimit", ["--pid", String(pid), "--nofile", "-o", "SOFT,HARD", "--noheadings", "--raw"])).stdout.trim().split(/\s+/).map(Number);
  t.after(() => setOpenFiles(pid, soft!, hard!).catch(() => undefined));
  const file = await makeFile(path.join(day.home, "files", "squeezed.bin"), 3 * MiB + 1);
  // The descriptors run out at each step of an upload in turn: with none
  // left, one, two, ... more than the program holds now.
  const impatient = new PhoneClient({ identity: phone.client.identity, pairing: phone.client.pairing, seqStart: 5_000_000, timeoutMs: 2_000 });
  for (let spare = 0; spare <= 8; spare++) {
    const held = (await readdir(`/proc/${pid}/fd`)).length;
    await setOpenFiles(pid, held + spare, hard!);
    await sendFile(impatient, file, { rangeBytes: MiB, timeoutMs: 2_000, transferId: `squeezed-${spare}` });
    await setOpenFiles(pid, soft!, hard!);
  }
  assert.ok(existsSync(`/proc/${pid}`), "the program is still running");

  // The moment has passed.
  await upload(day, phone, file);
  await upload(day, phone, await makeFile(path.join(day.home, "files", "after.bin"), 2 * MiB + 3));
  const down = await makeFile(path.join(day.home, "outbox", "to-phone.bin"), 3 * MiB);
  await queue(day, phone, [down]);
  await fetchAll(phone, path.join(day.home, "inbox"), [down]);
  await day.bridge.close();
  assert.equal(await day.desktop.stop(), 0);
});

