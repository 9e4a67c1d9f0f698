// The account endpoints of the mailed links: magic link and one-time code
// (POST /otp), password recovery (POST /recover), the links themselves
// (GET /verify), codes and token hashes (POST /verify) and the PKCE exchange
// (POST /token?grant_type=pkce).

import type { IncomingMessage, ServerResponse } from "node:http";
import type { AuthService } from "./auth.js";
import { pkceOf, type EmailLinks } from "./email_links.js";
import { authError, isPlainObject, sendJson } from "./http_util.js";

export interface FlowContext {
  auth: AuthService;
  links: EmailLinks;
  cors: Record<string, string>;
}

const EMAIL_RE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

function emailOf(body: unknown): string {
  if (!isPlainObject(body) || typeof body.email !== "string" || !EMAIL_RE.test(body.email.trim())) {
    throw authError(400, "validation_failed", "Unable to validate email address: invalid format");
  }
  return body.email.trim().toLowerCase();
}

function redirectWith(res: ServerResponse, location: string, cors: Record<string, string>): void {
  res.writeHead(303, { location, "content-length": "0", ...cors });
  res.end();
}

function fragmentOf(session: Record<string, unknown>, kind: string): string {
  const q = new URLSearchParams({
    access_token: String(session.access_token),
    expires_at: String(session.expires_at),
    expires_in: String(session.expires_in),
    refresh_token: String(session.refresh_token),
    token_type: "bearer",
    type: kind,
  });
  return q.toString();
}

/** What a request for a mailed link names: the body, its account (if any), where the link leads and its PKCE. */
async function linkRequest(ctx: FlowContext, url: URL, body: () => Promise<unknown>) {
  const redirectTo = url.searchParams.get("redirect_to");
  const b = (await body()) as Record<string, unknown>;
  const email = emailOf(b);
  return { b, user: ctx.auth.userByEmail(email), redirectTo, pkce: pkceOf(b) };
}

/** POST /otp: a magic link to an existing account. */
async function postOtp(ctx: FlowContext, res: ServerResponse, url: URL, body: () => Promise<unknown>): Promise<void> {
  const { b, user, redirectTo, pkce } = await linkRequest(ctx, url, body);
  if (!user) {
    if (b.create_user === false) throw authError(422, "otp_disabled", "Signups not allowed for otp");
    throw authError(422, "otp_disabled", "This backend stand-in makes accounts only through sign-up.");
  }
  ctx.links.send(user, "magiclink", redirectTo, pkce);
  sendJson(res, 200, {}, ctx.cors);
}

/** POST /recover: a recovery link, the same answer whether or not the address has an account. */
async function postRecover(ctx: FlowContext, res: ServerResponse, url: URL, body: () => Promise<unknown>): Promise<void> {
  const { user, redirectTo, pkce } = await linkRequest(ctx, url, body);
  // The same answer whether or not the address has an account.
  if (user) ctx.links.send(user, "recovery", redirectTo, pkce);
  sendJson(res, 200, {}, ctx.cors);
}

/** GET /verify: a mailed link, spent once, redirecting with a code (PKCE) or a session. */
async function getVerify(ctx: FlowContext, res: ServerResponse, url: URL, _body: () => Promise<unknown>): Promise<void> {
  const { auth, links, cors } = ctx;
  const redirectTo = url.searchParams.get("redirect_to");
  const token = url.searchParams.get("token") ?? "";
  const kind = url.searchParams.get("type") ?? "";
  const t = links.spend(token, kind);
  if (!t) {
    const target = links.safeRedirect(redirectTo);
    const error = new URLSearchParams({ error: "access_denied", error_code: "otp_expired", error_description: "Email link is invalid or has expired" });
    redirectWith(res, `${target}#${error.toString()}`, cors);
    return;
  }
  const user = auth.user(t.userId);
  if (!user) throw authError(404, "user_not_found", "User not found");
  auth.unconfirmed.delete(user.id);
  if (t.challenge) {
    const code = links.issueCode(t);
    const sep = t.redirectTo.includes("?") ? "&" : "?";
    redirectWith(res, `${t.redirectTo}${sep}code=${encodeURIComponent(code)}`, cors);
  } else {
    redirectWith(res, `${t.redirectTo}#${fragmentOf(auth.startSession(user), t.kind)}`, cors);
  }
}

/** POST /verify: a token hash or a mailed code, answered with a session. */
async function postVerify(ctx: FlowContext, res: ServerResponse, _url: URL, body: () => Promise<unknown>): Promise<void> {
  const { auth, links, cors } = ctx;
  const b = await body();
  if (!isPlainObject(b) || typeof b.type !== "string") throw authError(400, "validation_failed", "Verify requires a type.");
  let token: string | undefined;
  if (typeof b.token_hash === "string") token = b.token_hash;
  else if (typeof b.email === "string" && typeof b.token === "string") token = links.tokenForCode(b.email, b.token);
  const t = token ? links.spend(token, b.type) : undefined;
  if (!t) throw authError(403, "otp_expired", "Token has expired or is invalid");
  const user = auth.user(t.userId);
  if (!user) throw authError(404, "user_not_found", "User not found");
  auth.unconfirmed.delete(user.id);
  sendJson(res, 200, auth.startSession(user), cors);
}

/** POST /token?grant_type=pkce: a link's code exchanged for a session. */
async function postPkceToken(ctx: FlowContext, res: ServerResponse, _url: URL, body: () => Promise<unknown>): Promise<void> {
  const { auth, links, cors } = ctx;
  const b = await body();
  if (!isPlainObject(b) || typeof b.auth_code !== "string" || typeof b.code_verifier !== "string") {
    throw authError(400, "validation_failed", "invalid request: both auth code and code verifier should be non-empty");
  }
  const { userId } = links.exchange(b.auth_code, b.code_verifier);
  const user = auth.user(userId);
  if (!user) throw authError(404, "user_not_found", "User not found");
  sendJson(res, 200, auth.startSession(user), cors);
}

/** Answers one of these endpoints; false when `sub` is none of them. */
export async function authFlowRoute(
  ctx: FlowContext,
  _req: IncomingMessage,
  res: ServerResponse,
  url: URL,
  method: string,
  sub: string,
  body: () => Promise<unknown>,
): Promise<boolean> {
  const handler =
    sub === "/otp" && method === "POST" ? postOtp
    : sub === "/recover" && method === "POST" ? postRecover
    : sub === "/verify" && method === "GET" ? getVerify
    : sub === "/verify" && method === "POST" ? postVerify
    : sub === "/token" && method === "POST" && url.searchParams.get("grant_type") === "pkce" ? postPkceToken
    : null;
  if (!handler) return false;
  await handler(ctx, res, url, body);
  return true;
}
