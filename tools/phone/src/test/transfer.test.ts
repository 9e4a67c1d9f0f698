import assert from "node:assert/strict";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, beforeEach, test } from "node:test";
import { PhoneClient } from "../lib/client.js";
import { chunkAad, FrameParser, sealFrame, transferHeader } from "../lib/data_port.js";
import { gcmOpen } from "../lib/envelope.js";
import { fetchQueue, type Progress, safeParts, sendFile, sendPath, splitRanges, stableUploadId } from "../lib/files.js";
import { newIdentity } from "../lib/state.js";
import { startPair } from "../testing/fake_servers.js";

let env: Awaited<ReturnType<typeof startPair>>;
let phone: PhoneClient;
let dir: string;
before(async () => {
  env = await startPair();
  phone = new PhoneClient({ identity: newIdentity("Transfer iPhone") });
  const r = await phone.pair(env.desktop.qr(), { backend: { url: env.backend.running.url, apikey: env.backend.apikey }, email: env.account.email, password: env.account.password });
  assert.ok(r.ok && r.value.success);
  dir = await mkdtemp(join(tmpdir(), "phone-transfer-"));
});
after(async () => {
  await env.close();
  await rm(dir, { recursive: true, force: true });
});
beforeEach(() => {
  env.desktop.uploads.clear();
  env.desktop.completed.length = 0;
  env.desktop.queue.clear();
  env.desktop.done.length = 0;
  env.desktop.breakUploadAfterFrames = null;
  env.desktop.breakAgain = false;
  env.desktop.phoneAddress = "proven";
  env.desktop.refusedRanges = 0;
});

const MiB = 1024 * 1024;
const pattern = (n: number, seed = 0) => {
  const b = Buffer.allocUnsafe(n);
  for (let i = 0; i < n; i++) b[i] = (seed + i * 131 + (i >> 9)) & 0xff;
  return b;
};
const key = Buffer.alloc(32, 7);

test("the transfer header: id padded to 36 bytes, offset and length little-endian", () => {
  const h = transferHeader("abc", 0x0102030405, 5 * MiB);
  assert.equal(h.length, 52);
  assert.equal(h.subarray(0, 36).toString("utf8"), "abc" + " ".repeat(33));
  assert.equal(h.readBigUInt64LE(36), 0x0102030405n);
  assert.equal(h.readBigUInt64LE(44), BigInt(5 * MiB));
  assert.throws(() => transferHeader("x".repeat(37), 0, 0), /longer than 36 bytes/);
  assert.throws(() => transferHeader("a", -1, 0), /offset/);
});

test("frames: sealed at their offset, parsed from any split", () => {
  const chunks = [pattern(1000, 1), Buffer.alloc(0), pattern(70_000, 3)];
  const offsets = [4096, 5096, 5096];
  const stream = Buffer.concat(chunks.map((c, i) => sealFrame(key, c, offsets[i]!)));
  for (let cut = 0; cut <= stream.length; cut += cut < 300 ? 1 : 4999) {
    const parser = new FrameParser();
    const frames = [...parser.push(stream.subarray(0, cut)), ...parser.push(stream.subarray(cut))];
    assert.equal(frames.length, 3, `cut ${cut}`);
    frames.forEach((f, i) => assert.deepEqual(gcmOpen(key, f.nonce, chunkAad(offsets[i]!), f.sealed), chunks[i]));
    assert.equal(parser.pending, 0);
  }
  const moved = new FrameParser().push(sealFrame(key, pattern(10), 100))[0]!;
  assert.equal(gcmOpen(key, moved.nonce, chunkAad(0), moved.sealed), null, "a frame is bound to its offset");
  const bad = new FrameParser();
  bad.push(Buffer.from([15, 0, 0, 0]));
  assert.equal(bad.badLength, 15);
});

