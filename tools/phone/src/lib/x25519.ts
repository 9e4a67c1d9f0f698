// X25519 (RFC 7748) on node:crypto with raw 32-byte keys. node:crypto takes
// keys as KeyObjects, so the raw bytes are wrapped in their fixed DER forms
// (PKCS #8 for a private scalar, SubjectPublicKeyInfo for a public value).
// Clamping happens inside OpenSSL; the stored private bytes stay as drawn.

import { createPrivateKey, createPublicKey, diffieHellman, randomBytes, type KeyObject } from "node:crypto";

const PKCS8_PREFIX = Buffer.from("302e020100300506032b656e04220420", "hex");
const SPKI_PREFIX = Buffer.from("302a300506032b656e032100", "hex");

export const KEY_LENGTH = 32;

function privateKeyObject(privateKey: Uint8Array): KeyObject {
  if (privateKey.length !== KEY_LENGTH) throw new Error("private key must be 32 bytes");
  return createPrivateKey({ key: Buffer.concat([PKCS8_PREFIX, privateKey]), format: "der", type: "pkcs8" });
}

function publicKeyObject(publicKey: Uint8Array): KeyObject {
  if (publicKey.length !== KEY_LENGTH) throw new Error("public key must be 32 bytes");
  return createPublicKey({ key: Buffer.concat([SPKI_PREFIX, publicKey]), format: "der", type: "spki" });
}

export function generatePrivateKey(): Buffer {
  return randomBytes(KEY_LENGTH);
}

// X25519 of the private scalar and the base point 9.
export function x25519PublicKey(privateKey: Uint8Array): Buffer {
  const der = createPublicKey(privateKeyObject(privateKey)).export({ format: "der", type: "spki" });
  return Buffer.from(der.subarray(der.length - KEY_LENGTH));
}

// The shared secret, or null when the peer value is of low order (OpenSSL
// refuses the all-zero result, and so would we).
export function x25519Shared(privateKey: Uint8Array, peerPublic: Uint8Array): Buffer | null {
  let secret: Buffer;
  try {
    secret = diffieHellman({ privateKey: privateKeyObject(privateKey), publicKey: publicKeyObject(peerPublic) });
  } catch {
    return null;
  }
  return secret.every((b) => b === 0) ? null : secret;
}
