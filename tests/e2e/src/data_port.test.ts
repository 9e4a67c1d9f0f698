// The data port from the phone's own address: a host behind the same address
// (one NAT, one guest network) that holds its places with slow readers and
// junk, the phone's retry after its Wi-Fi went silent, frames captured
// before a restart of the desktop program, and a phone whose address
// changes between two ranges. Every connection goes to
// 127.0.0.1; the phone's address is 127.0.0.1, another host's 127.0.0.x.

import { test, type TestContext } from "node:test";
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { readdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import {
  chunkAad,
  FrameParser,
  gcmOpen,
  PhoneClient,
  savePairing,
  sealFrame,
  sendFile,
  transferHeader,
  type Pairing,
} from "../../../tools/phone/dist/lib/index.js";
import { connect, waitForBridgeInfo } from "../../../tools/bridge/dist/index.js";
import { type Desktop, makeHome, rawConnection, type RawConnection, startBackend, startDesktop } from "./harness.js";
import { signInAndPair } from "./phone_state.js";

const MiB = 1024 * 1024;
const sha256 = (b: Buffer) => createHash("sha256").update(b).digest("hex");

async function paired(t: TestContext, email: string) {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home);
  const p = await signInAndPair(t, backend, home, desktop, { email, password: "data-port-password-1" }, { name: "E2E iPhone" });
  const phone = new PhoneClient({ identity: p.identity, pairing: p.pairing, seqStart: 500_000 });
  const key = phone.sessionKey();
  assert.ok(key.ok);
  return { backend, home, desktop, ...p, phone, key: key.value, dataPort: p.serverPort + 1 };
}

// The desktop program started again for the paired phone of `s` (stopped
// before), signed in, with the phone's client for its new port.
async function startAgain(t: TestContext, s: Awaited<ReturnType<typeof paired>>) {
  const again: Desktop = await startDesktop(t, s.backend, s.home);
  await waitForBridgeInfo(path.join(again.dataDir, "page-bridge.json"));
  const bridge = await connect({ file: path.join(again.dataDir, "page-bridge.json") });
  t.after(() => bridge.close());
  assert.equal(await bridge.invoke("set_signed_out", { signedOut: false }), null);
  assert.equal(await bridge.invoke("publish_device_key", { jwt: s.account.access_token, userId: s.account.user.id }), null);
  const server: any = await bridge.invoke("get_server_status");
  const pairing: Pairing = { ...s.pairing, port: server.port };
  savePairing(s.state, pairing);
  const phone = new PhoneClient({ identity: s.identity, pairing, seqStart: 600_000 });
  return { again, bridge, phone, dataPort: server.port + 1 };
}

// Connections from the phone's address that hold places and never prove
// anything, kept until the desktop closes them: slow readers of a download
// range (they read nothing at all) and junk holders of an upload's header
// whose frame trickles in a byte every 100 ms and never comes whole.
// Each holds a range of its own (a newer connection for a range takes it).
async function holders(t: TestContext, dataPort: number, readerHeader: (i: number) => Buffer, junkHeader: (i: number) => Buffer) {
  const held: RawConnection[] = [];
  for (let i = 0; i < 4; i++) {
    const reader = await rawConnection(dataPort, "127.0.0.1", readerHeader(i));
    reader.socket.pause();
    held.push(reader);
    // Its bytes begin a frame of 2 MiB that never comes whole.
    held.push(await rawConnection(dataPort, "127.0.0.1", Buffer.concat([junkHeader(i), Buffer.from([0x10, 0x00, 0x20, 0x00])])));
  }
  const timer = setInterval(() => {
    for (const h of held) if (!h.closed() && !h.socket.isPaused()) h.socket.write(Buffer.from([0x7f]), () => {});
  }, 100);
  const stop = () => {
    clearInterval(timer);
    for (const h of held) h.socket.destroy();
  };
  t.after(stop);
  return stop;
}

// One download range from `from`: its header, then what the desktop sends
// until it closes. With `blip`, the connection stops reading once its first
// bytes came, as when the phone's Wi-Fi goes silent, and is left hanging.
function fetchRange(dataPort: number, header: Buffer, from = "127.0.0.1", blip = false): Promise<Buffer> {
  return rawConnection(dataPort, from, header).then(
    (c) =>
      new Promise<Buffer>((resolve) => {
        const got: Buffer[] = [];
        c.socket.on("data", (d: Buffer) => {
          got.push(d);
          if (blip) {
            c.socket.pause();
            resolve(Buffer.concat(got));
          }
        });
        c.socket.on("close", () => resolve(Buffer.concat(got)));
      }),
  );
}

