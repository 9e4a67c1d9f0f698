// Files both ways through the real desktop program: the phone (tools/phone,
// its command line) uploads into the receive folder over the TCP data port,
// resumes an upload that was killed halfway, sends a folder with its
// structure, and fetches the files the page queued with send_files_to_device;
// the queue outlives a restart; an abandoned upload is given up and its
// temporary file removed. Every request goes to 127.0.0.1.

import { test, type TestContext } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { createReadStream, existsSync } from "node:fs";
import { mkdir, open, readFile, readdir, rm, stat, utimes, writeFile } from "node:fs/promises";
import path from "node:path";
import { pipeline } from "node:stream/promises";
import { promisify } from "node:util";
import { type Backend, type Desktop, eventually, makeHome, rawConnection, type RawConnection, repoRoot, startBackend, startDesktop } from "./harness.js";
import { type Bridge, connect, waitForBridgeInfo } from "../../../tools/bridge/dist/index.js";
import {
  type Identity,
  MirrorConnection,
  mintMirrorToken,
  PhoneClient,
  savePairing,
  type Pairing,
  transferHeader,
} from "../../../tools/phone/dist/lib/index.js";
import { pairPhoneWithState } from "./phone_state.js";

const run = promisify(execFile);
const phoneCli = path.join(repoRoot, "tools", "phone", "bin", "phone.js");
const MiB = 1024 * 1024;
const GiB = 1024 * MiB;

// Streamed, so that a 1 GiB file is never held whole.
async function sha256(file: string): Promise<string> {
  const hash = createHash("sha256");
  await pipeline(createReadStream(file, { highWaterMark: 4 * MiB }), hash);
  return hash.digest("hex");
}

// A 1 GiB file that costs little to make: sparse, with random blocks of odd
// sizes at odd offsets (and its last byte), so that a range written at the
// wrong place or not at all changes the hash.
async function makeBigFile(file: string, size: number): Promise<void> {
  const fh = await open(file, "w");
  try {
    await fh.truncate(size);
    for (let k = 0; k < 16; k++) {
      const at = k * 61 * MiB + k * 4099;
      await fh.write(randomBytes(MiB + 13 * k), 0, MiB + 13 * k, at);
    }
    await fh.write(randomBytes(1), 0, 1, size - 1);
  } finally {
    await fh.close();
  }
}

interface Session {
  backend: Backend;
  home: string;
  desktop: Desktop;
  bridge: Bridge;
  account: { access_token: string; user: { id: string } };
  pairing: Pairing;
  identity: Identity;
  phoneUuid: string;
  state: string;
  phone: (...args: string[]) => Promise<{ code: number | null; signal: string | null; stdout: string; stderr: string }>;
}

async function signIn(t: TestContext, desktop: Desktop, account: Session["account"]): Promise<Bridge> {
  await waitForBridgeInfo(path.join(desktop.dataDir, "page-bridge.json"));
  const bridge = await connect({ file: path.join(desktop.dataDir, "page-bridge.json") });
  t.after(() => bridge.close());
  assert.equal(await bridge.invoke("set_signed_out", { signedOut: false }), null);
  assert.equal(await bridge.invoke("publish_device_key", { jwt: account.access_token, userId: account.user.id }), null);
  return bridge;
}

// The desktop signed in, the phone paired and its command line set up.
async function session(t: TestContext, extraEnv: Record<string, string> = {}): Promise<Session> {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home, extraEnv);
  const account = await backend.signUp("files@example.test", "files-password-1");
  const bridge = await signIn(t, desktop, account);
  const server: any = await bridge.invoke("get_server_status");
  const qr = { pc_ip: "127.0.0.1", port: server.port, pc_uuid: server.pc_uuid ?? "", pc_device_name: "", token: "", session_token: "", expires_at: 0 };
  if (!qr.pc_uuid) qr.pc_uuid = JSON.parse(await readFile(path.join(desktop.dataDir, "config.json"), "utf8")).pc_uuid;
  const { identity, pairing, state } = await pairPhoneWithState(backend, home, qr, account, "files@example.test", {
    name: "E2E iPhone",
  });
  const phone = async (...args: string[]) => {
    const r: any = await run(process.execPath, [phoneCli, "--state", state, ...args]).catch((e: any) => e);
    return { code: typeof r.code === "number" ? r.code : 0, signal: r.signal ?? null, stdout: String(r.stdout ?? ""), stderr: String(r.stderr ?? "") };
  };
  return { backend, home, desktop, bridge, account, pairing, identity, phoneUuid: identity.phone_uuid, state, phone };
}

