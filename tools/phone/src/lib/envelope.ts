// The sealed message {n, c, ts, seq}: AES-256-GCM under the session key with a
// 12-byte nonce, the associated data being the decimal ts, ".", the decimal
// seq. n and c are canonical standard base64; c is the ciphertext followed by
// the 16-byte tag.

import { createCipheriv, createDecipheriv, randomBytes } from "node:crypto";
import { b64decodeStrict, b64encode } from "./base64.js";
import { err, ok, type Result } from "./session_key.js";

export interface Envelope {
  n: string;
  c: string;
  ts: number;
  seq: number;
}

export const NONCE_LENGTH = 12;
export const TAG_LENGTH = 16;

// JavaScript numbers hold integers exactly only up to 2^53 - 1; a ts or seq
// beyond that is refused rather than silently rounded, which would make the
// associated data differ from the sealer's.
export function checkTsSeq(ts: number, seq: number): string | null {
  if (!Number.isSafeInteger(ts)) return "ts must be an integer within ±(2^53 - 1)";
  if (!Number.isSafeInteger(seq) || seq < 0) return "seq must be a non-negative integer below 2^53";
  return null;
}

export function envelopeAad(ts: number, seq: number): Buffer {
  return Buffer.from(`${ts}.${seq}`, "ascii");
}

export function gcmSeal(key: Uint8Array, nonce: Uint8Array, aad: Uint8Array, plaintext: Uint8Array): Buffer {
  const cipher = createCipheriv("aes-256-gcm", key, nonce, { authTagLength: TAG_LENGTH });
  cipher.setAAD(aad);
  return Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
}

// The plaintext, or null when the input is shorter than the tag or does not
// authenticate.
export function gcmOpen(key: Uint8Array, nonce: Uint8Array, aad: Uint8Array, sealed: Uint8Array): Buffer | null {
  if (sealed.length < TAG_LENGTH) return null;
  try {
    const decipher = createDecipheriv("aes-256-gcm", key, nonce, { authTagLength: TAG_LENGTH });
    decipher.setAAD(aad);
    decipher.setAuthTag(sealed.subarray(sealed.length - TAG_LENGTH));
    return Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - TAG_LENGTH)), decipher.final()]);
  } catch {
    return null;
  }
}

// Deterministic sealing with a caller-chosen nonce and time stamp (vectors,
// tests); `seal` draws the nonce and reads the clock.
export function sealWith(key: Uint8Array, nonce: Uint8Array, ts: number, seq: number, plaintext: Uint8Array): Envelope {
  if (key.length !== 32) throw new Error("session key must be 32 bytes");
  if (nonce.length !== NONCE_LENGTH) throw new Error("nonce must be 12 bytes");
  const bad = checkTsSeq(ts, seq);
  if (bad !== null) throw new Error(bad);
  const c = gcmSeal(key, nonce, envelopeAad(ts, seq), plaintext);
  return { n: b64encode(nonce), c: b64encode(c), ts, seq };
}

export function seal(key: Uint8Array, plaintext: Uint8Array, seq: number, ts: number = Date.now()): Envelope {
  return sealWith(key, randomBytes(NONCE_LENGTH), ts, seq, plaintext);
}

// The checks and error texts in the desktop's order: n, then c, then the
// nonce length, then the tag.
export function open(key: Uint8Array, envelope: Envelope): Result<Buffer> {
  const nonce = b64decodeStrict(envelope.n);
  if (nonce === null) return err("nonce not base64");
  const sealed = b64decodeStrict(envelope.c);
  if (sealed === null) return err("ciphertext not base64");
  if (nonce.length !== NONCE_LENGTH) return err("bad nonce length");
  const bad = checkTsSeq(envelope.ts, envelope.seq);
  if (bad !== null) return err(bad);
  const plain = gcmOpen(key, nonce, envelopeAad(envelope.ts, envelope.seq), sealed);
  return plain === null ? err("auth failed - not from the paired device") : ok(plain);
}

// Compact JSON with the keys in the record's order.
export function envelopeToJson(envelope: Envelope): string {
  return `{"n":${JSON.stringify(envelope.n)},"c":${JSON.stringify(envelope.c)},"ts":${envelope.ts},"seq":${envelope.seq}}`;
}

// An envelope from an already parsed JSON value: an object with the four
// fields (other keys ignored) or the array [n, c, ts, seq].
export function envelopeFromValue(value: unknown): Result<Envelope> {
  let n: unknown, c: unknown, ts: unknown, seq: unknown;
  if (Array.isArray(value)) {
    if (value.length !== 4) return err(`envelope array has ${value.length} elements, expected 4`);
    [n, c, ts, seq] = value;
  } else if (value !== null && typeof value === "object") {
    const o = value as Record<string, unknown>;
    for (const key of ["n", "c", "ts", "seq"]) {
      if (!(key in o)) return err(`envelope is missing field \`${key}\``);
    }
    ({ n, c, ts, seq } = o);
  } else {
    return err("envelope is not a JSON object");
  }
  if (typeof n !== "string") return err("envelope field `n` is not a string");
  if (typeof c !== "string") return err("envelope field `c` is not a string");
  if (typeof ts !== "number" || !Number.isInteger(ts)) return err("envelope field `ts` is not an integer");
  if (typeof seq !== "number" || !Number.isInteger(seq)) return err("envelope field `seq` is not an integer");
  const bad = checkTsSeq(ts, seq);
  if (bad !== null) return err(bad);
  return ok({ n, c, ts, seq });
}

export function envelopeFromJson(text: string): Result<Envelope> {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return err(`envelope is not JSON: ${(e as Error).message}`);
  }
  return envelopeFromValue(value);
}
