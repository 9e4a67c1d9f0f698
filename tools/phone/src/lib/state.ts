// The phone's state folder: its identity (X25519 private key and device id)
// and its pairing with one PC. Files are written to a temporary name and
// renamed into place, so a crash leaves the old file or the new one; the
// folder is private to the user (0700) and the identity file 0600.

import { randomUUID } from "node:crypto";
import { closeSync, fchmodSync, fsyncSync, mkdirSync, openSync, readFileSync, renameSync, rmSync, writeSync } from "node:fs";
import { homedir } from "node:os";
import { join } from "node:path";
import { b64decodeStrict, b64encode } from "./base64.js";
import { err, ok, type Result } from "./session_key.js";
import { generatePrivateKey, x25519PublicKey } from "./x25519.js";

export const IDENTITY_FILE = "identity.json";
export const PAIRING_FILE = "pairing.json";
export const UPLOADS_FILE = "uploads.json";

export interface Identity {
  phone_uuid: string;
  private_key: Buffer;
  device_name: string;
}

export interface Pairing {
  pc_ip: string;
  port: number;
  pc_uuid: string;
  pc_device_name: string;
  pc_public_key: string;
  user_id: string;
  user_email: string;
  paired_at: number;
}

export function defaultStateDir(): string {
  return join(homedir(), ".harborlume-phone");
}

// A device id the desktop accepts: 1 to 64 of A-Z, a-z, 0-9 and "-".
export function isValidDeviceId(id: string): boolean {
  return /^[A-Za-z0-9-]{1,64}$/.test(id);
}

export function newIdentity(deviceName = "Harborlume Phone"): Identity {
  // Phones name themselves with an upper-case UUID.
  return { phone_uuid: randomUUID().toUpperCase(), private_key: generatePrivateKey(), device_name: deviceName };
}

export function publicKeyText(identity: Identity): string {
  return b64encode(x25519PublicKey(identity.private_key));
}

function writeAtomic(path: string, text: string, mode: number): void {
  const tmp = `${path}.tmp`;
  const fd = openSync(tmp, "w", mode);
  try {
    fchmodSync(fd, mode);
    writeSync(fd, text);
    fsyncSync(fd);
  } finally {
    closeSync(fd);
  }
  renameSync(tmp, path);
}

function ensureDir(dir: string): void {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
}

function readJson(path: string, what: string): Result<Record<string, unknown> | null> {
  let text: string;
  try {
    text = readFileSync(path, "utf8");
  } catch (e) {
    if ((e as NodeJS.ErrnoException).code === "ENOENT") return ok(null);
    return err(`Could not read the ${what} file ${path}: ${(e as Error).message}.`);
  }
  try {
    const v: unknown = JSON.parse(text);
    if (v === null || typeof v !== "object" || Array.isArray(v)) return err(`The ${what} file ${path} is not a JSON object.`);
    return ok(v as Record<string, unknown>);
  } catch (e) {
    return err(`The ${what} file ${path} is not valid JSON: ${(e as Error).message}.`);
  }
}

export function loadIdentity(dir: string): Result<Identity | null> {
  const path = join(dir, IDENTITY_FILE);
  const r = readJson(path, "identity");
  if (!r.ok || r.value === null) return r as Result<null>;
  const o = r.value;
  const key = typeof o.private_key === "string" ? b64decodeStrict(o.private_key) : null;
  if (typeof o.phone_uuid !== "string" || !isValidDeviceId(o.phone_uuid) || key === null || key.length !== 32) {
    // Never replace a damaged identity silently: the PC knows this phone by it.
    return err(`The identity file ${path} is damaged; move it away to start as a new phone.`);
  }
  const name = typeof o.device_name === "string" && o.device_name !== "" ? o.device_name : "Harborlume Phone";
  return ok({ phone_uuid: o.phone_uuid, private_key: key, device_name: name });
}

export function saveIdentity(dir: string, identity: Identity): void {
  ensureDir(dir);
  const text = JSON.stringify(
    { phone_uuid: identity.phone_uuid, device_name: identity.device_name, private_key: b64encode(identity.private_key) },
    null,
    2,
  );
  writeAtomic(join(dir, IDENTITY_FILE), text + "\n", 0o600);
}

