// The account service: sign-up, password and refresh-token grants, the current
// user, user updates and sign-out, answering as the vendor's client library
// expects. Passwords are kept as scrypt digests and refresh tokens as SHA-256
// digests; neither is ever stored or logged in the clear.

import { createHash, randomBytes, randomUUID, scrypt as scryptCb, timingSafeEqual } from "node:crypto";
import { promisify } from "node:util";
import type { Settings } from "./config.js";
import type { Db } from "./db.js";
import { authError, isPlainObject } from "./http_util.js";
import { signJwt, verifyJwt, type AccessClaims } from "./jwt.js";
import { nowTimestamp } from "./schema.js";
import { pkceOf, type MailKind, type PkceRequest } from "./email_links.js";

const scrypt = promisify(scryptCb) as (password: string, salt: Buffer, keylen: number, options: { N: number; r: number; p: number }) => Promise<Buffer>;

const SCRYPT = { N: 16384, r: 8, p: 1 };
export const MIN_PASSWORD_LENGTH = 6;
const MAX_PASSWORD_LENGTH = 1024;
const EMAIL_RE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export interface UserRow {
  id: string;
  email: string;
  password_hash: string | null;
  user_metadata: string;
  created_at: string;
  updated_at: string;
  last_sign_in_at: string | null;
}

export async function hashPassword(password: string): Promise<string> {
  const salt = randomBytes(16);
  const digest = await scrypt(password, salt, 32, SCRYPT);
  return `scrypt$${SCRYPT.N}$${SCRYPT.r}$${SCRYPT.p}$${salt.toString("base64")}$${digest.toString("base64")}`;
}

export async function checkPassword(password: string, stored: string | null): Promise<boolean> {
  // Without a stored digest a dummy one is checked, so both cases take as long.
  const parts = (stored ?? `scrypt$${SCRYPT.N}$${SCRYPT.r}$${SCRYPT.p}$${Buffer.alloc(16).toString("base64")}$${Buffer.alloc(32).toString("base64")}`).split("$");
  if (parts.length !== 6 || parts[0] !== "scrypt") return false;
  const [, n, r, p, saltText, digestText] = parts;
  const expected = Buffer.from(digestText, "base64");
  const got = await scrypt(password, Buffer.from(saltText, "base64"), expected.length, { N: Number(n), r: Number(r), p: Number(p) });
  return stored !== null && timingSafeEqual(got, expected);
}

export function sha256Hex(text: string): string {
  return createHash("sha256").update(text, "utf8").digest("hex");
}

function userJson(u: UserRow): Record<string, unknown> {
  let meta: unknown = {};
  try {
    meta = JSON.parse(u.user_metadata);
  } catch {
    meta = {};
  }
  const identity = {
    identity_id: u.id,
    id: u.id,
    user_id: u.id,
    identity_data: { email: u.email, email_verified: true, phone_verified: false, sub: u.id },
    provider: "email",
    last_sign_in_at: u.last_sign_in_at ?? u.created_at,
    created_at: u.created_at,
    updated_at: u.updated_at,
    email: u.email,
  };
  return {
    id: u.id,
    aud: "authenticated",
    role: "authenticated",
    email: u.email,
    email_confirmed_at: u.created_at,
    phone: "",
    confirmed_at: u.created_at,
    last_sign_in_at: u.last_sign_in_at,
    app_metadata: { provider: "email", providers: ["email"] },
    user_metadata: meta,
    identities: u.password_hash !== null ? [identity] : [],
    created_at: u.created_at,
    updated_at: u.updated_at,
    is_anonymous: false,
  };
}

export class AuthService {
  /** Accounts whose address is not confirmed yet (sign-ups that wait for their link). */
  readonly unconfirmed = new Set<string>();
  /** Sends an account mail; set by the server. */
  mailer: ((u: UserRow, kind: MailKind, redirectTo: string | null, pkce: PkceRequest) => void) | undefined;

