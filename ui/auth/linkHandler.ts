// Receives the program's links from the shell, brings the window forward and
// hands each link to its handler.

import { appWindow, onOpenUrl } from "../shell";
import { ask } from "../views/shared/question";
import { sendAuthError, usePageFlags } from "../app/flags";
import { finishAppleSignIn } from "./apple";
import type { User } from "@supabase/supabase-js";
import { endLater, scratch, signInGate, supabase } from "./client";
import { handleSessionLink, linkKind, onlySupportLogs } from "./links";
import { clearPending, readPending } from "./pending";
import { takeCheckedSession } from "./store";

const ignore = (p: Promise<unknown>) => p.catch(() => undefined);

async function bringForward(): Promise<void> {
  await ignore(appWindow.show());
  await ignore(appWindow.unminimize());
  if (await appWindow.isMaximized().catch(() => false)) await ignore(appWindow.unmaximize());
  await ignore(appWindow.maximize());
  await ignore(appWindow.setFocus());
  setTimeout(() => void ignore(appWindow.maximize()), 250);
}

/** When an access token ends (its `exp`), in seconds. */
function expiryOf(accessToken: string): number | null {
  try {
    const exp = (JSON.parse(atob(accessToken.split(".")[1].replace(/-/g, "+").replace(/_/g, "/"))) as { exp?: unknown }).exp;
    return typeof exp === "number" ? exp : null;
  } catch {
    return null;
  }
}

function sessionLink(url: string, reset: boolean): Promise<void> {
  // The link belongs to the generation it arrived in.
  const ticket = signInGate.ticket();
  // The account the backend confirmed for the link's token.
  let confirmed: User | null = null;
  return handleSessionLink(url, reset, {
    live: () => ticket.live,
    drop: (accessToken) => void endLater(accessToken),
    exchangeCode: (code) => supabase.auth.exchangeCodeForSession(code),
    confirmedEmail: async (token) => {
      const { data, error } = await scratch.auth.getUser(token);
      if (error || !data.user) return undefined;
      confirmed = data.user;
      return data.user.email?.toLowerCase() ?? null;
    },
    setSession: async (access_token, refresh_token) => {
      if (!confirmed) return { error: new Error("The link's account was not confirmed.") };
      const now = Math.floor(Date.now() / 1000);
      const expires_at = expiryOf(access_token) ?? now + 3600;
      return takeCheckedSession({ access_token, refresh_token, token_type: "bearer", expires_in: Math.max(expires_at - now, 0), expires_at, user: confirmed }, ticket);
    },
    readPending,
    clearPending,
    confirm: (text) => ask({ title: "Sign in with this link?", text, yes: "Continue" }),
    authError: sendAuthError,
    wantNewPassword: () => usePageFlags.setState({ newPasswordWanted: true }),
    now: () => Date.now(),
  }).catch(() => undefined);
}

export function handleLinks(urls: string[]): void {
  if (onlySupportLogs(urls)) return;
  void bringForward();
  for (const url of urls) {
    switch (linkKind(url)) {
      case "email-confirmed":
        usePageFlags.setState({ emailConfirmed: true });
        break;
      case "apple-callback":
        void finishAppleSignIn(url, {
          signInWithIdToken: async (token, nonce) => {
            const { data, error } = await supabase.auth.signInWithIdToken({ provider: "apple", token, nonce });
            return { userId: data.user?.id ?? null, error };
          },
          updateNames: async (userId, names) => {
            await ignore(supabase.auth.updateUser({ data: names }));
            await ignore(Promise.resolve(supabase.from("profiles").update({ full_name: names.full_name }).eq("id", userId).or("full_name.is.null,full_name.eq.")));
          },
          now: () => Date.now(),
        }).then((r) => {
          if (r.error) sendAuthError(r.error);
        });
        break;
      case "auth-callback":
      case "magic-link":
        void sessionLink(url, false);
        break;
      case "reset-password":
        void sessionLink(url, true);
        break;
      default:
        break;
    }
  }
}

/** Subscribes once; the returned function unsubscribes. */
export function registerLinkHandler(): () => void {
  return onOpenUrl(handleLinks);
}
