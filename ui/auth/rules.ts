// The password and user-name rules of the sign-in screens and the account
// panel, and the wording of the backend's password errors.

export const MIN_PASSWORD_LENGTH = 8;
export const FAILED_SIGNINS_BEFORE_LOCKOUT = 5;
export const LOCKOUT_SECONDS = 30;
export const MAGIC_LINK_COOLDOWN_SECONDS = 60;
export const USERNAME_MIN = 3;
export const USERNAME_MAX = 20;

export const PASSWORD_TOO_SHORT = "Password must be at least 8 characters.";

export function passwordTooShort(password: string): string | null {
  return [...password].length < MIN_PASSWORD_LENGTH ? PASSWORD_TOO_SHORT : null;
}

export interface ChecklistItem {
  label: string;
  met: boolean;
}

export function passwordChecklist(password: string, confirm?: string): ChecklistItem[] {
  const items: ChecklistItem[] = [{ label: "At least 8 characters", met: [...password].length >= MIN_PASSWORD_LENGTH }];
  if (confirm !== undefined) items.push({ label: "Both passwords match", met: password !== "" && password === confirm });
  return items;
}

export interface BackendError {
  code?: string | null;
  message?: string | null;
}

/** What the window says for a backend error about a password. */
export function passwordErrorText(error: BackendError | null | undefined, fallback = "Could not save the password. Try again."): string {
  const code = error?.code ?? "";
  const message = error?.message ?? "";
  const m = message.toLowerCase();
  if (code === "reauthentication_not_valid" || /code.*(invalid|not valid|expired)/.test(m) || m.includes("nonce"))
    return "That code is wrong or expired. Use the code from the newest email, or send a new one.";
  if (code === "reauthentication_needed" || m.includes("reauthenticat"))
    return "For your security we need to confirm it is you. Send yourself a code and enter it here.";
  if (code === "over_email_send_rate_limit" || m.includes("email rate limit") || m.includes("too many emails"))
    return "Too many emails went out for now. Wait about an hour, then try again. Your account is safe.";
  if (code === "over_request_rate_limit" || m.includes("rate limit") || m.includes("too many requests"))
    return "Too many tries in a row. Wait a few minutes, then try again.";
  if (code === "same_password" || m.includes("should be different")) return "That is already your password. Pick a new one.";
  if (code === "weak_password" || m.includes("password should")) return message || "Use at least 8 characters.";
  return message || fallback;
}

export function isPasswordError(error: BackendError | null | undefined): boolean {
  return error?.code === "weak_password" || (error?.message ?? "").toLowerCase().includes("password should");
}

/** The user-name field keeps letters, digits and underscores, at most 20. */
export function cleanUsernameInput(text: string): string {
  return text.replace(/[^A-Za-z0-9_]/g, "").slice(0, USERNAME_MAX);
}

export const normaliseEmail = (email: string) => email.trim().toLowerCase();

const EMAIL_FORM = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export interface RegisterForm {
  firstName: string;
  lastName: string;
  username: string;
  email: string;
  password: string;
  confirm: string;
}

/** The first rule the register form breaks, or null. */
export function registerFormError(f: RegisterForm): string | null {
  const username = f.username.trim().toLowerCase();
  const email = normaliseEmail(f.email);
  if (username.length < USERNAME_MIN) return "Username must be at least 3 characters";
  if (username.length > USERNAME_MAX) return "Username must be 20 characters or less";
  if (!/^[a-z0-9_]+$/i.test(username)) return "Username can only contain letters, numbers, and underscores";
  if (email === "" || !EMAIL_FORM.test(email)) return "Please enter a valid email address";
  const short = passwordTooShort(f.password);
  if (short) return short;
  if (f.password !== f.confirm) return "Passwords do not match";
  return null;
}

/** A broken rule shown on the register form stays only while the form still breaks it first. */
export function ruleErrorAfterEdit(shown: string | null, f: RegisterForm): string | null {
  return shown !== null && registerFormError(f) === shown ? shown : null;
}

/**
 * The account metadata a sign-up sends. The names go as the backend keeps
 * them (an Apple sign-in writes the same keys): `full_name`, which the
 * backend copies into the new profile, beside `first_name` and `last_name`.
 */
export function signUpMetadata(f: RegisterForm): Record<string, string> {
  const first = f.firstName.trim();
  const last = f.lastName.trim();
  const username = f.username.trim().toLowerCase();
  const full = `${first} ${last}`.trim();
  const meta: Record<string, string> = { username };
  if (first) meta.first_name = first;
  if (last) meta.last_name = last;
  if (full) meta.full_name = full;
  meta.display_name = full || username;
  return meta;
}

export const BACKEND_UNREACHABLE = "Harborlume can't reach its server right now. Check your internet connection, then try again.";

/** A browser's text for a request that got no answer at all ("Failed to fetch" and its kin). */
export function isNoAnswer(message: string): boolean {
  return /failed to fetch|networkerror|network request failed|load failed|fetch failed/i.test(message);
}

/** The error's own text as a sentence for the window: a request that got no answer says so, else `fallback` when it has none. */
export function backendErrorText(error: { message?: string | null } | null | undefined, fallback: string): string {
  const message = error?.message ?? "";
  if (isNoAnswer(message)) return BACKEND_UNREACHABLE;
  return message || fallback;
}

/** What the register card says when sign-up fails. */
export function signUpErrorText(error: BackendError | null | undefined): string {
  if (isPasswordError(error)) return passwordErrorText(error);
  const message = error?.message ?? "";
  if (message === "" || message === "{}" || message === "[object Object]") return "Could not create the account. Please try again in a moment.";
  return backendErrorText(error, message);
}

/** What the sign-in card says when a password sign-in fails (below the lock-out). */
export function signInErrorText(error: BackendError | null | undefined): string {
  const message = error?.message ?? "";
  if (message.toLowerCase().includes("invalid login credentials")) return "Incorrect email or password.";
  return backendErrorText(error, "Failed to sign in");
}

// The sign-in card's throttle: 5 failures start a 30 s lock-out; when it runs
// out, the count starts again.
export interface Throttle {
  failures: number;
  lockLeft: number;
}

export const THROTTLE_START: Throttle = { failures: 0, lockLeft: 0 };

export function throttleFailure(t: Throttle): { next: Throttle; lockedNow: boolean } {
  const failures = t.failures + 1;
  if (failures >= FAILED_SIGNINS_BEFORE_LOCKOUT) return { next: { failures, lockLeft: LOCKOUT_SECONDS }, lockedNow: true };
  return { next: { failures, lockLeft: 0 }, lockedNow: false };
}

export function throttleTick(t: Throttle): Throttle {
  if (t.lockLeft <= 0) return t;
  const lockLeft = t.lockLeft - 1;
  return lockLeft === 0 ? { failures: 0, lockLeft: 0 } : { ...t, lockLeft };
}
