// The paired phone acting on the PC through the real desktop program: a
// command reaches the action journal, pushed clipboard items land in the
// clipboard folder in their exact formats and are not offered back, a text
// copied "on the PC" is fetched sealed, and stale or replayed commands are
// refused. The phone is tools/phone (its command line, and its library for
// the envelopes the command line never makes). Every request goes to 127.0.0.1.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { deflateSync } from "node:zlib";
import { eventually, makeHome, repoRoot, startBackend, startDesktop } from "./harness.js";
import { connect, waitForBridgeInfo } from "../../../tools/bridge/dist/index.js";
import { PhoneClient } from "../../../tools/phone/dist/lib/index.js";
import { pairPhoneWithState } from "./phone_state.js";

const run = promisify(execFile);
const phoneCli = path.join(repoRoot, "tools", "phone", "bin", "phone.js");

// The CF_HTML block the desktop writes for a fragment (byte offsets, CR LF).
function cfHtml(fragment: string): string {
  const n = Buffer.byteLength(fragment, "utf8");
  const pad = (v: number) => String(v).padStart(10, "0");
  return [
    "Version:0.9",
    `StartHTML:${pad(105)}`,
    `EndHTML:${pad(181 + n)}`,
    `StartFragment:${pad(143)}`,
    `EndFragment:${pad(143 + n)}`,
    "<html>",
    "<body>",
    "<!--StartFragment-->",
    fragment,
    "<!--EndFragment-->",
    "</body>",
    "</html>",
  ].join("\r\n");
}

const utf16z = (s: string) => Buffer.concat([Buffer.from(s, "utf16le"), Buffer.alloc(2)]);

// A 1x1 PNG, red and opaque, built here so that its bytes are known exactly.
function crc32(buf: Buffer): number {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}
function chunk(type: string, data: Buffer): Buffer {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
const ihdr = Buffer.from([0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0]);
const PNG_1X1 = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk("IHDR", ihdr),
  chunk("IDAT", deflateSync(Buffer.from([0, 255, 0, 0, 255]))),
  chunk("IEND", Buffer.alloc(0)),
]);