// The frames of a range fetched whole, opened into `into` at their offsets;
// the bytes they carried.
function openInto(key: Buffer, got: Buffer, at: number, into: Buffer): number {
  const parser = new FrameParser();
  let offset = at;
  for (const f of parser.push(got)) {
    const plain = gcmOpen(key, f.nonce, chunkAad(offset), f.sealed);
    assert.ok(plain, `the frame at ${offset} opens`);
    plain.copy(into, offset);
    offset += plain.length;
  }
  return offset - at;
}

// A sealed request from another address makes that one the phone's latest,
// as when the phone changes networks.
async function moveTo(s: Awaited<ReturnType<typeof paired>>, address: string) {
  const headers = s.phone.authHeaders("GET", "/health");
  assert.ok(headers.ok);
  const c = await rawConnection(s.serverPort, address,
    `GET /health HTTP/1.1\r\nHost: 127.0.0.1:${s.serverPort}\r\nx-hl-auth: ${headers.value["x-hl-auth"]}\r\n` +
    `x-device-uuid: ${s.identity.phone_uuid}\r\nConnection: close\r\n\r\n`);
  const reply = await new Promise<string>((resolve) => {
    const got: Buffer[] = [];
    c.socket.on("data", (d: Buffer) => got.push(d));
    c.socket.on("close", () => resolve(Buffer.concat(got).toString("utf8")));
  });
  assert.match(reply, /^HTTP\/1\.1 200[^]*"sealed"/, reply);
}

test("slow readers and junk holders from the phone's address keep nothing, and a retried range is served at once", async (t) => {
  const s = await paired(t, "holders@example.test");
  const outbox = path.join(s.home, "outbox.bin");
  const content = randomBytes(24 * MiB + 5);
  await writeFile(outbox, content);
  const staged: any = await s.bridge.invoke("send_files_to_device", {
    userId: s.account.user.id, targetDeviceUuid: s.identity.phone_uuid, supabaseJwt: s.account.access_token, presetPaths: [outbox],
  });
  assert.equal(staged.success, true);
  const info = await s.phone.downloadInfo();
  assert.ok(info.ok && info.value.success);
  const row = info.value.downloads[0]!;
  const held = await s.phone.transferInit({ transfer_id: "held-upload", filename: "held.bin", mimetype: "application/octet-stream", total_size: 4 * MiB });
  assert.ok(held.ok && held.value.success);
  // Every place of the phone's address is held before the phone comes.
  // The readers' ranges are the file from a byte of their own on, more than
  // the sockets' buffers hold, so they stay until the desktop closes them.
  const stopHolders = await holders(t, s.dataPort, (i) => transferHeader(row.transfer_id, i + 1, content.length - i - 1),
    (i) => transferHeader("held-upload", i * MiB, MiB));

  // The download, range by range; the last one's first connection goes
  // silent and the phone asks again at once, from the same address, then
  // from a new one after its address changed: each retry is served whole.
  const fetched = Buffer.alloc(content.length);
  let whole = 0;
  for (let at = 0; at < content.length; at += 8 * MiB) {
    const length = Math.min(8 * MiB, content.length - at);
    const header = transferHeader(row.transfer_id, at, length);
    if (at + length === content.length) {
      assert.ok((await fetchRange(s.dataPort, header, "127.0.0.1", true)).length > 0, "the first try began");
      const again = await fetchRange(s.dataPort, header);
      assert.equal(openInto(s.key, again, at, fetched), length, "the retry from the same address came whole");
      whole += length;
      assert.ok((await fetchRange(s.dataPort, header, "127.0.0.1", true)).length > 0, "the next try began");
      await moveTo(s, "127.0.0.5");
      const moved = await fetchRange(s.dataPort, header, "127.0.0.5");
      assert.equal(openInto(s.key, moved, at, fetched), length, "the retry from the new address came whole");
      whole += length;
    } else {
      assert.equal(openInto(s.key, await fetchRange(s.dataPort, header), at, fetched), length, `the range at ${at} came whole`);
      whole += length;
    }
  }
  assert.equal(sha256(fetched), sha256(content));
  // Served counts every byte sent to the phone, the tries again included.
  const listed = await s.phone.downloadInfo();
  assert.ok(listed.ok);
  const servedBefore = listed.value.downloads[0]!.served;
  assert.ok(servedBefore >= whole, `served ${servedBefore} counts the ${whole} bytes fetched`);
  // Part of the file fetched again adds exactly what went again.
  const again = Buffer.alloc(content.length);
  assert.equal(openInto(s.key, await fetchRange(s.dataPort, transferHeader(row.transfer_id, 0, MiB)), 0, again), MiB);
  const relisted = await s.phone.downloadInfo();
  assert.ok(relisted.ok);
  assert.equal(relisted.value.downloads[0]!.served, servedBefore + MiB, "a range fetched again counts again");

  // A slow upload beside the holders: its first frame trickles in, then
  // opens, and the range is the phone's.
  await moveTo(s, "127.0.0.1");
  const upload = randomBytes(2 * MiB);
  const init = await s.phone.transferInit({ transfer_id: "slow-upload", filename: "slow.bin", mimetype: "application/octet-stream", total_size: upload.length });
  assert.ok(init.ok && init.value.success);
  const phone = await rawConnection(s.dataPort, "127.0.0.1", transferHeader("slow-upload", 0, upload.length));
  const acked = new Promise<Buffer>((resolve) => {
    const got: Buffer[] = [];
    phone.socket.on("data", (d: Buffer) => got.push(d));
    phone.socket.on("close", () => resolve(Buffer.concat(got)));
  });
  const frame = sealFrame(s.key, upload, 0);
  const piece = 64 * 1024;
  for (let at = 0; at < frame.length; at += piece) {
    await new Promise<void>((resolve) => phone.socket.write(frame.subarray(at, at + piece), () => resolve()));
    await new Promise((r) => setTimeout(r, 5));
  }
  assert.deepEqual(await acked, Buffer.from([0x01]), "the phone's range was acknowledged");
  const done = await s.phone.transferComplete("slow-upload");
  assert.ok(done.ok && done.value.success, done.ok ? done.value.error ?? "" : done.error);
  assert.equal(sha256(await readFile(path.join(s.home, "Downloads", "slow.bin"))), sha256(upload));
  stopHolders();
  await s.bridge.close();
  assert.equal(await s.desktop.stop(), 0);
});