// The stored identity, or a new one that is saved first.
export function loadOrCreateIdentity(dir: string, deviceName?: string): Result<Identity> {
  const r = loadIdentity(dir);
  if (!r.ok) return r;
  if (r.value !== null) return ok(r.value);
  const identity = newIdentity(deviceName);
  try {
    saveIdentity(dir, identity);
  } catch (e) {
    return err(`Could not save the identity in ${dir}: ${(e as Error).message}.`);
  }
  return ok(identity);
}

export function loadPairing(dir: string): Result<Pairing | null> {
  const path = join(dir, PAIRING_FILE);
  const r = readJson(path, "pairing");
  if (!r.ok || r.value === null) return r as Result<null>;
  const o = r.value;
  const s = (k: string) => (typeof o[k] === "string" ? (o[k] as string) : null);
  const port = o.port;
  const pcPublic = s("pc_public_key");
  if (
    s("pc_ip") === null || s("pc_uuid") === null || pcPublic === null ||
    typeof port !== "number" || !Number.isInteger(port) || port < 1 || port > 65535 ||
    b64decodeStrict(pcPublic)?.length !== 32
  ) {
    return err(`The pairing file ${path} is damaged; pair again.`);
  }
  return ok({
    pc_ip: s("pc_ip")!,
    port,
    pc_uuid: s("pc_uuid")!,
    pc_device_name: s("pc_device_name") ?? "",
    pc_public_key: pcPublic,
    user_id: s("user_id") ?? "",
    user_email: s("user_email") ?? "",
    paired_at: typeof o.paired_at === "number" ? o.paired_at : 0,
  });
}

export function savePairing(dir: string, pairing: Pairing): void {
  ensureDir(dir);
  writeAtomic(join(dir, PAIRING_FILE), JSON.stringify(pairing, null, 2) + "\n", 0o600);
}

export function forgetPairing(dir: string): void {
  rmSync(join(dir, PAIRING_FILE), { force: true });
}

// The uploads this phone started and has not yet seen whole, so that giving
// one up can tell an id of its own from a mistyped one.
export interface UploadNote {
  transfer_id: string;
  name: string;
  pc_uuid: string;
}

function readUploads(dir: string): Result<UploadNote[]> {
  const path = join(dir, UPLOADS_FILE);
  const r = readJson(path, "uploads");
  if (!r.ok) return r;
  const list = r.value?.uploads ?? [];
  if (!Array.isArray(list)) return err(`The uploads file ${path} is damaged; move it away.`);
  const notes: UploadNote[] = [];
  for (const u of list as Record<string, unknown>[]) {
    if (typeof u?.transfer_id !== "string" || typeof u.name !== "string" || typeof u.pc_uuid !== "string") {
      return err(`The uploads file ${path} is damaged; move it away.`);
    }
    notes.push({ transfer_id: u.transfer_id, name: u.name, pc_uuid: u.pc_uuid });
  }
  return ok(notes);
}

function writeUploads(dir: string, notes: UploadNote[]): void {
  ensureDir(dir);
  writeAtomic(join(dir, UPLOADS_FILE), JSON.stringify({ uploads: notes }, null, 2) + "\n", 0o600);
}

// The unfinished uploads to one PC.
export function loadUploads(dir: string, pcUuid: string): Result<UploadNote[]> {
  const r = readUploads(dir);
  return r.ok ? ok(r.value.filter((u) => u.pc_uuid === pcUuid)) : r;
}

export function rememberUpload(dir: string, note: UploadNote): void {
  const r = readUploads(dir);
  const notes = r.ok ? r.value.filter((u) => u.transfer_id !== note.transfer_id) : [];
  writeUploads(dir, [...notes, note]);
}

export function forgetUpload(dir: string, transferId: string): void {
  const r = readUploads(dir);
  if (!r.ok || !r.value.some((u) => u.transfer_id === transferId)) return;
  writeUploads(dir, r.value.filter((u) => u.transfer_id !== transferId));
}