test("files both ways: a killed upload resumes, a folder keeps its structure, the queue downloads and outlives a restart", async (t) => {
  const s = await session(t);
  const receive = path.join(s.home, "Downloads");

  // A 1 GiB upload killed halfway, then run again: only the rest travels.
  const big = path.join(s.home, "big.bin");
  await makeBigFile(big, GiB);
  const bigHash = sha256(big);
  const killed = await s.phone("send", big, "--stop-after-bytes", String(GiB / 2));
  assert.equal(killed.signal, "SIGKILL", `the first run was to be killed: ${killed.stderr}`);
  assert.ok(!existsSync(path.join(receive, "big.bin")), "nothing is put in place half-written");
  const resumed = await s.phone("--json", "send", big);
  assert.equal(resumed.code, 0, resumed.stderr);
  const [outcome] = JSON.parse(resumed.stdout.trim().split("\n").pop()!);
  assert.ok(outcome.resumedBytes >= GiB / 2 - 32 * MiB && outcome.resumedBytes < GiB, `resumed from ${outcome.resumedBytes}`);
  assert.equal(outcome.destination, path.join(receive, "big.bin"));
  assert.equal((await stat(path.join(receive, "big.bin"))).size, GiB);
  assert.equal(await sha256(path.join(receive, "big.bin")), await bigHash);
  await s.desktop.proc.waitFor(/✅ stream complete [0-9a-f-]{36} → .*big\.bin/);
  const bigRow = await eventually(async () => (await s.backend.rows("transfer_history")).find((r: any) => r.filename === "big.bin" && r.status === "successful"), "the upload's row");
  assert.equal(bigRow.sender_device, s.phoneUuid);
  assert.equal(bigRow.filesize_bytes, GiB);

  // The window finds a received file by its plain name, inside the receive folder only.
  assert.equal(((await s.bridge.invoke("get_receive_dir")) as any).path, receive);
  assert.equal(await s.bridge.invoke("open_received_file", { filename: "big.bin" }), null);
  const journal = await readFile(path.join(s.home, "data", "Harborlume", "host-actions.log"), "utf8");
  assert.ok(journal.includes(`shell open ${path.join(receive, "big.bin")}\n`), journal);
  await assert.rejects(s.bridge.invoke("show_in_folder", { filename: "../big.bin" }), /File not found - it may have been moved, renamed, or deleted\./);
  assert.equal(await s.bridge.invoke("rename_received_file", { filename: "big.bin", newName: "huge?.bin" }), "huge_.bin");
  assert.ok(existsSync(path.join(receive, "huge_.bin")));

  // A folder of nested files arrives with its structure.
  const album = path.join(s.home, "Album");
  await mkdir(path.join(album, "2024", "summer"), { recursive: true });
  await writeFile(path.join(album, "cover.png"), randomBytes(1000));
  await writeFile(path.join(album, "2024", "a.jpg"), randomBytes(3 * MiB + 7));
  await writeFile(path.join(album, "2024", "summer", "b.heic"), randomBytes(10));
  const folder = await s.phone("send", album);
  assert.equal(folder.code, 0, folder.stderr);
  for (const rel of ["cover.png", "2024/a.jpg", "2024/summer/b.heic"])
    assert.equal(await sha256(path.join(receive, "Album", rel)), await sha256(path.join(album, rel)), rel);

  // Files queued on the PC download byte-identical and leave the queue.
  const outbox = path.join(s.home, "outbox");
  await mkdir(path.join(outbox, "Docs", "deep"), { recursive: true });
  await writeFile(path.join(outbox, "movie.mov"), randomBytes(5 * MiB + 3));
  await writeFile(path.join(outbox, "Docs", "notes.txt"), "notes from the pc");
  await writeFile(path.join(outbox, "Docs", "deep", "empty.bin"), "");
  const sendArgs = (paths: string[]) => ({ userId: s.account.user.id, targetDeviceUuid: s.phoneUuid, supabaseJwt: s.account.access_token, presetPaths: paths });
  const staged: any = await s.bridge.invoke("send_files_to_device", sendArgs([path.join(outbox, "movie.mov"), path.join(outbox, "Docs")]));
  assert.equal(staged.success, true);
  assert.equal(staged.files.length, 3);
  assert.equal(((await s.bridge.invoke("get_outgoing")) as any[]).length, 3);
  const inbox = path.join(s.home, "phone-inbox");
  const fetched = await s.phone("fetch", "--dir", inbox);
  assert.equal(fetched.code, 0, fetched.stderr);
  assert.match(fetched.stderr, /📥 movie\.mov: 5\.0 MiB of 5\.0 MiB \(100%\)/);
  assert.equal(await sha256(path.join(inbox, "movie.mov")), await sha256(path.join(outbox, "movie.mov")));
  assert.equal(await readFile(path.join(inbox, "Docs", "notes.txt"), "utf8"), "notes from the pc");
  assert.equal((await readFile(path.join(inbox, "Docs", "deep", "empty.bin"))).length, 0);
  assert.deepEqual(await s.bridge.invoke("get_outgoing"), []);
  const rows = await s.backend.rows("transfer_history");
  assert.equal(rows.filter((r: any) => r.sender_device === s.pairing.pc_uuid).length, 3, "one row per queued file");
  await eventually(async () => (await s.backend.rows("transfer_history")).filter((r: any) => r.sender_device === s.pairing.pc_uuid && r.status === "successful").length === 3, "the downloaded files' rows end successful");

  // The queue outlives a restart of the desktop program. This file is queued
  // as the README does it by hand, with empty texts for the window's session:
  // its row goes with the account the desktop is signed in with.
  await writeFile(path.join(outbox, "later.zip"), randomBytes(2 * MiB));
  await s.bridge.invoke("send_files_to_device", { userId: "", targetDeviceUuid: "", supabaseJwt: "", presetPaths: [path.join(outbox, "later.zip")] });
  const laterRow = (await s.backend.rows("transfer_history")).find((r: any) => r.filename === "later.zip");
  assert.equal(laterRow?.user_id, s.account.user.id, "the row of a file queued without the window's session");
  assert.ok(!s.desktop.proc.lines.some((l: string) => l.includes("History insert failed")), "no history row refused");
  await s.bridge.close();
  assert.equal(await s.desktop.stop(), 0);
  const again = await startDesktop(t, s.backend, s.home);
  await again.proc.waitFor(/♻️ restored 1 pending PC->iOS transfer\(s\) from disk/);
  const bridge = await signIn(t, again, s.account);
  await again.proc.waitFor(/✅ TCP data listener on 0\.0\.0\.0:\d+/);
  // The restarted program may have taken another port (the phone would find it
  // again by mDNS, which this test does not run): the phone is told.
  const restarted: any = await bridge.invoke("get_server_status");
  savePairing(s.state, { ...s.pairing, port: restarted.port });
  // The sign-in is taken once the desktop has checked the account at the backend.
  let lastTry = "";
  const queue = await eventually(async () => {
    const r = await s.phone("--json", "downloads");
    lastTry = `${r.code} ${r.stdout} ${r.stderr}`;
    return r.code === 0 ? JSON.parse(r.stdout.trim()) : undefined;
  }, "the queue listed after the restart", 30_000).catch((e) => {
    throw new Error(`${e.message}; last try: ${lastTry}\n${again.proc.lines.slice(-30).join("\n")}`);
  });
  assert.equal(queue[0].filename, "later.zip");
  const later = await s.phone("fetch", "--dir", inbox);
  assert.equal(later.code, 0, later.stderr);
  assert.equal(await sha256(path.join(inbox, "later.zip")), await sha256(path.join(outbox, "later.zip")));
  assert.deepEqual(await bridge.invoke("get_outgoing"), []);
  assert.ok(!existsSync(path.join(s.home, "data", "Harborlume", "pending_downloads.json")), "an empty queue is no file");
  await bridge.close();
  assert.equal(await again.stop(), 0);
});

