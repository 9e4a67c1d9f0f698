// Sign in with Apple from the desktop: the authorisation page opens in the
// system browser, the backend's edge function "apple-desktop" receives Apple's
// answer and sends the browser back with an apple-callback link, and the page
// signs in with the ID token. The state and nonce live in memory only.

import { PAGE } from "../config/page";
import { splitLink } from "./links";

export const APPLE_WINDOW_MS = 900_000;

export interface PendingApple {
  state: string;
  nonce: string;
  at: number;
}

let pending: PendingApple | null = null;

export const pendingApple = () => pending;
export const forgetPendingApple = () => {
  pending = null;
};

const hex = (bytes: Uint8Array) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");

function randomHex(n: number): string {
  const b = new Uint8Array(n);
  crypto.getRandomValues(b);
  return hex(b);
}

export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return hex(new Uint8Array(digest));
}

/** Makes a new state and nonce and gives the address of Apple's authorisation page. */
export async function startAppleSignIn(now = Date.now()): Promise<string> {
  pending = { state: randomHex(16), nonce: randomHex(32), at: now };
  const q = new URLSearchParams({
    client_id: PAGE.appleClientId,
    redirect_uri: `${PAGE.backendUrl}/functions/v1/apple-desktop`,
    response_type: "code id_token",
    response_mode: "form_post",
    scope: "name email",
    state: pending.state,
    nonce: await sha256Hex(pending.nonce),
  });
  return `${PAGE.appleAuthorize}?${q.toString()}`;
}

export interface AppleDeps {
  signInWithIdToken(idToken: string, nonce: string): Promise<{ userId: string | null; error: { message?: string } | null }>;
  updateNames(userId: string, names: { full_name: string; first_name?: string; last_name?: string }): Promise<void>;
  now(): number;
}

/** Finishes an apple-callback link; `error` is empty when there is nothing to show. */
export async function finishAppleSignIn(url: string, d: AppleDeps): Promise<{ ok: boolean; error: string }> {
  const p = splitLink(url).fragment ?? new URLSearchParams();
  const idToken = p.get("id_token");
  const current = pending;
  if (!current || p.get("state") !== current.state || d.now() - current.at > APPLE_WINDOW_MS) {
    return { ok: false, error: idToken ? "That Apple sign-in expired or was started somewhere else. Try again." : "" };
  }
  pending = null;
  const err = p.get("error");
  if (err) return { ok: false, error: err === "user_cancelled_authorize" ? "" : "Apple sign-in failed. Try again." };
  if (!idToken) return { ok: false, error: "Apple didn't send a sign-in. Try again." };
  const { userId, error } = await d.signInWithIdToken(idToken, current.nonce);
  if (error) return { ok: false, error: error.message || "Apple sign-in failed. Try again." };
  const first = p.get("first")?.trim() ?? "";
  const last = p.get("last")?.trim() ?? "";
  if (userId && (first || last)) {
    const names: { full_name: string; first_name?: string; last_name?: string } = { full_name: [first, last].filter(Boolean).join(" ") };
    if (first) names.first_name = first;
    if (last) names.last_name = last;
    await d.updateNames(userId, names).catch(() => undefined);
  }
  return { ok: true, error: "" };
}
