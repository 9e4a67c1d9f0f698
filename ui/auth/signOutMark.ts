// The mark of a Sign Out that has not finished: set at the click, cleared once
// the program has forgotten the stored session (the logout it still owes is
// kept apart, in ./logoutOutbox). A crash, a kill or a closed window in
// between leaves it, and the next page finishes the sign-out from it. It is
// kept by the program, in its secure store beside the session it forgets (a
// 0600 file of the user's data folder, written at once): the browser writes
// its cookies to disk only some time later. Beside it, a cookie stands in for
// the one case the program cannot keep it: a Sign Out while the program is
// not running, which the next start's page (on a new port) must still see.

import { invoke } from "../shell";

export const SIGN_OUT_MARK_KEY = "hl.signOutPending";
const COOKIE = "hl_sign_out_pending";

export interface SignOutMark {
  /** An older page's mark carried the logout's access token; it goes to the outbox when read. */
  token: string | null;
  /** The stored session is forgotten already: only the logout is left. */
  forgotten: boolean;
}

function setCookie(on: boolean): void {
  try {
    document.cookie = `${COOKIE}=${on ? "1; max-age=31536000" : "; max-age=0"}; path=/; samesite=strict`;
  } catch {
    /* no cookies: the program's mark stands */
  }
}

function cookieSet(): boolean {
  try {
    return document.cookie.split(/;\s*/).includes(`${COOKIE}=1`);
  } catch {
    return false;
  }
}

export function parseMark(v: unknown): SignOutMark | null {
  if (typeof v !== "string") return null;
  try {
    const j = JSON.parse(v) as Partial<SignOutMark> | null;
    if (!j || typeof j !== "object") return null;
    return { token: typeof j.token === "string" && j.token ? j.token : null, forgotten: j.forgotten === true };
  } catch {
    return null;
  }
}

/** Sets the mark; rejects when the program did not keep it (the cookie is set either way). */
export async function setSignOutMark(mark: SignOutMark): Promise<void> {
  // Once the session is forgotten the cookie has nothing left to say; it
  // must not outlive it into the next account's sign-in.
  setCookie(!mark.forgotten);
  await invoke("secure_set", { key: SIGN_OUT_MARK_KEY, value: JSON.stringify(mark) });
}

/** The mark a sign-out left, if any: the program's, else the cookie's (nothing of the session known). */
export async function readSignOutMark(): Promise<SignOutMark | null> {
  let kept: SignOutMark | null = null;
  try {
    kept = parseMark(await invoke("secure_get", { key: SIGN_OUT_MARK_KEY }));
  } catch {
    kept = null;
  }
  if (kept) return kept;
  return cookieSet() ? { token: null, forgotten: false } : null;
}

export async function clearSignOutMark(): Promise<void> {
  setCookie(false);
  await invoke("secure_remove", { key: SIGN_OUT_MARK_KEY }).catch(() => undefined);
}