test("a receive folder that can't be written refuses the upload at its start, naming the folder and how to choose another", async (t) => {
  const s = await session(t);
  const receive = path.join(s.home, "Downloads");
  await rm(receive, { recursive: true });
  await writeFile(receive, "a file where the receive folder would be");
  const note = path.join(s.home, "note.txt");
  await writeFile(note, "made on the phone");
  const sent = await s.phone("send", note);
  const sentence =
    `the receive folder ${receive} can't be written (Not a directory (os error 20)); choose another under Settings → ` +
    "Received Files Folder, or, without a window, start Harborlume with XDG_DOWNLOAD_DIR set to a folder it can write";
  assert.notEqual(sent.code, 0, sent.stdout);
  assert.ok(sent.stderr.includes(sentence), sent.stderr);
  const line = (await s.desktop.proc.waitFor(/❌ stream init [0-9a-f-]{36} refused: the receive folder /)).input ?? "";
  assert.ok(line.endsWith(sentence), line);
  const temp = path.join(s.home, "config", "Harborlume", "temp");
  const held = existsSync(temp) ? (await readdir(temp)).filter((name) => name.includes("__note.txt")) : [];
  assert.deepEqual(held, [], "no byte of it was taken");
  assert.equal(await readFile(receive, "utf8"), "a file where the receive folder would be");
});