test("ranges are cut into pieces per connection; ids are stable per file version", () => {
  assert.deepEqual(splitRanges([{ start: 0, end: 10 }, { start: 20, end: 25 }], 4), [
    { start: 0, end: 4 }, { start: 4, end: 8 }, { start: 8, end: 10 }, { start: 20, end: 24 }, { start: 24, end: 25 },
  ]);
  assert.equal(stableUploadId("/a", 1, 2), stableUploadId("/a", 1, 2));
  assert.notEqual(stableUploadId("/a", 1, 2), stableUploadId("/a", 1, 3));
  assert.match(stableUploadId("/a", 1, 2), /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  assert.deepEqual(safeParts("../a/./b\\..\\c"), ["a", "b", "c"]);
});

test("send: a file arrives whole, with progress", async () => {
  const file = join(dir, "photo.jpg");
  const content = pattern(5 * MiB + 3);
  await writeFile(file, content);
  const seen: Progress[] = [];
  const r = await sendFile(phone, file, { rangeBytes: MiB, chunkSize: 256 * 1024, parallel: 2, onProgress: (p) => seen.push(p) });
  assert.ok(r.ok, r.ok ? "" : r.error);
  assert.equal(r.value.resumedBytes, 0);
  assert.equal(r.value.destination, "/received/photo.jpg");
  assert.equal(env.desktop.completed.length, 1);
  assert.ok(env.desktop.completed[0]!.data.equals(content));
  assert.equal(seen.at(-1)!.done, content.length);
  assert.equal(seen.at(-1)!.total, content.length);
});

test("send: an upload cut off continues from what the PC holds", async () => {
  const file = join(dir, "video.mov");
  const content = pattern(4 * MiB, 9);
  await writeFile(file, content);
  env.desktop.breakUploadAfterFrames = 6;  // the third range breaks off, and so does its second try
  env.desktop.breakAgain = true;
  const first = await sendFile(phone, file, { rangeBytes: MiB, chunkSize: 512 * 1024 });
  assert.ok(!first.ok);
  env.desktop.breakAgain = false;
  env.desktop.breakUploadAfterFrames = null;
  assert.equal(env.desktop.completed.length, 0);
  const upload = [...env.desktop.uploads.values()][0]!;
  assert.deepEqual(upload.ranges, [{ start: 0, end: 2 * MiB }]);

  const second = await sendFile(phone, file, { rangeBytes: MiB, chunkSize: 512 * 1024 });
  assert.ok(second.ok, second.ok ? "" : second.error);
  assert.equal(second.value.resumedBytes, 2 * MiB);
  assert.ok(env.desktop.completed[0]!.data.equals(content));
  assert.equal(env.desktop.completed[0]!.transfer_id, first.ok ? "" : second.value.transferId);
});

test("send: an empty file and a folder with its structure", async () => {
  const empty = join(dir, "empty.txt");
  await writeFile(empty, "");
  const r = await sendFile(phone, empty);
  assert.ok(r.ok, r.ok ? "" : r.error);
  assert.equal(env.desktop.completed[0]!.data.length, 0);

  const folder = join(dir, "Album");
  await mkdir(join(folder, "2024", "summer"), { recursive: true });
  await writeFile(join(folder, "cover.png"), pattern(10));
  await writeFile(join(folder, "2024", "a.jpg"), pattern(3000, 1));
  await writeFile(join(folder, "2024", "summer", "b.heic"), pattern(70_000, 2));
  env.desktop.completed.length = 0;
  const all = await sendPath(phone, folder);
  assert.ok(all.ok, all.ok ? "" : all.error);
  assert.deepEqual(env.desktop.completed.map((c) => c.relative_path), ["Album/2024/a.jpg", "Album/2024/summer/b.heic", "Album/cover.png"]);
  assert.ok(env.desktop.completed[1]!.data.equals(pattern(70_000, 2)));
});

test("send: refusals are reported", async () => {
  const file = join(dir, "r.bin");
  await writeFile(file, "x");
  const bad = await sendFile(phone, file, { transferId: "has a space" });
  assert.ok(!bad.ok && /refused the upload of r.bin: bad transfer id/.test(bad.error));
  const missing = await sendFile(phone, join(dir, "nope.bin"));
  assert.ok(!missing.ok && /Cannot read/.test(missing.error));
  const aborted = await phone.transferAbort("anything");
  assert.ok(aborted.ok && aborted.value.success);
});

test("fetch: the queue lands in the folder, paused files wait, done is reported", async () => {
  const a = pattern(3 * MiB + 1, 4);
  const b = pattern(100, 5);
  env.desktop.queue.set("t-a", { transfer_id: "t-a", filename: "a.bin", content: a, rel_path: "a.bin", folder_name: null, paused: false });
  env.desktop.queue.set("t-b", { transfer_id: "t-b", filename: "b.txt", content: b, rel_path: "Docs/../Docs/b.txt", folder_name: "Docs", paused: false });
  env.desktop.queue.set("t-c", { transfer_id: "t-c", filename: "c.txt", content: b, rel_path: null, folder_name: null, paused: true });
  const into = join(dir, "fetched");
  const r = await fetchQueue(phone, into, { rangeBytes: MiB });
  assert.ok(r.ok, r.ok ? "" : r.error);
  assert.deepEqual(r.value.fetched.map((f) => f.transferId), ["t-a", "t-b"]);
  assert.deepEqual(r.value.skipped.map((s) => s.transferId), ["t-c"]);
  assert.ok((await readFile(join(into, "a.bin"))).equals(a));
  assert.ok((await readFile(join(into, "Docs", "Docs", "b.txt"))).equals(b));
  assert.deepEqual(env.desktop.done, ["t-a", "t-b"]);
  assert.deepEqual([...env.desktop.queue.keys()], ["t-c"]);
});

test("fetch: a .part file from an earlier run is continued; a taken name gets a number", async () => {
  const a = pattern(2 * MiB, 6);
  const into = join(dir, "fetched-again");
  await mkdir(into, { recursive: true });
  await writeFile(join(into, "a.bin"), "older file");
  await writeFile(join(into, "a.bin.part"), a.subarray(0, MiB + 5));
  env.desktop.queue.set("t-a", { transfer_id: "t-a", filename: "a.bin", content: a, rel_path: "a.bin", folder_name: null, paused: false });
  const r = await fetchQueue(phone, into, { rangeBytes: MiB });
  assert.ok(r.ok, r.ok ? "" : r.error);
  assert.equal(r.value.fetched[0]!.resumedBytes, MiB + 5);
  assert.equal(r.value.fetched[0]!.path, join(into, "a (1).bin"));
  assert.ok((await readFile(join(into, "a (1).bin"))).equals(a));
  assert.equal(await readFile(join(into, "a.bin"), "utf8"), "older file");
});

// The desktop takes ranges only from the address the phone last proved. A
// phone that moved proves its new one with an authenticated health request
// and tries the refused range once more; a range refused again fails.
test("a range refused after the phone moved is tried again once its new address is proven", async () => {
  const content = pattern(5 * MiB + 3, 11);
  const file = join(dir, "moved.bin");
  await writeFile(file, content);
  const id = "3f2504e0-4f89-41d3-9a0c-0305e82c33aa";
  env.desktop.queue.set(id, { transfer_id: id, filename: "moved-down.bin", content, paused: false, rel_path: "moved-down.bin", folder_name: null });
  const cases = [
    { what: "upload", run: () => sendFile(phone, file, { transferId: "moved-up", rangeBytes: 2 * MiB }) },
    { what: "download", run: () => fetchQueue(phone, join(dir, "moved-fetch")) },
  ];
  for (const c of cases) {
    const beatsBefore = env.desktop.received.beats.length;
    env.desktop.phoneAddress = "moved";
    env.desktop.refusedRanges = 0;
    const r = await c.run();
    assert.ok(r.ok, `${c.what}: ${r.ok ? "" : r.error}`);
    assert.equal(env.desktop.refusedRanges, 1, `${c.what}: one range refused`);
    assert.equal(env.desktop.received.beats.length, beatsBefore + 1, `${c.what}: one health request proved the address`);
  }
  assert.deepEqual(env.desktop.completed.at(-1)?.data, content);
  assert.deepEqual(await readFile(join(dir, "moved-fetch", "moved-down.bin")), content);

  env.desktop.phoneAddress = "refused";
  env.desktop.refusedRanges = 0;
  const again = await sendFile(phone, file, { transferId: "refused-up", rangeBytes: 2 * MiB });
  assert.ok(!again.ok);
  assert.equal(env.desktop.refusedRanges, 2, "tried twice, then given up");
  assert.match(again.ok ? "" : again.error, /moved|broke off|did not take/);
});

test("a phone on another address sends, fetches and asks from that address alone", async () => {
  const content = pattern(3 * MiB + 11, 5);
  const file = join(dir, "from-elsewhere.bin");
  await writeFile(file, content);
  env.desktop.queue.set("t-from", { transfer_id: "t-from", filename: "down.bin", content, rel_path: "down.bin", folder_name: null, paused: false });
  const moved = new PhoneClient({ identity: phone.identity, pairing: phone.pairing, seqStart: 900_000, localAddress: "127.0.0.7" });
  env.desktop.sources.length = 0;
  const sent = await sendFile(moved, file, { transferId: "from-up", rangeBytes: MiB });
  assert.ok(sent.ok, sent.ok ? "" : sent.error);
  const fetched = await fetchQueue(moved, join(dir, "from-fetch"), { rangeBytes: MiB });
  assert.ok(fetched.ok, fetched.ok ? "" : fetched.error);
  assert.deepEqual(await readFile(join(dir, "from-fetch", "down.bin")), content);
  const seen = env.desktop.sources;
  assert.ok(seen.filter((s) => s.what === "data").length >= 8, `${seen.length} connections`);
  assert.deepEqual([...new Set(seen.map((s) => s.address))], ["127.0.0.7"]);

  // The phone moves again: the next request comes from the new address.
  moved.localAddress = "127.0.0.8";
  assert.ok((await moved.health()).ok);
  assert.equal(seen.at(-1)?.address, "127.0.0.8");
});
