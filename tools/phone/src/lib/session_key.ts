// The session key of a pairing: HKDF-SHA256 over the X25519 shared secret of
// one side's private key and the other side's public key, salted with the
// pair id of the two device ids. Both ends get the same 32 bytes.

import { hkdfSync } from "node:crypto";
import { b64decodeStrict } from "./base64.js";
import { KEY_LENGTH, x25519Shared } from "./x25519.js";

export const SESSION_KEY_INFO = "harborlume-v1";

// `unreachable` names the program that did not answer at all (nothing
// listens at its address), so that a command line can say how to start it.
export type Unreachable = "desktop" | "backend";
export type Result<T> = { ok: true; value: T } | { ok: false; error: string; unreachable?: Unreachable };
export const ok = <T>(value: T): Result<T> => ({ ok: true, value });
export const err = <T>(error: string): Result<T> => ({ ok: false, error });

// The smaller id, ":", the larger, compared as UTF-8 byte strings.
export function pairId(a: string, b: string): string {
  return Buffer.compare(Buffer.from(a, "utf8"), Buffer.from(b, "utf8")) <= 0 ? `${a}:${b}` : `${b}:${a}`;
}

export function hkdfSessionKey(sharedSecret: Uint8Array, salt: string): Buffer {
  return Buffer.from(hkdfSync("sha256", sharedSecret, Buffer.from(salt, "utf8"), Buffer.from(SESSION_KEY_INFO), KEY_LENGTH));
}

// Our private key and the peer's public key as base64 text (surrounding white
// space ignored). The error texts are the desktop's own, so that a failed
// cross-check reads the same on both sides.
export function deriveSessionKey(privateKey: Uint8Array, peerPublicKeyText: string, salt: string): Result<Buffer> {
  const peer = b64decodeStrict(peerPublicKeyText.trim());
  if (peer === null) return err("peer public key not base64");
  if (peer.length !== KEY_LENGTH) return err("peer public key wrong length");
  const shared = x25519Shared(privateKey, peer);
  if (shared === null) return err("garbage peer key (all-zero shared secret)");
  return ok(hkdfSessionKey(shared, salt));
}