test("an upload abandoned past the limit is given up and its temporary file removed", async (t) => {
  // The worker's clock runs 20,000 times faster: three hours pass in about half a second.
  const s = await session(t, { HL_TRANSFER_CYCLE_MS: "100", HL_TRANSFER_CLOCK_SCALE: "20000" });
  const tempDir = path.join(s.desktop.dataDir, "temp");
  const leftover = path.join(tempDir, "not-an-upload.part");
  await mkdir(tempDir, { recursive: true });
  await writeFile(leftover, "left from an earlier run");
  const old = new Date(Date.now() - 4 * 3600 * 1000);
  await utimes(leftover, old, old);

  const phone = new PhoneClient({ identity: s.identity, pairing: s.pairing, seqStart: 500_000 });
  const failed = s.bridge.next("hl:transfer-failed");
  const init = await phone.transferInit({ transfer_id: "abandoned-upload", filename: "never.bin", mimetype: "application/octet-stream", total_size: 1000 });
  assert.ok(init.ok && init.value.success, init.ok ? init.value.error ?? "" : init.error);
  // Its temporary file: a hidden name of the one scheme, ".<id>__<name>.tmp-<pid>-<random>".
  const named = (await readdir(tempDir)).filter((name) => name.startsWith(".abandoned-upload__never.bin.tmp-"));
  assert.equal(named.length, 1, (await readdir(tempDir)).join(", "));
  const temp = path.join(tempDir, named[0]);
  const event: any = await failed;
  assert.equal(event.transfer_id, "abandoned-upload");
  await eventually(async () => !existsSync(temp), "the temporary file removed");
  await eventually(async () => !existsSync(leftover), "the leftover file swept");
  const row = await eventually(async () => (await s.backend.rows("transfer_history")).find((r: any) => r.filename === "never.bin" && r.status === "failed"), "the row failed");
  assert.equal(row.id, event.history_id);
  const done = await phone.transferComplete("abandoned-upload");
  assert.ok(done.ok);
  assert.equal(done.value.error, "unknown transfer");
  assert.deepEqual(await readdir(tempDir), []);
  // Stopped before its home is removed: its fast sweep would make the temporary folder again meanwhile.
  await s.bridge.close();
  assert.equal(await s.desktop.stop(), 0);
});

// How long a data-port or mirror connection may move nothing. The program's
// own minute is shortened here; E2E_CONNECTION_PROGRESS_MS=60000 runs the
// check at full length (about 80 s).
const progressMs = Number(process.env.E2E_CONNECTION_PROGRESS_MS ?? 4000);

