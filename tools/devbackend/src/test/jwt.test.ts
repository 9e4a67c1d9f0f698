import assert from "node:assert/strict";
import { test } from "node:test";
import { signJwt, verifyJwt } from "../jwt.js";

const SECRET = "test-secret";
const CLAIMS = { sub: "u1", email: "a@b.c", role: "authenticated", aud: "authenticated", exp: 4102444800, iat: 1700000000, session_id: "s1" };
// Pinned: HS256 over the compact JSON of the header and the claims above.
const VECTOR =
  "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1MSIsImVtYWlsIjoiYUBiLmMiLCJyb2xlIjoiYXV0aGVudGljYXRlZCIsImF1ZCI6ImF1dGhlbnRpY2F0ZWQiLCJleHAiOjQxMDI0NDQ4MDAsImlhdCI6MTcwMDAwMDAwMCwic2Vzc2lvbl9pZCI6InMxIn0.sAQK8N-kRJIpYvCSo6p8hEJEN7JqmamyFoL3bNHArQg";

test("signing gives the pinned token and it verifies", () => {
  assert.equal(signJwt(CLAIMS, SECRET), VECTOR);
  const r = verifyJwt(VECTOR, SECRET, 1700000000);
  assert.ok(r.ok);
  assert.equal(r.ok && r.claims.sub, "u1");
});

test("tokens that must be refused", () => {
  const [h, p, s] = VECTOR.split(".");
  const none = Buffer.from(JSON.stringify({ alg: "none", typ: "JWT" })).toString("base64url");
  const cases: Array<[string, string, string, number, string]> = [
    ["wrong secret", VECTOR, "other-secret", 1700000000, "signature"],
    ["tampered payload", `${h}.${Buffer.from(JSON.stringify({ ...CLAIMS, sub: "u2" })).toString("base64url")}.${s}`, SECRET, 1700000000, "signature"],
    ["alg none", `${none}.${p}.`, SECRET, 1700000000, "signature"],
    ["alg none with the old signature", `${none}.${p}.${s}`, SECRET, 1700000000, "signature"],
    ["expired at exp", VECTOR, SECRET, 4102444800, "expired"],
    ["two parts", `${h}.${p}`, SECRET, 0, "malformed"],
    ["not base64url", `${h}.${p}.${s}=`, SECRET, 0, "malformed"],
    ["no session id", signJwt({ ...CLAIMS, session_id: undefined }, SECRET), SECRET, 0, "claims"],
    ["no expiry", signJwt({ ...CLAIMS, exp: "never" }, SECRET), SECRET, 0, "claims"],
  ];
  for (const [name, token, secret, now, reason] of cases) {
    const r = verifyJwt(token, secret, now);
    assert.equal(r.ok, false, name);
    assert.equal(!r.ok && r.reason, reason, name);
  }
});
