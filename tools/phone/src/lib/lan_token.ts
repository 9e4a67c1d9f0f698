// The LAN token: "hl1." + n + "." + c + "." + ts + "." + seq, the four parts
// after the prefix being an envelope that seals a LanClaim. Base64 never holds
// a full stop, so splitting at full stops is unambiguous.

import { randomBytes } from "node:crypto";
import { type Envelope, NONCE_LENGTH, sealWith } from "./envelope.js";
import { type LanClaim, lanClaimJson } from "./records.js";

export const LAN_TOKEN_PREFIX = "hl1";

export function lanTokenFromEnvelope(e: Envelope): string {
  return `${LAN_TOKEN_PREFIX}.${e.n}.${e.c}.${e.ts}.${e.seq}`;
}

export interface MintOptions {
  ts?: number;
  nonce?: Uint8Array;
}

export function mintLanToken(key: Uint8Array, claim: LanClaim, seq: number, options: MintOptions = {}): string {
  const envelope = sealWith(
    key,
    options.nonce ?? randomBytes(NONCE_LENGTH),
    options.ts ?? Date.now(),
    seq,
    Buffer.from(lanClaimJson(claim), "utf8"),
  );
  return lanTokenFromEnvelope(envelope);
}

// A token for one HTTP request; the path is the request path without its query.
export function mintRequestToken(key: Uint8Array, phoneUuid: string, method: string, path: string, seq: number, options: MintOptions = {}): string {
  const q = path.indexOf("?");
  return mintLanToken(key, { t: "lan", m: method, p: q < 0 ? path : path.slice(0, q), u: phoneUuid }, seq, options);
}

export function mintMirrorToken(key: Uint8Array, phoneUuid: string, seq: number, options: MintOptions = {}): string {
  return mintLanToken(key, { t: "mirror", m: null, p: null, u: phoneUuid }, seq, options);
}

const SIGNED = /^[+-]?[0-9]+$/;
const UNSIGNED = /^\+?[0-9]+$/;

// The envelope of a token text, or null when it is not of the form above.
// (The desktop parses the same way; the phone uses this to check its own
// tokens in tests.)
export function parseLanToken(text: string): Envelope | null {
  const parts = text.split(".");
  if (parts.length !== 5 || parts[0] !== LAN_TOKEN_PREFIX) return null;
  const [, n, c, tsText, seqText] = parts as [string, string, string, string, string];
  if (!SIGNED.test(tsText) || !UNSIGNED.test(seqText)) return null;
  const ts = Number(tsText);
  const seq = Number(seqText);
  if (!Number.isSafeInteger(ts) || !Number.isSafeInteger(seq)) return null;
  return { n, c, ts, seq };
}