test("the phone locks the PC, syncs the clipboard both ways and is refused when stale or replayed", async (t) => {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const clipDir = path.join(home, "clipboard");
  const desktop = await startDesktop(t, backend, home, { HL_CLIPBOARD_DIR: clipDir });
  const journal = path.join(home, "data", "Harborlume", "host-actions.log");

  // The page signs the desktop in and turns clipboard sync on.
  const account = await backend.signUp("alice@example.test", "alice-password-1");
  await waitForBridgeInfo(path.join(desktop.dataDir, "page-bridge.json"));
  const bridge = await connect({ file: path.join(desktop.dataDir, "page-bridge.json") });
  t.after(() => bridge.close());
  assert.equal(await bridge.invoke("set_signed_out", { signedOut: false }), null);
  assert.equal(await bridge.invoke("publish_device_key", { jwt: account.access_token, userId: account.user.id }), null);
  assert.deepEqual(await bridge.invoke("update_settings", { key: "auto_sync_clipboard", value: true }), { success: true });

  // The phone pairs from the QR payload, pointed at loopback (without a LAN
  // address there is no QR code; the server status gives the rest).
  let qr: any;
  try {
    qr = await bridge.invoke("get_pairing_qr");
  } catch {
    const server: any = await bridge.invoke("get_server_status");
    qr = { pc_ip: "127.0.0.1", port: server.port, pc_uuid: server.pc_uuid, pc_device_name: "", token: "", session_token: "", expires_at: 0 };
  }
  qr.pc_ip = "127.0.0.1";
  // From here on the phone is its command line, with this identity and pairing.
  const { identity, pairing, state } = await pairPhoneWithState(backend, home, qr, account, "alice@example.test", {
    name: "E2E iPhone",
    seqStart: 1,
  });
  const phone = async (...args: string[]) => {
    const r: any = await run(process.execPath, [phoneCli, "--state", state, "--json", ...args]).catch((e: any) => e);
    const out = String(r.stdout ?? "").trim();
    assert.ok(out, `phone ${args.join(" ")} printed nothing: ${String(r.stderr ?? "")}`);
    return JSON.parse(out.split("\n").pop()!);
  };
  // Clients of the phone's library share its seq space: start far above the CLI's.
  const outcome = (r: any) => (r.ok ? r.value : { error: r.error });

  // A command reaches the action journal.
  assert.deepEqual(await phone("command", "lock"), { status: 200, success: true, error: null });
  assert.match(await readFile(journal, "utf8"), /^\d{4}-\d\d-\d\dT[\d:.]+Z lock$/m);
  await desktop.proc.waitFor(/🖥️ Command 'lock' from alice@example\.test/);

  // Pushed items land in their exact formats.
  assert.equal((await phone("clip", "push", "pässwörd 1")).success, true);
  assert.deepEqual(await readFile(path.join(clipDir, "CF_UNICODETEXT")), utf16z("pässwörd 1"));
  assert.ok(!desktop.proc.lines.some((l) => l.includes("pässwörd")), "clipboard text never reaches the console");

  assert.equal((await phone("clip", "push", "--html", "<b>Grüße</b>", "Grüße")).success, true);
  assert.equal(await readFile(path.join(clipDir, "HTML Format"), "utf8"), cfHtml("<b>Grüße</b>"));
  assert.deepEqual(await readFile(path.join(clipDir, "CF_UNICODETEXT")), utf16z("Grüße"));

  const pngFile = path.join(home, "red.png");
  await writeFile(pngFile, PNG_1X1);
  assert.equal((await phone("clip", "push", "--image", pngFile)).success, true);
  assert.deepEqual(await readFile(path.join(clipDir, "PNG")), PNG_1X1);
  const dib = await readFile(path.join(clipDir, "CF_DIBV5"));
  assert.equal(dib.length, 124 + 4);
  assert.equal(dib.readUInt32LE(0), 124);
  assert.deepEqual([...dib.subarray(124)], [0, 0, 255, 255]);  // BGRA

  // After the quiet time the phone's own image is still the phone's item.
  await new Promise((r) => setTimeout(r, 2_000));
  const back = await phone("clip", "pull");
  assert.equal(back.payload.source, "phone");
  assert.equal(back.payload.content_type, "image");

  // A text copied on the PC is fetched, sealed (the phone opens it).
  for (const f of ["PNG", "CF_DIBV5", "HTML Format"]) await rm(path.join(clipDir, f), { force: true });
  await writeFile(path.join(clipDir, "CF_UNICODETEXT"), utf16z("copied on the pc"));
  const pulled = await eventually(async () => {
    const r = await phone("clip", "pull");
    return r.payload?.source === "desktop" ? r : undefined;
  }, "the desktop's own clipboard item");
  assert.equal(pulled.payload.text, "copied on the pc");
  assert.equal(pulled.payload.content_type, "text");
  assert.equal((await phone("clip", "pull", "--since", String(pulled.payload.timestamp))).status, 204);

  // Stale and replayed commands are refused.
  const stale = new PhoneClient({ identity, pairing, seqStart: 800_000, clock: () => Date.now() - 120_000 });
  assert.deepEqual(outcome(await stale.command("lock")), { status: 401, success: false, error: "stale" });
  const at = Date.now();
  const first = new PhoneClient({ identity, pairing, clock: () => at, seqStart: 900_000 });
  const again = new PhoneClient({ identity, pairing, clock: () => at, seqStart: 900_000 });
  assert.equal(outcome(await first.command("volume_up")).success, true);
  assert.deepEqual(outcome(await again.command("lock")), { status: 401, success: false, error: "replay" });
  const locks = (await readFile(journal, "utf8")).split("\n").filter((l) => l.endsWith(" lock"));
  assert.equal(locks.length, 1, "only the first lock was carried out");

  await bridge.close();
  assert.equal(await desktop.stop(), 0);
});