test("after a restart no frame captured before it lands in a file", async (t) => {
  const s = await paired(t, "restart@example.test");
  // Before the restart the phone sends a file; its frames are captured.
  const earlier = randomBytes(MiB);
  const init = await s.phone.transferInit({ transfer_id: "earlier", filename: "earlier.bin", mimetype: "application/octet-stream", total_size: earlier.length });
  assert.ok(init.ok && init.value.success);
  const captured = sealFrame(s.key, earlier, 0);
  const first = await rawConnection(s.dataPort, "127.0.0.1", Buffer.concat([transferHeader("earlier", 0, earlier.length), captured]));
  await new Promise<void>((resolve) => first.socket.on("close", () => resolve()));
  assert.ok((await s.phone.transferComplete("earlier")).ok);

  await s.bridge.close();
  assert.equal(await s.desktop.stop(), 0);
  const { again, bridge, phone, dataPort } = await startAgain(t, s);

  // The phone announces a new file of the same size; the captured frame
  // comes first, for its offset.
  const mine = randomBytes(MiB);
  const fresh = await phone.transferInit({ transfer_id: "after-restart", filename: "after.bin", mimetype: "application/octet-stream", total_size: mine.length });
  assert.ok(fresh.ok && fresh.value.success, fresh.ok ? fresh.value.error ?? "" : fresh.error);
  const replay = await rawConnection(dataPort, "127.0.0.1", Buffer.concat([transferHeader("after-restart", 0, mine.length), captured]));
  await new Promise<void>((resolve) => replay.socket.on("close", () => resolve()));
  await again.proc.waitFor(/🔒 file frame rejected: a copy of a frame already received/);
  const resume = await phone.transferInit({ transfer_id: "after-restart", filename: "after.bin", mimetype: "application/octet-stream", total_size: mine.length });
  assert.ok(resume.ok);
  assert.deepEqual(resume.value.resume, [{ start: 0, end: mine.length }], "the captured frame stored nothing");
  // The phone's own frame then fills the file.
  const own = await rawConnection(dataPort, "127.0.0.1", Buffer.concat([transferHeader("after-restart", 0, mine.length), sealFrame(s.key, mine, 0)]));
  await new Promise<void>((resolve) => own.socket.on("close", () => resolve()));
  const done = await phone.transferComplete("after-restart");
  assert.ok(done.ok && done.value.success, done.ok ? done.value.error ?? "" : done.error);
  assert.equal(sha256(await readFile(path.join(s.home, "Downloads", "after.bin"))), sha256(mine));
  await bridge.close();
  assert.equal(await again.stop(), 0);
});

