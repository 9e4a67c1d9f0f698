// The pending sign-in record: which address this PC asked a sign-in or reset
// link for, and when, so that a link for that address signs in without a question.

export const PENDING_KEY = "hl.pendingAuthFlow";
export const EMAIL_LINK_WINDOW_MS = 86_400_000;

export interface PendingSignIn {
  kind: "email";
  email: string;
  at: number;
}

export function recordPendingEmail(email: string, now = Date.now()): void {
  try {
    localStorage.setItem(PENDING_KEY, JSON.stringify({ kind: "email", email: email.trim().toLowerCase(), at: now }));
  } catch {
    /* without storage, the link asks before it signs in */
  }
}

export function readPending(): PendingSignIn | null {
  try {
    const v = JSON.parse(localStorage.getItem(PENDING_KEY) ?? "null");
    if (v && v.kind === "email" && typeof v.email === "string" && typeof v.at === "number") return v;
  } catch {
    /* unreadable counts as none */
  }
  return null;
}

export function clearPending(): void {
  try {
    localStorage.removeItem(PENDING_KEY);
  } catch {
    /* nothing to clear */
  }
}

/** Whether a link for `email` may sign in without asking. */
export function pendingMatches(pending: PendingSignIn | null, email: string | null, now = Date.now()): boolean {
  if (!pending || pending.kind !== "email" || !email) return false;
  const age = now - pending.at;
  return pending.email === email.toLowerCase() && age >= 0 && age < EMAIL_LINK_WINDOW_MS;
}
