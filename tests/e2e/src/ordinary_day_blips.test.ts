// A Wi-Fi blip in the middle of a download and of an upload: the phone's
// connection goes silent (its packets stop; the PC's end stays open), and the
// phone retries that range at once, from the same address and, after a move
// to another network, from a new one (127.0.0.x on loopback). The retry is
// served on its first try, and the file ends whole.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { sealFrame, sendFile, transferHeader, uploadRange } from "../../../tools/phone/dist/lib/index.js";
import { rawConnection, type RawConnection, repoRoot } from "./harness.js";
import { fetchRange, makeFile, MiB, pair, type Phone, queue, sha256, sha256File, startDay } from "./ordinary_day.js";

const run = promisify(execFile);
const phoneCli = path.join(repoRoot, "tools", "phone", "bin", "phone.js");

// Moves the phone to `address` (undefined: the system's, 127.0.0.1), which it
// proves with a sealed request as the phone app does after a network change.
async function moveTo(phone: Phone, address: string | undefined): Promise<void> {
  phone.client.localAddress = address;
  const proved = await phone.client.health();
  assert.ok(proved.ok && proved.value.status === 200, `health from ${address}: ${proved.ok ? proved.value.status : proved.error}`);
}

// A range the phone started and then lost: its header (and `first`) went
// out, some of the answer came, then nothing more either way. The PC's end
// stays open until the test ends.
async function silentAfterStart(t: { after: (f: () => void) => void }, port: number, from: string, header: Buffer, first?: Buffer): Promise<RawConnection> {
  const c = await rawConnection(port, from);
  t.after(() => c.socket.destroy());
  await new Promise<void>((resolve) => c.socket.write(first ? Buffer.concat([header, first]) : header, () => resolve()));
  if (!first) {
    const answered = await new Promise<boolean>((resolve) => {
      c.socket.once("data", () => resolve(true));
      c.socket.once("close", () => resolve(false));
    });
    assert.ok(answered, "the range's first connection was served before it went silent");
  }
  c.socket.pause();
  return c;
}

test("a Wi-Fi blip in the middle of a download: the range retried at once is served, from the same and from a new address", { timeout: 240_000 }, async (t) => {
  const day = await startDay(t, "blip-down@example.test");
  const phone = await pair(day, "Blipping iPhone");
  // Ranges larger than what loopback's socket buffers hold (a few MiB each
  // way), so that a silent connection leaves its range unfinished.
  const range = 24 * MiB;
  const file = await makeFile(path.join(day.home, "files", "film.mov"), 2 * range + MiB + 9);
  await queue(day, phone, [file]);
  const info = await phone.client.downloadInfo();
  assert.ok(info.ok && info.value.success);
  const row = info.value.downloads[0]!;
  const dataPort = info.value.tcpPort;
  const got = Buffer.alloc(row.total_size);

  // The first range goes silent; the phone asks for it again at once.
  await silentAfterStart(t, dataPort, "127.0.0.1", transferHeader(row.transfer_id, 0, range));
  const desktopSaid = () => day.desktop.proc.lines.filter((l) => /TCP connection/.test(l)).slice(-3).join("\n");
  assert.equal(await fetchRange(phone, dataPort, row.transfer_id, 0, range, got), range, `the retry from the same address is served whole; the desktop said:\n${desktopSaid()}`);
  // The second goes silent as the phone changes networks; it asks from its new address.
  await silentAfterStart(t, dataPort, "127.0.0.1", transferHeader(row.transfer_id, range, range));
  await moveTo(phone, "127.0.0.23");
  assert.equal(await fetchRange(phone, dataPort, row.transfer_id, range, range, got), range, `the retry from the new address is served whole; the desktop said:\n${desktopSaid()}`);
  const rest = row.total_size - 2 * range;
  assert.equal(await fetchRange(phone, dataPort, row.transfer_id, 2 * range, rest, got), rest);
  assert.equal(sha256(got), await sha256File(file), "the file came whole");
  const done = await phone.client.downloadDone(row.transfer_id);
  assert.ok(done.ok && done.value.success);

  // The phone's command line after another move fetches the next file.
  const next = await makeFile(path.join(day.home, "files", "next.jpg"), 5 * MiB + 1);
  await queue(day, phone, [next]);
  const inbox = path.join(day.home, "inbox");
  const fetched = await run(process.execPath, [phoneCli, "--state", phone.state, "--from", "127.0.0.24", "fetch", "--dir", inbox]).catch((e) => e);
  assert.equal(fetched.code ?? 0, 0, String(fetched.stderr));
  assert.equal(await sha256File(path.join(inbox, "next.jpg")), await sha256File(next));
  await day.bridge.close();
  assert.equal(await day.desktop.stop(), 0);
});

test("a Wi-Fi blip in the middle of an upload: the range retried at once is taken, from the same and from a new address", { timeout: 240_000 }, async (t) => {
  const day = await startDay(t, "blip-up@example.test");
  const phone = await pair(day, "Blipping iPhone");
  const file = await makeFile(path.join(day.home, "files", "clip.mov"), 12 * MiB + 9);
  const content = await readFile(file);
  const transferId = "0rdinary-day-upload-with-two-blips";
  const init = await phone.client.transferInit({ transfer_id: transferId, filename: "clip.mov", mimetype: "video/quicktime", total_size: content.length });
  assert.ok(init.ok && init.value.success, init.ok ? init.value.error ?? "" : init.error);
  const dataPort = init.value.tcpPort;
  const peer = phone.client.dataPortPeer();
  assert.ok(peer.ok);
  const key = peer.value.key;
  const range = 4 * MiB;
  const retry = (offset: number) =>
    uploadRange(
      { host: "127.0.0.1", port: dataPort, key, transferId, offset, length: range, localAddress: phone.client.localAddress, timeoutMs: 20_000 },
      { read: async (at, n) => content.subarray(at, at + n), chunkSize: MiB },
    );

  // The first range: its first frame went, then the connection went silent.
  await silentAfterStart(t, dataPort, "127.0.0.1", transferHeader(transferId, 0, range), sealFrame(key, content.subarray(0, MiB), 0));
  const same = await retry(0);
  assert.ok(same.ok && same.value.acked, `the retry from the same address is taken: ${same.ok ? "not acknowledged" : same.error}`);
  // The second: silent as the phone changes networks, retried from there.
  await silentAfterStart(t, dataPort, "127.0.0.1", transferHeader(transferId, range, range), sealFrame(key, content.subarray(range, range + MiB), range));
  await moveTo(phone, "127.0.0.25");
  const moved = await retry(range);
  assert.ok(moved.ok && moved.value.acked, `the retry from the new address is taken: ${moved.ok ? "not acknowledged" : moved.error}`);

  // The phone sends the rest as it resumes any upload.
  const sent = await sendFile(phone.client, file, { transferId, rangeBytes: 2 * MiB });
  assert.ok(sent.ok, sent.ok ? "" : sent.error);
  assert.equal(sent.value.resumedBytes, 2 * range, "the two retried ranges were kept");
  assert.equal(await sha256File(path.join(day.receive, "clip.mov")), sha256(content));
  await day.bridge.close();
  assert.equal(await day.desktop.stop(), 0);
});
