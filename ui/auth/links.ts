// The program's own links (harborlume://...) as they come back from e-mails
// and from the Apple sign-in page: telling their kinds apart, reading their
// parameters, and turning a link into a session.

import { pendingMatches, type PendingSignIn } from "./pending";

export type LinkKind = "email-confirmed" | "apple-callback" | "auth-callback" | "reset-password" | "magic-link";

const KINDS: LinkKind[] = ["email-confirmed", "apple-callback", "auth-callback", "reset-password", "magic-link"];

export const EXPIRED_LINK_TEXT = "Link expired. Open the newest link on the device where you asked for it, or send a new one.";

const SCHEME = "harborlume://";

/**
 * The host part of one of the program's links, in lower case ("magic-link"
 * of "harborlume://Magic-Link#access_token=..."); null for another scheme.
 * A link's kind is its host alone: a kind's name anywhere else in the link
 * (its path, its query) says nothing of what the link is.
 */
export function linkHost(url: string): string | null {
  if (url.slice(0, SCHEME.length).toLowerCase() !== SCHEME) return null;
  const rest = url.slice(SCHEME.length);
  const end = rest.search(/[/?#]/);
  return (end < 0 ? rest : rest.slice(0, end)).toLowerCase();
}

export function linkKind(url: string): LinkKind | null {
  const host = linkHost(url);
  return KINDS.find((k) => k === host) ?? null;
}

/** A list made only of support-logs links belongs to the native side. */
export function onlySupportLogs(urls: string[]): boolean {
  return urls.length > 0 && urls.every((u) => linkHost(u) === "support-logs");
}

export interface LinkParts {
  query: URLSearchParams;
  fragment: URLSearchParams | null;
}

/** The query is what follows the first "?" up to the first "#"; the fragment what follows the first "#". */
export function splitLink(url: string): LinkParts {
  const hash = url.indexOf("#");
  const beforeHash = hash >= 0 ? url.slice(0, hash) : url;
  const q = beforeHash.indexOf("?");
  return {
    query: new URLSearchParams(q >= 0 ? beforeHash.slice(q + 1) : ""),
    fragment: hash >= 0 ? new URLSearchParams(url.slice(hash + 1)) : null,
  };
}

export function guardQuestion(email: string | null): string {
  return `This link signs Harborlume in as ${email ?? "an account it can't read"}. Only continue if you asked for it yourself.`;
}

export interface SessionLinkDeps {
  exchangeCode(code: string): Promise<{ error: unknown }>;
  /** The account the backend confirms for an access token (its e-mail), or null when it does not. */
  confirmedEmail(accessToken: string): Promise<string | null | undefined>;
  setSession(accessToken: string, refreshToken: string): Promise<{ error: unknown }>;
  readPending(): PendingSignIn | null;
  clearPending(): void;
  confirm(question: string): boolean | Promise<boolean>;
  /** Whether the sign-in generation the link arrived in lasts (no Sign Out since). */
  live(): boolean;
  /** Ends a session the link brought that nobody here may hold. */
  drop(accessToken: string): void;
  authError(message: string): void;
  wantNewPassword(): void;
  now(): number;
}

/**
 * One session link. A PKCE code is bound to this page's own request; tokens
 * are taken only once the backend confirms whose they are, and, unless this
 * PC asked for a link for that address within a day, only after the user
 * agrees. A link belongs to the sign-in generation it arrived in: after a
 * Sign Out, whichever step it has reached, it signs nobody in and its
 * session is ended at the backend.
 */
export async function handleSessionLink(url: string, reset: boolean, d: SessionLinkDeps): Promise<void> {
  const { query, fragment } = splitLink(url);
  if (query.has("error_code") || fragment?.has("error_code")) {
    d.authError(EXPIRED_LINK_TEXT);
    return;
  }
  const code = query.get("code");
  if (code) {
    const { error } = await d.exchangeCode(code);
    if (error) {
      d.authError(EXPIRED_LINK_TEXT);
      return;
    }
    if (reset) d.wantNewPassword();
    return;
  }
  if (!fragment) return;
  const access = fragment.get("access_token");
  const refresh = fragment.get("refresh_token");
  if (!access || !refresh) return;
  const ended = () => {
    if (d.live()) return false;
    d.drop(access);
    return true;
  };
  const confirmed = await d.confirmedEmail(access);
  if (ended()) return;
  // A token the backend does not know is no session at all.
  if (confirmed === undefined) return;
  const email = confirmed ?? null;
  if (pendingMatches(d.readPending(), email, d.now())) d.clearPending();
  else if (!(await d.confirm(guardQuestion(email)))) return;
  if (ended()) return;
  const { error } = await d.setSession(access, refresh);
  // The check setSession makes may have been answered after a Sign Out;
  // a session the page refused to take (a Sign Out running) is nobody's.
  if (ended()) return;
  if (error) return void d.drop(access);
  if (reset) d.wantNewPassword();
}
