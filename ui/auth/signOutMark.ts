// The mark of a Sign Out that has not finished: set at the click, cleared once
// the program has forgotten the stored session (the logout it still owes is
// kept apart, in ./logoutOutbox). A crash, a kill or a closed window in
// between leaves it, and the next page finishes the sign-out from it. It is
// kept by the program, in its secure store beside the session it forgets (a
// 0600 file of the user's data folder, written at once): the browser writes
// its cookies to disk only some time later. Beside it, a cookie stands in for
// the one case the program cannot keep it: a Sign Out while the program is
// not running, which the next start's page (on a new port) must still see.
//
// Cookies on 127.0.0.1 are shared by every port, so a window of an earlier
// start can set that cookie while a newer start's window is signed in. A mark
// therefore names the session it signs out (a digest of its session id, never
// the token): a page whose stored session is another one leaves its session
// alone and drops the mark.

import { invoke } from "../shell";

export const SIGN_OUT_MARK_KEY = "hl.signOutPending";
const COOKIE = "hl_sign_out_pending";

export interface SignOutMark {
  /** An older page's mark carried the logout's access token; it goes to the outbox when read. */
  token: string | null;
  /** The stored session is forgotten already: only the logout is left. */
  forgotten: boolean;
  /** The session this sign-out forgets (sessionTag), null when it was not known: then it is whatever is stored. */
  session?: string | null;
}

/** The session id an access token names, or null for a token that is no readable JWT. */
export function sessionIdClaim(accessToken: string | null | undefined): string | null {
  if (!accessToken) return null;
  try {
    const part = accessToken.split(".")[1] ?? "";
    const payload = JSON.parse(atob(part.replace(/-/g, "+").replace(/_/g, "/"))) as { session_id?: unknown };
    return typeof payload.session_id === "string" && payload.session_id ? payload.session_id : null;
  } catch {
    return null;
  }
}

/** A digest naming the session of `accessToken` (its session id, else the token): safe to keep in a cookie. */
export async function sessionTag(accessToken: string | null | undefined): Promise<string | null> {
  if (!accessToken) return null;
  try {
    const bytes = new TextEncoder().encode(sessionIdClaim(accessToken) ?? accessToken);
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
    return [...digest.slice(0, 16)].map((b) => b.toString(16).padStart(2, "0")).join("");
  } catch {
    return null;
  }
}

/** Whether a mark applies to the session stored now (tagged `stored`). */
export function markApplies(mark: SignOutMark, stored: string | null): boolean {
  return !mark.session || mark.session === stored;
}

function setCookie(on: string | null): void {
  try {
    document.cookie = `${COOKIE}=${on !== null ? `${on}; max-age=31536000` : "; max-age=0"}; path=/; samesite=strict`;
  } catch {
    /* no cookies: the program's mark stands */
  }
}

function cookieValue(): string | null {
  try {
    for (const part of document.cookie.split(/;\s*/)) {
      if (part.startsWith(`${COOKIE}=`)) return part.slice(COOKIE.length + 1) || null;
    }
    return null;
  } catch {
    return null;
  }
}

export function parseMark(v: unknown): SignOutMark | null {
  if (typeof v !== "string") return null;
  try {
    const j = JSON.parse(v) as Partial<SignOutMark> | null;
    if (!j || typeof j !== "object") return null;
    return {
      token: typeof j.token === "string" && j.token ? j.token : null,
      forgotten: j.forgotten === true,
      session: typeof j.session === "string" && j.session ? j.session : null,
    };
  } catch {
    return null;
  }
}

/** Sets the mark; rejects when the program did not keep it (the cookie is set either way). */
export async function setSignOutMark(mark: SignOutMark): Promise<void> {
  // Once the session is forgotten the cookie has nothing left to say; it
  // must not outlive it into the next account's sign-in.
  setCookie(mark.forgotten ? null : /^[0-9a-f]+$/.test(mark.session ?? "") ? mark.session! : "1");
  await invoke("secure_set", { key: SIGN_OUT_MARK_KEY, value: JSON.stringify(mark) });
}

/** The mark a sign-out left, if any: the program's, else the cookie's (only the session's name known). */
export async function readSignOutMark(): Promise<SignOutMark | null> {
  let kept: SignOutMark | null = null;
  try {
    kept = parseMark(await invoke("secure_get", { key: SIGN_OUT_MARK_KEY }));
  } catch {
    kept = null;
  }
  if (kept) return kept;
  const cookie = cookieValue();
  if (cookie === null) return null;
  // "1": an older page's mark, which named no session.
  return { token: null, forgotten: false, session: /^[0-9a-f]{32}$/.test(cookie) ? cookie : null };
}

export async function clearSignOutMark(): Promise<void> {
  setCookie(null);
  await invoke("secure_remove", { key: SIGN_OUT_MARK_KEY }).catch(() => undefined);
}
