// The account mails: sign-up confirmation, magic link and password recovery.
// Nothing is sent anywhere: each mail is kept in memory for the inspection
// route (the newest per address) and, with HL_DEV_MAILBOX set, written as a
// file readable only by its owner into that folder. A mail's link opens
// GET /auth/v1/verify, which spends the token and sends the browser on to the
// redirect address: with "?code=" for a PKCE request (exchanged through
// POST /token?grant_type=pkce with the code verifier), else with the session
// in the fragment.

import { createHash, randomBytes, randomInt } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import type { UserRow } from "./auth.js";
import { authError } from "./http_util.js";

export type MailKind = "signup" | "magiclink" | "recovery";

export interface Mail {
  to: string;
  kind: MailKind;
  link: string;
  /** The six-digit code of the same mail, for verifyOtp with an address. */
  code: string;
  at: string;
}

interface OneTime {
  userId: string;
  email: string;
  kind: MailKind;
  redirectTo: string;
  challenge: string | null;
  method: "s256" | "plain" | null;
  expires: number;
}

interface FlowState {
  userId: string;
  kind: MailKind;
  challenge: string;
  method: "s256" | "plain";
  expires: number;
}

const TOKEN_LIFETIME_MS = 3_600_000;
const CODE_LIFETIME_MS = 300_000;
const MAX_KEPT = 1000;
const DEFAULT_REDIRECT = "harborlume://auth-callback";

const digest = (text: string) => createHash("sha256").update(text, "utf8").digest("hex");
const base64url = (b: Buffer) => b.toString("base64").replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");

export interface PkceRequest {
  challenge: string | null;
  method: "s256" | "plain" | null;
}

/** The PKCE part of a request body: both or neither. */
export function pkceOf(body: Record<string, unknown>): PkceRequest {
  const challenge = body.code_challenge;
  const method = body.code_challenge_method;
  if (challenge === undefined || challenge === null || challenge === "") return { challenge: null, method: null };
  if (typeof challenge !== "string" || challenge.length < 43 || challenge.length > 128) throw authError(400, "validation_failed", "code_challenge must be 43 to 128 characters.");
  const m = typeof method === "string" ? method.toLowerCase() : "";
  if (m !== "s256" && m !== "plain") throw authError(400, "validation_failed", "code_challenge_method must be s256 or plain.");
  return { challenge, method: m };
}

export class EmailLinks {
  private readonly tokens = new Map<string, OneTime>(); // by digest of the token
  private readonly codes = new Map<string, { token: string; expires: number }>(); // by email + code
  private readonly flows = new Map<string, FlowState>(); // by digest of the auth code
  private readonly newest = new Map<string, Mail>();

  constructor(
    private readonly base: () => string,
    private readonly mailbox: string | undefined,
    private readonly redirectAllow: readonly string[],
  ) {}

  /** Redirects go only to the program's own links and to the allowed addresses. */
  safeRedirect(redirectTo: string | null): string {
    if (!redirectTo) return DEFAULT_REDIRECT;
    if (/^harborlume:\/\//i.test(redirectTo)) return redirectTo;
    if (this.redirectAllow.some((a) => redirectTo.startsWith(a))) return redirectTo;
    return DEFAULT_REDIRECT;
  }

  send(user: UserRow, kind: MailKind, redirectTo: string | null, pkce: PkceRequest): Mail {
    const token = (pkce.challenge ? "pkce_" : "") + base64url(randomBytes(24));
    const redirect = this.safeRedirect(redirectTo);
    this.tokens.set(digest(token), { userId: user.id, email: user.email, kind, redirectTo: redirect, challenge: pkce.challenge, method: pkce.method, expires: Date.now() + TOKEN_LIFETIME_MS });
    const code = String(randomInt(0, 1_000_000)).padStart(6, "0");
    this.codes.set(`${user.email}\n${code}`, { token, expires: Date.now() + TOKEN_LIFETIME_MS });
    const link = `${this.base()}/auth/v1/verify?token=${encodeURIComponent(token)}&type=${kind}&redirect_to=${encodeURIComponent(redirect)}`;
    const mail: Mail = { to: user.email, kind, link, code, at: new Date().toISOString() };
    this.newest.set(user.email, mail);
    if (this.newest.size > MAX_KEPT) this.newest.delete(this.newest.keys().next().value as string);
    if (this.tokens.size > MAX_KEPT * 4) this.prune();
    if (this.mailbox) {
      mkdirSync(this.mailbox, { recursive: true, mode: 0o700 });
      const file = path.join(this.mailbox, `${Date.now()}-${kind}-${user.email.replace(/[^a-z0-9@._-]/gi, "_")}.txt`);
      writeFileSync(file, `To: ${user.email}\nKind: ${kind}\nCode: ${code}\n\n${link}\n`, { mode: 0o600 });
    }
    return mail;
  }

  lastMail(to: string): Mail | undefined {
    return this.newest.get(to.trim().toLowerCase());
  }

  private prune(): void {
    const now = Date.now();
    for (const [k, v] of this.tokens) if (v.expires < now) this.tokens.delete(k);
    for (const [k, v] of this.codes) if (v.expires < now) this.codes.delete(k);
    for (const [k, v] of this.flows) if (v.expires < now) this.flows.delete(k);
  }

  /** Spends a token of the given kind; undefined when it is unknown, spent, expired or of another kind. */
  spend(token: string, kind: string): OneTime | undefined {
    const key = digest(token);
    const t = this.tokens.get(key);
    this.tokens.delete(key);
    if (!t || t.expires < Date.now()) return undefined;
    const kinds = kind === "email" ? ["magiclink", "signup"] : [kind];
    if (!kinds.includes(t.kind)) return undefined;
    return t;
  }

  /** The token behind an address and its six-digit code. */
  tokenForCode(email: string, code: string): string | undefined {
    const key = `${email.trim().toLowerCase()}\n${code}`;
    const c = this.codes.get(key);
    this.codes.delete(key);
    if (!c || c.expires < Date.now()) return undefined;
    return c.token;
  }

  /** A PKCE request's verified link becomes a one-time auth code. */
  issueCode(t: OneTime): string {
    const code = randomBytes(16).toString("hex");
    this.flows.set(digest(code), { userId: t.userId, kind: t.kind, challenge: t.challenge!, method: t.method!, expires: Date.now() + CODE_LIFETIME_MS });
    return code;
  }

  /** The account of an auth code whose verifier matches; the code is spent either way. */
  exchange(authCode: string, verifier: string): { userId: string; kind: MailKind } {
    const key = digest(authCode);
    const f = this.flows.get(key);
    this.flows.delete(key);
    if (!f || f.expires < Date.now()) throw authError(404, "flow_state_not_found", "invalid flow state, no valid flow state found");
    const expected = f.method === "s256" ? base64url(createHash("sha256").update(verifier, "utf8").digest()) : verifier;
    if (expected.length !== f.challenge.length || expected !== f.challenge) throw authError(400, "bad_code_verifier", "code challenge does not match previously saved code verifier");
    return { userId: f.userId, kind: f.kind };
  }
}