test("the phone's own bodies are answered, and stalled or idle connections give way to a new upload and a new mirror stream", async (t) => {
  const s = await session(t, progressMs === 60_000 ? {} : { HL_CONNECTION_PROGRESS_MS: String(progressMs) });
  const phone = new PhoneClient({ identity: s.identity, pairing: s.pairing, seqStart: 500_000 });

  // download_done with the phone's body, at the lengths that were refused.
  for (const id of ["", "x", "short-id-9", "0123456789ab"]) {
    const done = await phone.downloadDone(id);
    assert.ok(done.ok, done.ok ? "" : done.error);
    assert.equal(done.value.status, 200, `${id}: ${done.value.error}`);
    assert.deepEqual(done.value.body, { success: true });
  }

  // 40 connections of a phone that left mid-range: header sent, then nothing.
  const init = await phone.transferInit({ transfer_id: "stalled-upload", filename: "stalled.bin", mimetype: "application/octet-stream", total_size: MiB });
  assert.ok(init.ok && init.value.success, init.ok ? init.value.error ?? "" : init.error);
  const dataPort = init.value.tcpPort;
  const stalled: RawConnection[] = [];
  for (let i = 0; i < 40; i++) stalled.push(await rawConnection(dataPort, "127.0.0.1", transferHeader("stalled-upload", 0, MiB)));
  // 16 that never send a header, from another address.
  const idle: RawConnection[] = [];
  for (let i = 0; i < 16; i++) idle.push(await rawConnection(dataPort, "127.0.0.2"));
  // 40 mirror connections that authenticate and then send nothing.
  const key = phone.sessionKey();
  assert.ok(key.ok);
  const mirrorPort = s.pairing.port + 2;
  const silent: MirrorConnection[] = [];
  for (let i = 0; i < 40; i++) {
    const opened = await MirrorConnection.open("127.0.0.1", mirrorPort);
    assert.ok(opened.ok, opened.ok ? "" : opened.error);
    const reply = await opened.value.authenticate({ jwt: mintMirrorToken(key.value, s.phoneUuid, phone.nextSeq()), device_uuid: s.phoneUuid });
    assert.equal(reply.line, '{"status":"ready"}', `mirror connection ${i}`);
    silent.push(opened.value);
  }

  // Held for a quarter more than the deadline: every one of them is closed by
  // the desktop, and the desktop serves the phone again.
  await new Promise((r) => setTimeout(r, progressMs * 1.25 + 1000));
  await eventually(async () => stalled.every((c) => c.closed()) && idle.every((c) => c.closed()) && silent.every((c) => c.closed), "every held connection closed", 10_000);
  assert.ok(silent.slice(0, 39).every((c) => c.commands.includes('{"cmd":"stop"}')), "a connection taken over is told to stop");
  const seconds = progressMs % 1000 === 0 ? `${progressMs / 1000} s` : `${progressMs} ms`;
  await s.desktop.proc.waitFor(new RegExp(`⚠️ TCP connection from 127\\.0\\.0\\.1:\\d+ closed: nothing moved for ${seconds}`));
  // Which of the others found no place (refused) or gave theirs up (dropped)
  // depends on how far each had come; each such one has its line.
  await s.desktop.proc.waitFor(/⚠️ TCP connection from 127\.0\.0\.[12]:\d+ (refused: every place is held|dropped: )/);

  const file = path.join(s.home, "after-the-stall.bin");
  await writeFile(file, randomBytes(3 * MiB + 5));
  const sent = await s.phone("send", file);
  assert.equal(sent.code, 0, sent.stderr);
  assert.equal(await sha256(path.join(s.home, "Downloads", "after-the-stall.bin")), await sha256(file));

  const fresh = await MirrorConnection.open("127.0.0.1", mirrorPort);
  assert.ok(fresh.ok, fresh.ok ? "" : fresh.error);
  const ready = await fresh.value.authenticate({ jwt: mintMirrorToken(key.value, s.phoneUuid, phone.nextSeq()), device_uuid: s.phoneUuid });
  assert.equal(ready.line, '{"status":"ready"}');
  await fresh.value.close();
  for (const c of [...stalled, ...idle]) c.socket.destroy();
  await s.bridge.close();
  assert.equal(await s.desktop.stop(), 0);
});
