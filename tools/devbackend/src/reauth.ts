// Re-authentication before a password change. With HL_DEV_REQUIRE_REAUTH=1 a
// password change of an account that already has a password needs the code
// that GET /auth/v1/reauthenticate mails to the account (sent again as the
// update's "nonce"), as the hosted service does when its secure password
// change is switched on. Codes are single use and expire after 10 minutes.

import { randomInt } from "node:crypto";
import { authError } from "./http_util.js";

const CODE_LIFETIME_MS = 600_000;

export interface ReauthMail {
  to: string;
  kind: "reauthentication";
  code: string;
  at: string;
}

export class Reauth {
  private readonly codes = new Map<string, { code: string; expires: number }>();
  readonly mails = new Map<string, ReauthMail>();
  constructor(readonly required: boolean) {}

  /** Mails a fresh code to the account. */
  send(userId: string, email: string): void {
    const code = String(randomInt(0, 1_000_000)).padStart(6, "0");
    this.codes.set(userId, { code, expires: Date.now() + CODE_LIFETIME_MS });
    this.mails.set(email, { to: email, kind: "reauthentication", code, at: new Date().toISOString() });
  }

  /** Checks a password change; the code, when one is given, is spent. */
  check(userId: string, hasPassword: boolean, body: unknown): void {
    if (!this.required || !hasPassword || typeof body !== "object" || body === null || !("password" in body)) return;
    const nonce = (body as { nonce?: unknown }).nonce;
    if (nonce === undefined || nonce === null || nonce === "") {
      throw authError(400, "reauthentication_needed", "Password update requires reauthentication.");
    }
    const c = this.codes.get(userId);
    if (!c || c.expires < Date.now() || typeof nonce !== "string" || nonce !== c.code) {
      throw authError(400, "reauthentication_not_valid", "Verification code is invalid or has expired.");
    }
    this.codes.delete(userId);
  }
}