  constructor(
    private readonly db: Db,
    private readonly settings: Settings,
    private readonly issuer: () => string,
  ) {}

  userByEmail(email: string): UserRow | undefined {
    return this.db.prepare("SELECT * FROM users WHERE email = ?").get(email.trim().toLowerCase()) as UserRow | undefined;
  }

  user(id: string): UserRow | undefined {
    return this.db.prepare("SELECT * FROM users WHERE id = ?").get(id) as UserRow | undefined;
  }

  private newRefreshToken(sessionId: string): string {
    const token = randomBytes(24).toString("base64url");
    this.db.prepare("INSERT INTO refresh_tokens (token_hash, session_id, revoked, created_at) VALUES (?, ?, 0, ?)").run(sha256Hex(token), sessionId, nowTimestamp());
    return token;
  }

  private sessionReply(u: UserRow, sessionId: string, refreshToken: string): Record<string, unknown> {
    const iat = Math.floor(Date.now() / 1000);
    const exp = iat + this.settings.tokenLifetimeSeconds;
    let meta: unknown = {};
    try {
      meta = JSON.parse(u.user_metadata);
    } catch {
      meta = {};
    }
    const accessToken = signJwt(
      {
        iss: this.issuer(),
        sub: u.id,
        aud: "authenticated",
        exp,
        iat,
        email: u.email,
        phone: "",
        app_metadata: { provider: "email", providers: ["email"] },
        user_metadata: meta,
        role: "authenticated",
        aal: "aal1",
        amr: [{ method: "password", timestamp: iat }],
        session_id: sessionId,
        is_anonymous: false,
      },
      this.settings.jwtSecret,
    );
    return {
      access_token: accessToken,
      token_type: "bearer",
      expires_in: this.settings.tokenLifetimeSeconds,
      expires_at: exp,
      refresh_token: refreshToken,
      user: userJson(u),
    };
  }

  startSession(u: UserRow): Record<string, unknown> {
    const now = nowTimestamp();
    const sessionId = randomUUID();
    this.db.transaction(() => {
      this.db.prepare("UPDATE users SET last_sign_in_at = ? WHERE id = ?").run(now, u.id);
      this.db.prepare("INSERT INTO sessions (id, user_id, created_at) VALUES (?, ?, ?)").run(sessionId, u.id, now);
    })();
    const fresh = this.user(u.id)!;
    return this.sessionReply(fresh, sessionId, this.newRefreshToken(sessionId));
  }

  private credentials(body: unknown): { email: string; password: string } {
    if (!isPlainObject(body)) throw authError(400, "validation_failed", "The request body must be a JSON object.");
    const { email, password } = body;
    if (typeof email !== "string" || email === "") throw authError(400, "validation_failed", "missing email or phone");
    if (typeof password !== "string" || password === "") throw authError(400, "validation_failed", "missing password");
    return { email: email.trim().toLowerCase(), password };
  }

