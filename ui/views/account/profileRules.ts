// The account panel's rules: picture object names and limits, the username
// rule and the password form's checks.

export const MAX_PICTURE_BYTES = 5_242_880;
export const PFP_BUCKET = "pfp";

/** The extension of a chosen file: after the last dot, lower-cased; "jpg" when empty. */
export function pictureExtension(fileName: string): string {
  const dot = fileName.lastIndexOf(".");
  const ext = (dot >= 0 ? fileName.slice(dot + 1) : fileName).toLowerCase();
  return ext === "" ? "jpg" : ext;
}

/**
 * The object name of a new picture: user id, "-", the time, ".", extension.
 * The extension comes from the user's file name, so anything that could make
 * the object name climb out of the bucket or start a query is left out.
 */
export function pictureObjectName(userId: string, nowMs: number, fileName: string): string {
  const ext = pictureExtension(fileName).replace(/[^a-z0-9]/g, "") || "jpg";
  return `${userId}-${nowMs}.${ext}`;
}

/** The object named by the last path segment of a picture's public address. */
export function objectOfUrl(url: string): string {
  const path = url.split(/[?#]/)[0];
  return decodeURIComponent(path.slice(path.lastIndexOf("/") + 1));
}

export const USERNAME_RULE = /^[A-Za-z0-9_.]{3,}$/;
export const USERNAME_ERROR = "Username: at least 3 characters - letters, numbers, dots or underscores.";

export interface PasswordForm {
  email: string | null | undefined;
  hasPassword: boolean;
  current: string;
  next: string;
  confirm: string;
}

/** The first thing wrong with the password form, or null. */
export function passwordFormError(f: PasswordForm): string | null {
  if (!f.email) return "No email on this account.";
  if (f.hasPassword && f.current === "") return "Enter your current password.";
  if (f.next.length < 8) return "Password must be at least 8 characters.";
  if (f.next !== f.confirm) return "The two passwords do not match.";
  if (f.hasPassword && f.next === f.current) return "New password must differ from the current one.";
  return null;
}

export const needsReauth = (e: { code?: string | null; message?: string | null } | null | undefined) =>
  e?.code === "reauthentication_needed" || /requires reauthentication/i.test(e?.message ?? "");
