import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { b64decodeStrict, b64encode, hex } from "../lib/base64.js";
import { type Envelope, envelopeAad, envelopeFromJson, envelopeToJson, open, seal, sealWith } from "../lib/envelope.js";
import { lanTokenFromEnvelope, mintMirrorToken, mintRequestToken, parseLanToken } from "../lib/lan_token.js";
import { mdnsTxtId, mdnsTxtMatches } from "../lib/mdns.js";
import { clipboardPayloadJson, cmdBodyJson, lanClaimJson, sealedTokenJson } from "../lib/records.js";
import { deriveSessionKey, pairId } from "../lib/session_key.js";
import { x25519PublicKey, x25519Shared } from "../lib/x25519.js";
import { RFC7748, vectorsText } from "../tools/vectors.js";

const here = dirname(fileURLToPath(import.meta.url));
const KEY = Buffer.alloc(32, 7);
const NONCE = Buffer.from("000102030405060708090a0b", "hex");

test("strict base64 accepts only canonical text", () => {
  const cases: [string, string | null][] = [
    ["", ""],
    ["Zg==", "66"],
    ["Zm8=", "666f"],
    ["Zm9v", "666f6f"],
    ["Zh==", null], // spare bits set
    ["Zm9=", null], // spare bits set
    ["Zg", null], // padding missing
    ["Zg=", null],
    ["Zg===", null],
    ["Z===", null],
    ["====", null],
    ["Zm 9v", null],
    ["Zm9v\n", null],
    ["Zm=v", null], // padding inside
    ["Zm9-", null], // URL-safe alphabet
    ["Zm9_", null],
  ];
  for (const [text, expected] of cases) {
    const got = b64decodeStrict(text);
    assert.equal(got === null ? null : hex(got), expected, JSON.stringify(text));
  }
  assert.equal(b64encode(Buffer.from([0xfb, 0xff])), "+/8=");
});

test("pair id orders the two ids by bytes", () => {
  const cases: [string, string, string][] = [
    ["b", "a", "a:b"],
    ["a", "b", "a:b"],
    ["ab", "a", "a:ab"],
    ["B", "a", "B:a"],
    ["x", "x", "x:x"],
    ["é", "z", "z:é"], // UTF-8 bytes, not UTF-16 units
  ];
  for (const [a, b, expected] of cases) assert.equal(pairId(a, b), expected, `${a} ${b}`);
});

test("X25519 reproduces RFC 7748 section 6.1", () => {
  const alice = Buffer.from(RFC7748.alicePrivate, "hex");
  const bob = Buffer.from(RFC7748.bobPrivate, "hex");
  assert.equal(hex(x25519PublicKey(alice)), RFC7748.alicePublic);
  assert.equal(hex(x25519PublicKey(bob)), RFC7748.bobPublic);
  assert.equal(hex(x25519Shared(alice, x25519PublicKey(bob))!), RFC7748.shared);
  assert.equal(hex(x25519Shared(bob, x25519PublicKey(alice))!), RFC7748.shared);
});

test("session key derivation: both roles agree, bad peer keys get the desktop's errors", () => {
  const desktop = Buffer.from(RFC7748.alicePrivate, "hex");
  const phone = Buffer.from(RFC7748.bobPrivate, "hex");
  const desktopPub = b64encode(x25519PublicKey(desktop));
  const phonePub = b64encode(x25519PublicKey(phone));
  const salt = pairId("PHONE-1", "pc-1");
  const a = deriveSessionKey(desktop, phonePub, salt);
  const b = deriveSessionKey(phone, ` ${desktopPub}\n`, pairId("pc-1", "PHONE-1"));
  assert.ok(a.ok && b.ok);
  assert.equal(hex(a.value), hex(b.value));
  const other = deriveSessionKey(desktop, phonePub, "other:salt");
  assert.ok(other.ok && hex(other.value) !== hex(a.value));

  const cases: [string, string][] = [
    [phonePub.replace(/=$/, ""), "peer public key not base64"],
    ["not base64!", "peer public key not base64"],
    [b64encode(Buffer.alloc(33, 1)), "peer public key wrong length"],
    [b64encode(Buffer.alloc(31, 1)), "peer public key wrong length"],
    [b64encode(Buffer.alloc(32)), "garbage peer key (all-zero shared secret)"],
    [b64encode(Buffer.concat([Buffer.from([1]), Buffer.alloc(31)])), "garbage peer key (all-zero shared secret)"],
  ];
  for (const [peer, error] of cases) {
    const r = deriveSessionKey(desktop, peer, salt);
    assert.deepEqual(r, { ok: false, error }, peer);
  }
});