  async signUp(body: unknown, redirectTo: string | null = null): Promise<Record<string, unknown>> {
    const { email, password } = this.credentials(body);
    if (email.length > 254 || !EMAIL_RE.test(email)) throw authError(400, "validation_failed", "Unable to validate email address: invalid format");
    if (password.length < MIN_PASSWORD_LENGTH) {
      throw authError(422, "weak_password", `Password should be at least ${MIN_PASSWORD_LENGTH} characters.`, { weak_password: { reasons: ["length"] } });
    }
    if (password.length > MAX_PASSWORD_LENGTH) throw authError(422, "weak_password", `Password should be at most ${MAX_PASSWORD_LENGTH} characters.`, { weak_password: { reasons: ["length"] } });
    const data = (body as Record<string, unknown>).data;
    const pkce = this.settings.confirmEmail ? pkceOf(body as Record<string, unknown>) : null;
    if (data !== undefined && data !== null && !isPlainObject(data)) throw authError(400, "validation_failed", "The user data must be a JSON object.");
    const hash = await hashPassword(password);
    const exists = this.db.prepare("SELECT 1 FROM users WHERE email = ?").get(email);
    if (exists) throw authError(422, "user_already_exists", "User already registered");
    const id = randomUUID();
    const now = nowTimestamp();
    const meta = isPlainObject(data) ? data : {};
    this.db.transaction(() => {
      this.db.prepare("INSERT INTO users (id, email, password_hash, user_metadata, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)").run(id, email, hash, JSON.stringify(meta), now, now);
      // Every account gets its profile row, with the username and full name
      // the sign-up gave, and its settings row, as the hosted project's
      // sign-up hook does. A username another profile holds is left empty.
      const wanted = typeof meta.username === "string" && meta.username.trim() !== "" ? meta.username.trim() : null;
      const taken = wanted !== null && this.db.prepare("SELECT 1 FROM profiles WHERE username = ?").get(wanted) !== undefined;
      this.db
        .prepare("INSERT INTO profiles (id, username, full_name, created_at, updated_at) VALUES (?, ?, ?, ?, ?)")
        .run(id, taken ? null : wanted, typeof meta.full_name === "string" ? meta.full_name : null, now, now);
      this.db.prepare("INSERT INTO user_settings (user_id, created_at, updated_at) VALUES (?, ?, ?)").run(id, now, now);
    })();
    if (this.settings.confirmEmail) {
      // No session until the address is confirmed through the mailed link.
      this.unconfirmed.add(id);
      const u = this.user(id)!;
      this.mailer?.(u, "signup", redirectTo, pkce!);
      return { ...userJson(u), email_confirmed_at: null, confirmed_at: null, confirmation_sent_at: nowTimestamp() };
    }
    return this.startSession(this.user(id)!);
  }

  async passwordGrant(body: unknown): Promise<Record<string, unknown>> {
    const { email, password } = this.credentials(body);
    const u = this.db.prepare("SELECT * FROM users WHERE email = ?").get(email) as UserRow | undefined;
    const ok = await checkPassword(password, u?.password_hash ?? null);
    if (!u || !ok) throw authError(400, "invalid_credentials", "Invalid login credentials");
    if (this.unconfirmed.has(u.id)) throw authError(400, "email_not_confirmed", "Email not confirmed");
    return this.startSession(u);
  }

