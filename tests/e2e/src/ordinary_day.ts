// What the ordinary-day tests share: a desktop program signed in to one
// account, phones of that account paired with it as the phone pairs, files
// made with random bytes, whole-file checks by sha256, and restarts (a stop,
// or a kill -9) after which every phone is told the desktop's port again.

import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { createReadStream } from "node:fs";
import { mkdir, open, readFile, rm } from "node:fs/promises";
import path from "node:path";
import { pipeline } from "node:stream/promises";
import type { TestContext } from "node:test";
import { type Bridge, connect, waitForBridgeInfo } from "../../../tools/bridge/dist/index.js";
import {
  downloadRange,
  fetchQueue,
  newIdentity,
  type Pairing,
  PhoneClient,
  saveIdentity,
  savePairing,
  sendFile,
} from "../../../tools/phone/dist/lib/index.js";
import { type Backend, type Desktop, eventually, makeHome, PUBLISHABLE_KEY, startBackend, startDesktop } from "./harness.js";

export const MiB = 1024 * 1024;

export async function sha256File(file: string): Promise<string> {
  const hash = createHash("sha256");
  await pipeline(createReadStream(file, { highWaterMark: 4 * MiB }), hash);
  return hash.digest("hex");
}
export const sha256 = (b: Buffer) => createHash("sha256").update(b).digest("hex");

/** A file of `size` random bytes, written a few MiB at a time. */
export async function makeFile(file: string, size: number): Promise<string> {
  await mkdir(path.dirname(file), { recursive: true });
  const fh = await open(file, "w");
  try {
    for (let at = 0; at < size; at += 4 * MiB) await fh.write(randomBytes(Math.min(4 * MiB, size - at)));
  } finally {
    await fh.close();
  }
  return file;
}

export interface Phone {
  name: string;
  client: PhoneClient;
  /** The phone's state folder, for its command line (`--state`). */
  state: string;
}

export interface Day {
  t: TestContext;
  backend: Backend;
  home: string;
  desktop: Desktop;
  bridge: Bridge;
  account: { access_token: string; user: { id: string } };
  email: string;
  receive: string;
  port: number;
  phones: Phone[];
  /** What the program's environment had added at the first start; each restart gets it too. */
  extraEnv: Record<string, string>;
}

let seqs = 1_000_000;

async function signIn(t: TestContext, desktop: Desktop, account: Day["account"]): Promise<Bridge> {
  await waitForBridgeInfo(path.join(desktop.dataDir, "page-bridge.json"));
  const bridge = await connect({ file: path.join(desktop.dataDir, "page-bridge.json") });
  t.after(() => bridge.close());
  assert.equal(await bridge.invoke("set_signed_out", { signedOut: false }), null);
  assert.equal(await bridge.invoke("publish_device_key", { jwt: account.access_token, userId: account.user.id }), null);
  return bridge;
}

/** The desktop program started in a fresh home and signed in to a new account. */
export async function startDay(t: TestContext, email: string, extraEnv: Record<string, string> = {}): Promise<Day> {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home, extraEnv);
  const account = await backend.signUp(email, "ordinary-day-password-1");
  const bridge = await signIn(t, desktop, account);
  const server: any = await bridge.invoke("get_server_status");
  return { t, backend, home, desktop, bridge, account, email, receive: path.join(home, "Downloads"), port: server.port, phones: [], extraEnv };
}

/** Pairs `phone` (a new one named `name` when it is a name) with the desktop, as the phone app pairs. */
export async function pair(day: Day, phone: Phone | string): Promise<Phone> {
  const server: any = await day.bridge.invoke("get_server_status");
  const pcUuid = server.pc_uuid ?? JSON.parse(await readFile(path.join(day.desktop.dataDir, "config.json"), "utf8")).pc_uuid;
  const qr = { pc_ip: "127.0.0.1", port: server.port, pc_uuid: pcUuid, pc_device_name: "", token: "", session_token: "", expires_at: 0 };
  let p: Phone;
  if (typeof phone === "string") {
    const identity = newIdentity(phone);
    p = { name: phone, client: new PhoneClient({ identity, seqStart: (seqs += 100_000) }), state: path.join(day.home, `phone-${day.phones.length}`) };
    saveIdentity(p.state, identity);
    day.phones.push(p);
  } else {
    p = phone;
  }
  const paired = await p.client.pair(qr, {
    session: { access_token: day.account.access_token, refresh_token: "", user_id: day.account.user.id, email: day.email },
    backend: { url: day.backend.url, apikey: PUBLISHABLE_KEY },
  });
  assert.ok(paired.ok && paired.value.pairing, `${p.name} pairs: ${paired.ok ? paired.value.message : paired.error}`);
  p.client.pairing = paired.value.pairing;
  savePairing(p.state, paired.value.pairing);
  return p;
}

