// Both directions against the desktop's own crypto (hl_sealtool, built from
// core/): the same public keys, the same session key from either side's
// keys, envelopes sealed in C++ open here and the other way round, and equal
// bytes from both sealers for the same nonce, ts and seq.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { b64encode, hex } from "../lib/base64.js";
import { envelopeFromJson, envelopeToJson, open, sealWith } from "../lib/envelope.js";
import { mintRequestToken, parseLanToken } from "../lib/lan_token.js";
import { deriveSessionKey, pairId } from "../lib/session_key.js";
import { generatePrivateKey, x25519PublicKey } from "../lib/x25519.js";
import { RFC7748 } from "../tools/vectors.js";

const buildDir = process.env.HL_BUILD_DIR;
const tool = buildDir ? join(buildDir, "bin", "hl_sealtool") : "";
const skip = buildDir ? false : "HL_BUILD_DIR is not set: no hl_sealtool to cross-check against";

function sealtool(...args: string[]): { code: number; out: string; err: string } {
  const r = spawnSync(tool, args, { encoding: "utf8" });
  if (r.error) throw r.error;
  return { code: r.status ?? -1, out: r.stdout.trim(), err: r.stderr.trim() };
}

function ok(...args: string[]): string {
  const r = sealtool(...args);
  assert.equal(r.code, 0, `hl_sealtool ${args[0]}: ${r.err}`);
  return r.out;
}

const PC_UUID = "7e1d9a42-3c5b-4f60-8a2e-9b1c0d4e5f67";
const PHONE_UUID = "F00DCAFE-0000-4000-8000-123456789ABC";
const plaintexts: [string, Buffer][] = [
  ["empty", Buffer.alloc(0)],
  ["command", Buffer.from(`{"cmd":"lock","token":null}`)],
  ["multi-byte UTF-8", Buffer.from("Grüße 世界 🚀", "utf8")],
  ["larger buffer", Buffer.from(Array.from({ length: 5000 }, (_, i) => (i * 7 + 3) & 0xff))],
];
const stamps: [number, number][] = [
  [Date.now(), 1],
  [-1234567, 0],
  [0, Number.MAX_SAFE_INTEGER],
];

test("hl_sealtool cross-check", { skip }, async (t) => {
  assert.ok(existsSync(tool), `${tool} is missing: build the hl_sealtool target first`);
  const desktop = generatePrivateKey();
  const phone = generatePrivateKey();
  const salt = pairId(PHONE_UUID, PC_UUID);

  await t.test("public keys agree", () => {
    for (const priv of [desktop, phone, Buffer.from(RFC7748.alicePrivate, "hex"), Buffer.alloc(32, 0xff)]) {
      assert.equal(ok("pubkey", hex(priv)), b64encode(x25519PublicKey(priv)));
    }
  });

  const phoneKey = deriveSessionKey(phone, b64encode(x25519PublicKey(desktop)), salt);
  assert.ok(phoneKey.ok);
  const key = phoneKey.value;

  await t.test("both roles derive the phone's session key", () => {
    assert.equal(ok("derive", hex(desktop), b64encode(x25519PublicKey(phone)), salt), hex(key));
    assert.equal(ok("derive", hex(phone), b64encode(x25519PublicKey(desktop)), salt), hex(key));
    assert.equal(ok("derive", hex(desktop), b64encode(x25519PublicKey(phone)), pairId(PC_UUID, PHONE_UUID)), hex(key));
  });

  await t.test("bad peer keys fail with the same words on both sides", () => {
    const good = b64encode(x25519PublicKey(phone));
    // The last symbol before "=" carries two spare bits; setting one makes
    // the text non-canonical although it decodes to the same length.
    const spareBit = good.slice(0, 42) + "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[
      ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/".indexOf(good[42]!) | 1)
    ] + "=";
    const peers = [
      "bm90", "QUJD", b64encode(Buffer.alloc(33, 1)), b64encode(Buffer.alloc(32)),
      good.slice(0, 43), spareBit, `${good.slice(0, 20)} ${good.slice(20)}`, good.replace(/\+/g, "-").replace(/\//g, "_") + "x",
    ];
    for (const peer of peers) {
      const mine = deriveSessionKey(desktop, peer, salt);
      const theirs = sealtool("derive", hex(desktop), peer, salt);
      assert.ok(!mine.ok);
      assert.deepEqual([theirs.code, theirs.err], [1, mine.error], peer);
    }
  });

  await t.test("C++ seals, the phone opens, and the bytes match the phone's sealer", () => {
    let i = 0;
    for (const [name, plain] of plaintexts) {
      for (const [ts, seq] of stamps) {
        const nonce = Buffer.from(Array.from({ length: 12 }, (_, j) => (i * 13 + j) & 0xff));
        i++;
        const text = ok("seal", hex(key), hex(nonce), String(ts), String(seq), hex(plain));
        const envelope = envelopeFromJson(text);
        assert.ok(envelope.ok, text);
        const opened = open(key, envelope.value);
        assert.ok(opened.ok && opened.value.equals(plain), `${name} ${ts}.${seq}`);
        assert.equal(text, envelopeToJson(sealWith(key, nonce, ts, seq, plain)), `${name} ${ts}.${seq}`);
      }
    }
  });

  await t.test("the phone seals, C++ opens", () => {
    for (const [name, plain] of plaintexts) {
      for (const [ts, seq] of stamps) {
        const envelope = sealWith(key, generatePrivateKey().subarray(0, 12), ts, seq, plain);
        assert.equal(ok("open", hex(key), envelopeToJson(envelope)), hex(plain), `${name} ${ts}.${seq}`);
      }
    }
    const token = mintRequestToken(key, PHONE_UUID, "GET", "/health", 7);
    const e = parseLanToken(token)!;
    assert.equal(Buffer.from(ok("open", hex(key), envelopeToJson(e)), "hex").toString(),
      `{"t":"lan","m":"GET","p":"/health","u":"${PHONE_UUID}"}`);
  });

  await t.test("a moved or forged envelope is refused by C++ as by the phone", () => {
    const e = sealWith(key, Buffer.alloc(12, 1), 1000, 5, Buffer.from("x"));
    const cases = [
      { ...e, ts: 1001 },
      { ...e, seq: 6 },
      { ...e, c: b64encode(Buffer.alloc(17)) },
    ];
    for (const bad of cases) {
      const mine = open(key, bad);
      const theirs = sealtool("open", hex(key), envelopeToJson(bad));
      assert.ok(!mine.ok);
      assert.deepEqual([theirs.code, theirs.err], [1, mine.error]);
    }
    const wrongKey = sealtool("open", hex(Buffer.alloc(32, 9)), envelopeToJson(e));
    assert.deepEqual([wrongKey.code, wrongKey.err], [1, "auth failed - not from the paired device"]);
  });
});