test("envelope seal and open", () => {
  const e = sealWith(KEY, NONCE, 250, 7, Buffer.from("hi"));
  assert.equal(e.n, "AAECAwQFBgcICQoL");
  assert.equal(envelopeAad(250, 7).toString(), "250.7");
  assert.equal(envelopeAad(-5, 0).toString(), "-5.0");
  assert.deepEqual(open(KEY, e), { ok: true, value: Buffer.from("hi") });

  const empty = sealWith(KEY, NONCE, 1, 1, Buffer.alloc(0));
  assert.equal(empty.c.length, 24);
  assert.deepEqual(open(KEY, empty), { ok: true, value: Buffer.alloc(0) });

  const random = seal(KEY, Buffer.from("x"), 3);
  assert.notEqual(random.n, seal(KEY, Buffer.from("x"), 3).n);
  assert.ok(Math.abs(random.ts - Date.now()) < 60_000);

  const auth = "auth failed - not from the paired device";
  const eightByteNonce = b64encode(Buffer.alloc(8));
  const cases: [string, Envelope, string][] = [
    ["ts changed", { ...e, ts: 251 }, auth],
    ["seq changed", { ...e, seq: 8 }, auth],
    ["wrong key", e, auth],
    ["c shorter than the tag", { ...e, c: b64encode(Buffer.alloc(15)) }, auth],
    ["n not base64", { ...e, n: "AAECAwQFBgcICQo", c: "!" }, "nonce not base64"],
    ["c not base64", { ...e, c: "abc" }, "ciphertext not base64"],
    ["short nonce, valid c", { ...e, n: eightByteNonce }, "bad nonce length"],
    ["short nonce, bad c", { ...e, n: eightByteNonce, c: "abc" }, "ciphertext not base64"],
  ];
  for (const [name, env, error] of cases) {
    const key = name === "wrong key" ? Buffer.alloc(32, 8) : KEY;
    assert.deepEqual(open(key, env), { ok: false, error }, name);
  }
  assert.throws(() => sealWith(KEY, NONCE, 2 ** 53, 1, Buffer.alloc(0)), /ts must be/);
  assert.throws(() => sealWith(KEY, NONCE, 1, -1, Buffer.alloc(0)), /seq must be/);
});

