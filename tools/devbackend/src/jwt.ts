// HS256 JSON Web Tokens: signing the access tokens this stand-in hands out and
// checking the ones that come back. Only HS256 is accepted, whatever the header
// claims, so a token cannot pick a weaker check for itself.

import { createHmac, timingSafeEqual } from "node:crypto";

export interface AccessClaims {
  sub: string;
  email: string;
  role: string;
  aud: string;
  exp: number;
  iat: number;
  session_id: string;
  [key: string]: unknown;
}

function b64url(data: Buffer | string): string {
  return Buffer.from(data).toString("base64url");
}

function fromB64url(text: string): Buffer | undefined {
  if (!/^[A-Za-z0-9_-]*$/.test(text)) return undefined;
  const buf = Buffer.from(text, "base64url");
  // Refuse texts that do not round-trip (stray bits in the last character).
  return buf.toString("base64url") === text ? buf : undefined;
}

export function signJwt(claims: Record<string, unknown>, secret: string): string {
  const head = b64url(JSON.stringify({ alg: "HS256", typ: "JWT" }));
  const body = b64url(JSON.stringify(claims));
  const sig = createHmac("sha256", secret).update(`${head}.${body}`).digest();
  return `${head}.${body}.${b64url(sig)}`;
}

export type JwtCheck =
  | { ok: true; claims: AccessClaims }
  | { ok: false; reason: "malformed" | "signature" | "expired" | "claims"; message: string };

export function verifyJwt(token: string, secret: string, nowSeconds = Math.floor(Date.now() / 1000)): JwtCheck {
  const parts = token.split(".");
  if (parts.length !== 3) return { ok: false, reason: "malformed", message: "The token is not made of three dot-separated parts." };
  const [h, p, s] = parts;
  const headBytes = fromB64url(h);
  const bodyBytes = fromB64url(p);
  const sigBytes = fromB64url(s);
  if (!headBytes || !bodyBytes || !sigBytes) return { ok: false, reason: "malformed", message: "The token is not base64url text." };
  let head: unknown;
  let body: unknown;
  try {
    head = JSON.parse(headBytes.toString("utf8"));
    body = JSON.parse(bodyBytes.toString("utf8"));
  } catch {
    return { ok: false, reason: "malformed", message: "The token's header or payload is not JSON." };
  }
  if (typeof head !== "object" || head === null || (head as { alg?: unknown }).alg !== "HS256") {
    return { ok: false, reason: "signature", message: "The token is not signed with HS256." };
  }
  const expected = createHmac("sha256", secret).update(`${h}.${p}`).digest();
  if (sigBytes.length !== expected.length || !timingSafeEqual(sigBytes, expected)) {
    return { ok: false, reason: "signature", message: "The token's signature does not match." };
  }
  if (typeof body !== "object" || body === null || Array.isArray(body)) {
    return { ok: false, reason: "claims", message: "The token's payload is not an object." };
  }
  const c = body as Record<string, unknown>;
  if (typeof c.exp !== "number" || !Number.isFinite(c.exp)) return { ok: false, reason: "claims", message: "The token has no expiry time." };
  if (c.exp <= nowSeconds) return { ok: false, reason: "expired", message: "JWT expired" };
  if (typeof c.sub !== "string" || c.sub === "" || typeof c.role !== "string" || typeof c.session_id !== "string") {
    return { ok: false, reason: "claims", message: "The token lacks the sub, role or session_id claim." };
  }
  return { ok: true, claims: c as AccessClaims };
}