test("a damaged memory of upload frames is set aside at the start, which says so, and uploads go on", async (t) => {
  const s = await paired(t, "damaged-memory@example.test");
  const first = path.join(s.home, "first.bin");
  await writeFile(first, randomBytes(3 * MiB));
  const sent = await sendFile(s.phone, first, { rangeBytes: 2 * MiB });
  assert.ok(sent.ok, sent.ok ? "" : sent.error);
  await s.bridge.close();
  assert.equal(await s.desktop.stop(), 0);
  const memory = path.join(s.desktop.dataDir, "frame-nonces.bin");
  await writeFile(memory, "not a memory of frames");

  const { again, bridge, phone } = await startAgain(t, s);
  const escaped = memory.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  await again.proc.waitFor(new RegExp(
    `⚠️ The memory of upload frames received \\(${escaped}\\) could not be read \\(it does not begin as a memory of ` +
    `frame nonces does\\); it is kept as ${escaped}\\.unreadable-\\d{8}-\\d{6}, and a new one starts\\. A frame ` +
    "captured before now could be taken once, only for bytes of an upload not yet received, from the phone's proven address"));
  const second = path.join(s.home, "second.bin");
  const content = randomBytes(5 * MiB + 7);
  await writeFile(second, content);
  const after = await sendFile(phone, second, { rangeBytes: 2 * MiB });
  assert.ok(after.ok, after.ok ? "" : after.error);
  assert.equal(sha256(await readFile(path.join(s.home, "Downloads", "second.bin"))), sha256(content));
  const kept = (await readdir(s.desktop.dataDir)).filter((n) => n.startsWith("frame-nonces.bin.unreadable-"));
  assert.equal(kept.length, 1);
  assert.equal(await readFile(path.join(s.desktop.dataDir, kept[0]!), "utf8"), "not a memory of frames");
  await bridge.close();
  assert.equal(await again.stop(), 0);
});

test("the phone tool goes on after its address changed between two ranges", async (t) => {
  const s = await paired(t, "moved@example.test");
  const file = path.join(s.home, "moving.bin");
  const content = randomBytes(6 * MiB + 1);
  await writeFile(file, content);
  // A sealed request from another address (127.0.0.5) makes that one the
  // phone's latest, as when the phone changes networks.
  const moveElsewhere = () => moveTo(s, "127.0.0.5");
  // The move lands after the phone's last request before its first range:
  // the announcement, or the completion it asks for when the announcement
  // names no missing range (a new upload and a finished one answer alike).
  const moving = Object.create(s.phone) as PhoneClient;
  let moved = false;
  const moveOnce = async () => {
    if (moved) return;
    moved = true;
    await moveElsewhere();
  };
  moving.transferInit = async (init) => {
    const r = await s.phone.transferInit(init);
    if (r.ok && r.value.resume.length > 0) await moveOnce();
    return r;
  };
  moving.transferComplete = async (id) => {
    const r = await s.phone.transferComplete(id);
    await moveOnce();
    return r;
  };
  const sent = await sendFile(moving, file, { rangeBytes: 2 * MiB });
  assert.ok(sent.ok, sent.ok ? "" : sent.error);
  await s.desktop.proc.waitFor(/🔒 TCP connection from 127\.0\.0\.1:\d+ refused: not the address the paired phone last proved/);
  assert.equal(sha256(await readFile(path.join(s.home, "Downloads", "moving.bin"))), sha256(content));
  await s.bridge.close();
  assert.equal(await s.desktop.stop(), 0);
});