  refreshGrant(body: unknown): Record<string, unknown> {
    if (!isPlainObject(body) || typeof body.refresh_token !== "string" || body.refresh_token === "") {
      throw authError(400, "validation_failed", "refresh_token required");
    }
    const hash = sha256Hex(body.refresh_token);
    const outcome = this.db.transaction((): Record<string, unknown> | "unknown" | "reused" => {
      const row = this.db.prepare("SELECT r.session_id, r.revoked, s.user_id FROM refresh_tokens r JOIN sessions s ON s.id = r.session_id WHERE r.token_hash = ?").get(hash) as
        | { session_id: string; revoked: number; user_id: string }
        | undefined;
      if (!row) return "unknown";
      if (row.revoked) {
        // A rotated token used again: someone holds a copy, so the whole session ends.
        this.db.prepare("DELETE FROM sessions WHERE id = ?").run(row.session_id);
        return "reused";
      }
      this.db.prepare("UPDATE refresh_tokens SET revoked = 1 WHERE token_hash = ?").run(hash);
      this.db.prepare("UPDATE sessions SET refreshed_at = ? WHERE id = ?").run(nowTimestamp(), row.session_id);
      const u = this.user(row.user_id)!;
      return this.sessionReply(u, row.session_id, this.newRefreshToken(row.session_id));
    })();
    if (outcome === "unknown") throw authError(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    if (outcome === "reused") throw authError(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    return outcome;
  }

  /** Checks an access token: signature, expiry, a live session and an existing user. */
  resolve(token: string): { ok: true; claims: AccessClaims; user: UserRow } | { ok: false; reason: "malformed" | "signature" | "expired" | "claims" | "session" | "user"; message: string } {
    const check = verifyJwt(token, this.settings.jwtSecret);
    if (!check.ok) return check;
    const u = this.user(check.claims.sub);
    if (!u) return { ok: false, reason: "user", message: "User from sub claim in JWT does not exist" };
    const s = this.db.prepare("SELECT 1 FROM sessions WHERE id = ? AND user_id = ?").get(check.claims.session_id, u.id);
    if (!s) return { ok: false, reason: "session", message: "Session from session_id claim in JWT does not exist" };
    return { ok: true, claims: check.claims, user: u };
  }

  private requireUser(token: string | undefined): { claims: AccessClaims; user: UserRow } {
    if (token === undefined || token === this.settings.publishableKey) throw authError(401, "no_authorization", "This endpoint requires a valid Bearer token");
    const r = this.resolve(token);
    if (r.ok) return r;
    if (r.reason === "user") throw authError(403, "user_not_found", r.message);
    if (r.reason === "session") throw authError(403, "session_not_found", r.message);
    if (r.reason === "expired") throw authError(403, "bad_jwt", "invalid JWT: unable to parse or verify signature, token has invalid claims: token is expired");
    throw authError(403, "bad_jwt", `invalid JWT: unable to parse or verify signature, ${r.message}`);
  }

  getUser(token: string | undefined): Record<string, unknown> {
    return userJson(this.requireUser(token).user);
  }

  async updateUser(token: string | undefined, body: unknown): Promise<Record<string, unknown>> {
    const { user } = this.requireUser(token);
    if (!isPlainObject(body)) throw authError(400, "validation_failed", "The request body must be a JSON object.");
    let hash: string | undefined;
    if (body.password !== undefined) {
      if (typeof body.password !== "string" || body.password.length < MIN_PASSWORD_LENGTH || body.password.length > MAX_PASSWORD_LENGTH) {
        throw authError(422, "weak_password", `Password should be at least ${MIN_PASSWORD_LENGTH} characters.`, { weak_password: { reasons: ["length"] } });
      }
      if (await checkPassword(body.password, user.password_hash)) {
        throw authError(422, "same_password", "New password should be different from the old password.");
      }
      hash = await hashPassword(body.password);
    }
    let meta: Record<string, unknown> | undefined;
    if (body.data !== undefined) {
      if (!isPlainObject(body.data)) throw authError(400, "validation_failed", "The user data must be a JSON object.");
      let old: unknown = {};
      try {
        old = JSON.parse(user.user_metadata);
      } catch {
        old = {};
      }
      meta = { ...(isPlainObject(old) ? old : {}), ...body.data };
    }
    if (body.email !== undefined && body.email !== user.email) throw authError(422, "email_change_unsupported", "Changing the e-mail address is not supported by this backend.");
    this.db
      .prepare("UPDATE users SET password_hash = coalesce(?, password_hash), user_metadata = coalesce(?, user_metadata), updated_at = ? WHERE id = ?")
      .run(hash ?? null, meta ? JSON.stringify(meta) : null, nowTimestamp(), user.id);
    return userJson(this.user(user.id)!);
  }

  logout(token: string | undefined, scope: string | null): void {
    const { claims, user } = this.requireUser(token);
    const s = scope ?? "global";
    if (s === "local") this.db.prepare("DELETE FROM sessions WHERE id = ?").run(claims.session_id);
    else if (s === "others") this.db.prepare("DELETE FROM sessions WHERE user_id = ? AND id <> ?").run(user.id, claims.session_id);
    else if (s === "global") this.db.prepare("DELETE FROM sessions WHERE user_id = ?").run(user.id);
    else throw authError(400, "validation_failed", `Unsupported logout scope "${s}"; use global, local or others.`);
  }

  hasPassword(userId: string): boolean {
    return (this.user(userId)?.password_hash ?? null) !== null;
  }
}
