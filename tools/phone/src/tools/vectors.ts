// Fixed vectors of the wire format, made with the phone's own cryptography,
// for the desktop's tests to check against: two key pairs (the first being
// the X25519 example of RFC 7748 §6.1), their device ids, the session key and
// envelopes with fixed nonce, ts and seq. `npm run vectors <file>` writes them.

import { createHash } from "node:crypto";
import { renameSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { b64encode, hex } from "../lib/base64.js";
import { sealFrame, transferHeader } from "../lib/data_port.js";
import { sealWith } from "../lib/envelope.js";
import { lanTokenFromEnvelope } from "../lib/lan_token.js";
import { cmdBodyJson, lanClaimJson } from "../lib/records.js";
import { hkdfSessionKey, pairId, SESSION_KEY_INFO } from "../lib/session_key.js";
import { x25519PublicKey, x25519Shared } from "../lib/x25519.js";

export const RFC7748 = {
  alicePrivate: "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
  alicePublic: "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
  bobPrivate: "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
  bobPublic: "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
  shared: "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742",
};

const seeded = (label: string) => createHash("sha256").update(label, "utf8").digest();
const nonce = (first: number) => Buffer.from(Array.from({ length: 12 }, (_, i) => (first + i) & 0xff));
const pattern = (length: number) => Buffer.from(Array.from({ length }, (_, i) => (i * 31 + 7) & 0xff));

interface EnvelopeCase {
  name: string;
  nonce: Buffer;
  ts: number;
  seq: number;
  plaintext: Buffer;
}

function envelopeCases(phoneUuid: string): EnvelopeCase[] {
  const utf8 = (s: string) => Buffer.from(s, "utf8");
  return [
    { name: "empty plaintext", nonce: nonce(0), ts: 1765800000000, seq: 1, plaintext: Buffer.alloc(0) },
    { name: "short text", nonce: nonce(0x10), ts: 1765800000123, seq: 2, plaintext: utf8("hello") },
    { name: "command body", nonce: nonce(0x20), ts: 1765800001000, seq: 3, plaintext: utf8(cmdBodyJson({ cmd: "lock" })) },
    { name: "multi-byte UTF-8", nonce: nonce(0x30), ts: 1765800002000, seq: 4, plaintext: utf8("Grüße, 世界 — 🚀✅") },
    { name: "larger buffer", nonce: nonce(0x40), ts: 1765800003000, seq: 5, plaintext: pattern(4099) },
    { name: "negative ts", nonce: nonce(0xf0), ts: -1234567, seq: 0, plaintext: utf8(`{"jwt":"header.payload.sig"}`) },
    { name: "largest exact seq", nonce: nonce(0xa0), ts: 0, seq: Number.MAX_SAFE_INTEGER, plaintext: utf8(phoneUuid) },
  ];
}

function pairVectors(name: string, desktopPrivate: Buffer, phonePrivate: Buffer, pcUuid: string, phoneUuid: string) {
  const desktopPublic = x25519PublicKey(desktopPrivate);
  const phonePublic = x25519PublicKey(phonePrivate);
  const shared = x25519Shared(phonePrivate, desktopPublic);
  if (shared === null) throw new Error(`pair ${name}: no shared secret`);
  const salt = pairId(phoneUuid, pcUuid);
  const key = hkdfSessionKey(shared, salt);
  const claim = { t: "lan", m: "GET", p: "/health", u: phoneUuid };
  const tokenEnvelope = sealWith(key, nonce(0x60), 1765800004000, 6, Buffer.from(lanClaimJson(claim), "utf8"));
  return {
    name,
    desktop_private_hex: hex(desktopPrivate),
    desktop_public_hex: hex(desktopPublic),
    desktop_public_b64: b64encode(desktopPublic),
    phone_private_hex: hex(phonePrivate),
    phone_public_hex: hex(phonePublic),
    phone_public_b64: b64encode(phonePublic),
    pc_uuid: pcUuid,
    phone_uuid: phoneUuid,
    salt,
    shared_secret_hex: hex(shared),
    session_key_hex: hex(key),
    envelopes: envelopeCases(phoneUuid).map((c) => {
      const e = sealWith(key, c.nonce, c.ts, c.seq, c.plaintext);
      return { name: c.name, nonce_hex: hex(c.nonce), ts: c.ts, seq: c.seq, plaintext_hex: hex(c.plaintext), n: e.n, c: e.c };
    }),
    lan_tokens: [
      {
        name: "health heartbeat",
        claim_json: lanClaimJson(claim),
        nonce_hex: hex(nonce(0x60)),
        ts: tokenEnvelope.ts,
        seq: tokenEnvelope.seq,
        token: lanTokenFromEnvelope(tokenEnvelope),
      },
    ],
  };
}

// The data port: transfer headers, and the frames of one upload range sealed
// under the first pair's session key with fixed nonces.
function dataPortVectors(key: Buffer) {
  const headers = [
    { transfer_id: "3f2504e0-4f89-41d3-9a0c-0305e82c3301", offset: 0, length: 5 * 1024 * 1024 },
    { transfer_id: "short-id", offset: 4096, length: 1 },
    { transfer_id: "up_1", offset: Number.MAX_SAFE_INTEGER, length: 0 },
  ].map((h) => ({ ...h, hex: hex(transferHeader(h.transfer_id, h.offset, h.length)) }));
  const chunks = [Buffer.from("hello", "utf8"), Buffer.alloc(0), pattern(300)];
  let at = 4096;
  const frames = chunks.map((chunk, i) => {
    const n = nonce(0x80 + 16 * i);
    const frame = { offset: at, nonce_hex: hex(n), chunk_hex: hex(chunk), frame_hex: hex(sealFrame(key, chunk, at, n)) };
    at += chunk.length;
    return frame;
  });
  return {
    about: "Header: 36 bytes of id padded with spaces, u64 LE offset, u64 LE length. Frame: u32 LE ct_len, nonce, AES-256-GCM of the chunk with tag, aad = u64 LE file offset.",
    session_key_hex: hex(key),
    headers,
    upload: { transfer_id: "3f2504e0-4f89-41d3-9a0c-0305e82c3301", offset: 4096, length: 305, frames },
  };
}

export function buildVectors() {
  const rfc = pairVectors(
    "RFC 7748 section 6.1 keys (desktop = Alice, phone = Bob)",
    Buffer.from(RFC7748.alicePrivate, "hex"),
    Buffer.from(RFC7748.bobPrivate, "hex"),
    "0b4f2c9e-7d3a-4e51-9c8a-2f6b1d3e5a70",
    "A1B2C3D4-E5F6-4789-8ABC-DEF012345678",
  );
  if (rfc.desktop_public_hex !== RFC7748.alicePublic || rfc.phone_public_hex !== RFC7748.bobPublic || rfc.shared_secret_hex !== RFC7748.shared) {
    throw new Error("X25519 does not reproduce RFC 7748 section 6.1");
  }
  // Keys with the top bit and low bits set, so that clamping matters; device
  // ids that order the other way round in the salt.
  const other = pairVectors(
    "seeded keys, phone id sorts first",
    seeded("harborlume vector desktop key"),
    seeded("harborlume vector phone key"),
    "f3e2d1c0-b9a8-4765-9432-10fedcba9876",
    "9C0FFEE0-1234-4ABC-9DEF-001122334455",
  );
  return {
    about: "Wire-format vectors made by tools/phone (npm run vectors). Session key = HKDF-SHA256(salt = pair id, ikm = X25519 shared secret, info, 32 bytes); envelope = AES-256-GCM, aad = \"<ts>.<seq>\", n and c standard base64.",
    info: SESSION_KEY_INFO,
    pairs: [rfc, other],
    data_port: dataPortVectors(Buffer.from(rfc.session_key_hex, "hex")),
  };
}

export function vectorsText(): string {
  return JSON.stringify(buildVectors(), null, 2) + "\n";
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const target = process.argv[2];
  if (!target) {
    process.stderr.write("usage: vectors <output.json>\n");
    process.exit(2);
  }
  const tmp = `${target}.tmp`;
  writeFileSync(tmp, vectorsText());
  renameSync(tmp, target);
  process.stdout.write(`✅ wrote ${target}\n`);
}
