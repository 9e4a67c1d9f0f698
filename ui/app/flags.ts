// Two page flags that links set and the app root reads: a confirmed e-mail
// address (shows the dialog) and a password reset in progress (shows the
// new-password card).

import { create } from "zustand";

export const usePageFlags = create<{ emailConfirmed: boolean; newPasswordWanted: boolean }>(() => ({
  emailConfirmed: false,
  newPasswordWanted: false,
}));

export const AUTH_ERROR_EVENT = "hl:auth-error";

export function sendAuthError(message: string): void {
  window.dispatchEvent(new CustomEvent(AUTH_ERROR_EVENT, { detail: message }));
}