function tellPort(day: Day, port: number): void {
  day.port = port;
  for (const p of day.phones) {
    if (!p.client.pairing) continue;
    const pairing: Pairing = { ...p.client.pairing, port };
    p.client.pairing = pairing;
    savePairing(p.state, pairing);
  }
}

/**
 * Stops the desktop program (SIGTERM, or SIGKILL when `kill`; one that was
 * killed already is only waited for), runs `whileStopped`, and starts it
 * again, signed in; resolves once the phone `ready` (the last paired one by
 * default) is answered again.
 */
export async function restart(
  day: Day,
  how: { kill?: boolean; extraEnv?: Record<string, string>; ready?: Phone; whileStopped?: () => Promise<unknown>; wrap?: string[] } = {},
): Promise<void> {
  await day.bridge.close();
  if (how.kill) {
    day.desktop.proc.child.kill("SIGKILL");
    await day.desktop.proc.exited;
    // A killed program leaves its bridge file behind, naming its dead port:
    // the window's side waits for the new one.
    await rm(path.join(day.desktop.dataDir, "page-bridge.json"), { force: true });
  } else {
    assert.equal(await day.desktop.stop(), 0, "the desktop program ends cleanly");
  }
  await how.whileStopped?.();
  day.desktop = await startDesktop(day.t, day.backend, day.home, how.extraEnv ?? day.extraEnv, [], how.wrap);
  day.bridge = await signIn(day.t, day.desktop, day.account);
  const server: any = await day.bridge.invoke("get_server_status");
  tellPort(day, server.port);
  const ready = how.ready ?? day.phones.at(-1);
  if (ready) await answered(day, ready);
}

/** Waits until the desktop answers the phone's sealed requests (the account check after a start is done). */
export async function answered(day: Day, phone: Phone): Promise<void> {
  let last = "";
  await eventually(async () => {
    const r = await phone.client.downloadInfo();
    last = r.ok ? `${r.value.status} ${r.value.error}` : r.error;
    return r.ok && r.value.success;
  }, `${phone.name} answered`, 30_000).catch((e) => {
    throw new Error(`${e.message}; last answer: ${last}\n${day.desktop.proc.lines.slice(-20).join("\n")}`);
  });
}

/** Sends `file` from `phone` and checks that the receive folder holds it whole. */
export async function upload(day: Day, phone: Phone, file: string, rel = path.basename(file)): Promise<void> {
  const sent = await sendFile(phone.client, file, { rangeBytes: 2 * MiB });
  assert.ok(sent.ok, `${phone.name} sends ${rel}: ${sent.ok ? "" : sent.error}`);
  assert.equal(await sha256File(path.join(day.receive, rel)), await sha256File(file), `${rel} arrived whole`);
}

/** Queues `files` on the PC for the phone it is paired with. */
export async function queue(day: Day, phone: Phone, files: string[]): Promise<void> {
  const staged: any = await day.bridge.invoke("send_files_to_device", {
    userId: day.account.user.id, targetDeviceUuid: phone.client.phoneUuid, supabaseJwt: day.account.access_token, presetPaths: files,
  });
  assert.equal(staged.success, true, JSON.stringify(staged));
}

/** Fetches the whole queue into `dir` and checks each of `files` came whole (by its name). */
export async function fetchAll(phone: Phone, dir: string, files: string[]): Promise<void> {
  const got = await fetchQueue(phone.client, dir, { rangeBytes: 2 * MiB });
  assert.ok(got.ok, `${phone.name} fetches: ${got.ok ? "" : got.error}`);
  for (const f of files) assert.equal(await sha256File(path.join(dir, path.basename(f))), await sha256File(f), `${path.basename(f)} came whole`);
}

/** One download range fetched by the phone as it fetches, into `into` at its offset. */
export async function fetchRange(phone: Phone, dataPort: number, transferId: string, offset: number, length: number, into: Buffer): Promise<number> {
  const peer = phone.client.dataPortPeer();
  assert.ok(peer.ok);
  const r = await downloadRange(
    { host: peer.value.host, port: dataPort, key: peer.value.key, transferId, offset, length, localAddress: peer.value.localAddress, timeoutMs: 20_000 },
    { write: async (at, chunk) => void chunk.copy(into, at) },
  );
  assert.ok(r.ok, r.ok ? "" : r.error);
  return r.value.bytes;
}