test("envelope JSON is compact, in record order, and reads back", () => {
  const e = sealWith(KEY, NONCE, -5, 9, Buffer.from("hi"));
  const text = envelopeToJson(e);
  assert.match(text, /^\{"n":"AAECAwQFBgcICQoL","c":"[^"]+","ts":-5,"seq":9\}$/);
  assert.deepEqual(envelopeFromJson(text), { ok: true, value: e });
  assert.deepEqual(envelopeFromJson(JSON.stringify([e.n, e.c, e.ts, e.seq])), { ok: true, value: e });
  const bad: [string, RegExp][] = [
    [`{"n":"a","c":"b","ts":1}`, /missing field `seq`/],
    [`{"n":"a","c":"b","ts":"1","seq":1}`, /`ts` is not an integer/],
    [`{"n":"a","c":"b","ts":1.5,"seq":1}`, /`ts` is not an integer/],
    [`{"n":"a","c":"b","ts":1,"seq":-1}`, /seq must be/],
    [`{"n":"a","c":"b","ts":9007199254740993,"seq":1}`, /ts must be/],
    [`["a","b",1]`, /3 elements/],
    [`null`, /not a JSON object/],
    [`{`, /not JSON/],
  ];
  for (const [input, error] of bad) {
    const r = envelopeFromJson(input);
    assert.ok(!r.ok && error.test(r.error), `${input} -> ${JSON.stringify(r)}`);
  }
});

test("sealed plaintexts are compact JSON in declared key order", () => {
  assert.equal(lanClaimJson({ t: "lan", m: "GET", p: "/health", u: "P-1" }), `{"t":"lan","m":"GET","p":"/health","u":"P-1"}`);
  assert.equal(lanClaimJson({ t: "mirror", m: null, p: null, u: "P-1" }), `{"t":"mirror","m":null,"p":null,"u":"P-1"}`);
  assert.equal(cmdBodyJson({ cmd: "lock" }), `{"cmd":"lock","token":null}`);
  assert.equal(cmdBodyJson({ cmd: "session_handoff", token: "ab12" }), `{"cmd":"session_handoff","token":"ab12"}`);
  assert.equal(sealedTokenJson("a.b.c"), `{"jwt":"a.b.c"}`);
  assert.equal(
    clipboardPayloadJson({ content_type: "text", html: "<b>é</b>", text: "é\n", timestamp: -5, source: "phone" }),
    `{"type":null,"content_type":"text","text":"é\\n","html":"<b>é</b>","image_base64":null,"timestamp":-5,"source":"phone"}`,
  );
});

test("LAN token: hl1 and the envelope's four parts; parses as the desktop does", () => {
  const token = mintRequestToken(KEY, "PHONE-1", "GET", "/download_info?x=1", 42, { ts: 1000, nonce: NONCE });
  const parts = token.split(".");
  assert.equal(parts.length, 5);
  assert.deepEqual([parts[0], parts[1], parts[3], parts[4]], ["hl1", "AAECAwQFBgcICQoL", "1000", "42"]);
  const env = parseLanToken(token)!;
  assert.equal(lanTokenFromEnvelope(env), token);
  const claim = open(KEY, env);
  assert.ok(claim.ok);
  assert.equal(claim.value.toString(), `{"t":"lan","m":"GET","p":"/download_info","u":"PHONE-1"}`);
  const mirror = open(KEY, parseLanToken(mintMirrorToken(KEY, "PHONE-1", 43))!);
  assert.ok(mirror.ok && JSON.parse(mirror.value.toString()).t === "mirror");

  const cases: [string, boolean][] = [
    ["hl1.n.c.1.2", true],
    ["hl1...-5.0", true],
    ["hl1.n.c.+5.+2", true],
    ["hl1.n.c.1.2.3", false],
    ["HL1.n.c.1.2", false],
    ["hl1.n.c.12a.2", false],
    ["hl1.n.c.1.-2", false],
    ["hl1.n.c.1", false],
    ["hl1.n.c..2", false],
  ];
  for (const [text, parses] of cases) assert.equal(parseLanToken(text) !== null, parses, text);
});

test("mDNS TXT id is the digest of the lowered uuid", () => {
  const id = mdnsTxtId("5D2A7C1E-8B3F-4E6A-9D0C-1F2E3A4B5C6D");
  assert.equal(id, mdnsTxtId("5d2a7c1e-8b3f-4e6a-9d0c-1f2e3a4b5c6d"));
  assert.match(id, /^[0-9a-f]{64}$/);
  // sha256sum of "harborlume-mdns-v1:5d2a7c1e-8b3f-4e6a-9d0c-1f2e3a4b5c6d"
  assert.equal(id, "221fea9a8208ff7d15907d98131d8446bc32f24d9e9af24e3a33c4e3478854b5");
  assert.notEqual(mdnsTxtId("ÄBC"), mdnsTxtId("äbc")); // only ASCII letters are lowered
  assert.ok(mdnsTxtMatches({ id, name: "PC" }, "5d2a7c1e-8b3f-4e6a-9d0c-1f2e3a4b5c6d"));
  assert.ok(!mdnsTxtMatches({ id, name: "PC" }, "another"));
});

test("the committed vectors are what the phone makes today", () => {
  const file = join(here, "..", "..", "..", "..", "tests", "vectors", "phone_vectors.json");
  assert.equal(readFileSync(file, "utf8"), vectorsText(), "run npm run vectors and commit the result");
  const v = JSON.parse(vectorsText());
  for (const pair of v.pairs) {
    for (const e of pair.envelopes) {
      const plain = open(Buffer.from(pair.session_key_hex, "hex"), e);
      assert.ok(plain.ok && hex(plain.value) === e.plaintext_hex, `${pair.name} / ${e.name}`);
    }
  }
});
