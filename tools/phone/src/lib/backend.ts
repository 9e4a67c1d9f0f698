// The few backend calls the phone makes: password sign-in, the PC's public key
// from the devices table, and the upsert of the phone's own row (so that the
// desktop finds the phone's current public key when it re-derives).

import { jsonBody, send } from "./http.js";
import { err, ok, type Result } from "./session_key.js";

export interface BackendConfig {
  url: string;
  apikey: string;
  timeoutMs?: number;
}

export interface SignedIn {
  access_token: string;
  refresh_token: string;
  user_id: string;
  email: string;
}

function base(config: BackendConfig): string {
  return config.url.replace(/\/+$/, "");
}

function headers(config: BackendConfig, jwt?: string): Record<string, string> {
  const h: Record<string, string> = { apikey: config.apikey };
  if (jwt !== undefined) h.authorization = `Bearer ${jwt}`;
  return h;
}

// What is said of an answer that is not a backend's: where the phone asked,
// and how to name the local stand-in when `make run` moved it.
export function notBackendLine(url: string): string {
  return (
    `${url} did not answer as a backend does. ` +
    "If `make run` started the local stand-in on another port (HL_RUN_BACKEND_PORT), name it with --backend http://127.0.0.1:<port>."
  );
}

// A refused password sign-in: either fix, since the backend does not say which.
export function wrongPasswordLine(email: string, backend: string, status: number, why: string): string {
  return (
    `Sign-in as ${email} was refused (${status}: ${why}) at ${backend}: wrong password, or no such account. ` +
    `If ${email} has an account there, give its password (--password or HL_PHONE_PASSWORD); to create the account, ` +
    `sign up in the window or with \`node tools/bridge/bin/bridge.js signin --email ${email} --password <password> --signup\`.`
  );
}

export async function signIn(config: BackendConfig, email: string, password: string): Promise<Result<SignedIn>> {
  const r = await send({
    method: "POST",
    url: `${base(config)}/auth/v1/token?grant_type=password`,
    headers: { ...headers(config), "content-type": "application/json" },
    body: JSON.stringify({ email, password }),
    timeoutMs: config.timeoutMs,
    peer: "backend",
  });
  if (!r.ok) return r;
  const body = jsonBody(r.value) as Record<string, unknown> | null;
  if (r.value.status < 200 || r.value.status > 299) {
    // The password never appears in the message; the backend's own words may.
    const why = body && typeof body === "object"
      ? String(body.error_description ?? body.msg ?? body.message ?? body.error ?? "")
      : "";
    // An answer without a backend's reason is another program's, at the
    // address the phone used.
    if (!why) return err(`Sign-in as ${email} failed (HTTP ${r.value.status}): ${notBackendLine(base(config))}`);
    // The backend answers a wrong password and a missing account alike.
    if (/invalid login credentials/i.test(why)) return err(wrongPasswordLine(email, base(config), r.value.status, why));
    return err(`Sign-in as ${email} was refused (${r.value.status}: ${why}).`);
  }
  const user = body && typeof body.user === "object" && body.user !== null ? (body.user as Record<string, unknown>) : null;
  if (!body || typeof body.access_token !== "string" || !user || typeof user.id !== "string") {
    return err("The backend's sign-in reply has no access token or user id.");
  }
  return ok({
    access_token: body.access_token,
    refresh_token: typeof body.refresh_token === "string" ? body.refresh_token : "",
    user_id: user.id,
    email: typeof user.email === "string" ? user.email : email,
  });
}

// The public key the device publishes in its devices row, as the account
// (`email`, for the message) may read it.
export async function fetchDevicePublicKey(config: BackendConfig, jwt: string, deviceUuid: string, email = "this account"): Promise<Result<string>> {
  const r = await send({
    method: "GET",
    url: `${base(config)}/rest/v1/devices?device_uuid=eq.${encodeURIComponent(deviceUuid)}&select=public_key`,
    headers: headers(config, jwt),
    timeoutMs: config.timeoutMs,
    peer: "backend",
  });
  if (!r.ok) return r;
  if (r.value.status < 200 || r.value.status > 299) {
    return err(`The backend refused the device lookup (${r.value.status}).`);
  }
  const rows = jsonBody(r.value);
  const first = Array.isArray(rows) && rows.length > 0 ? (rows[0] as Record<string, unknown>) : null;
  if (!first || typeof first.public_key !== "string" || first.public_key === "") {
    // The row is hidden both when the desktop never published it and when it
    // belongs to another account, so neither is said to be the cause.
    return err(
      `The backend shows ${email} no public key for the PC ${deviceUuid}: the desktop has not published one for this account. ` +
        `Either it is not signed in as ${email} yet (sign it in, in its window or with \`bridge signin\`), ` +
        `or the PC is registered to another account, whose phones alone can pair with it.`,
    );
  }
  return ok(first.public_key);
}

export interface PhoneRow {
  user_id: string;
  device_uuid: string;
  device_name: string;
  public_key: string;
}

export async function upsertPhoneRow(config: BackendConfig, jwt: string, row: PhoneRow): Promise<Result<void>> {
  const now = new Date().toISOString().replace("Z", "+00:00");
  const r = await send({
    method: "POST",
    url: `${base(config)}/rest/v1/devices?on_conflict=device_uuid`,
    headers: { ...headers(config, jwt), "content-type": "application/json", prefer: "resolution=merge-duplicates" },
    body: JSON.stringify({
      user_id: row.user_id,
      device_name: row.device_name,
      device_uuid: row.device_uuid,
      device_type: "phone",
      last_online: now,
      public_key: row.public_key,
      key_updated_at: now,
    }),
    timeoutMs: config.timeoutMs,
    peer: "backend",
  });
  if (!r.ok) return r;
  if (r.value.status < 200 || r.value.status > 299) {
    return err(`The backend refused the phone's device row (${r.value.status}).`);
  }
  return ok(undefined);
}

// Leaves a sealed command at the backend for the PC's helper, which fetches it
// while the desktop program does not answer ("queue-helper-command").
export async function queueHelperCommand(config: BackendConfig, jwt: string, pcUuid: string, envelopeJson: string): Promise<Result<number>> {
  const r = await send({
    method: "POST",
    url: `${base(config)}/functions/v1/queue-helper-command`,
    headers: { ...headers(config, jwt), "content-type": "application/json" },
    body: JSON.stringify({ pc_uuid: pcUuid, envelope: envelopeJson }),
    timeoutMs: config.timeoutMs,
    peer: "backend",
  });
  if (!r.ok) return r;
  const body = jsonBody(r.value) as Record<string, unknown> | null;
  if (r.value.status < 200 || r.value.status > 299 || !body || body.success !== true) {
    const why = body && typeof body === "object" ? String(body.error ?? body.message ?? "") : "";
    return err(`The backend refused the queued command (${r.value.status}${why ? `: ${why}` : ""}).`);
  }
  return ok(typeof body.queued === "number" ? body.queued : 0);
}

// The phone marks a file it fetched from the PC as received: the PC leaves the
// row of a file it sent "running", and only the receiving end knows the file
// is whole.
export async function markTransferSuccessful(config: BackendConfig, jwt: string, historyId: string): Promise<Result<void>> {
  const r = await send({
    method: "PATCH",
    url: `${base(config)}/rest/v1/transfer_history?id=eq.${encodeURIComponent(historyId)}`,
    headers: { ...headers(config, jwt), "content-type": "application/json", prefer: "return=minimal" },
    body: JSON.stringify({ status: "successful", updated_at: new Date().toISOString() }),
    timeoutMs: config.timeoutMs,
    peer: "backend",
  });
  if (!r.ok) return r;
  if (r.value.status < 200 || r.value.status > 299) return err(`The backend refused the transfer's history row (${r.value.status}).`);
  return ok(undefined);
}

// The phone records each clipboard sync in the history, as the iPhone app
// does: the PC writes no row for a push or a pull, and the window's
// "Clipboard Synced" line is read from these rows.
export interface ClipboardSyncRow {
  userId: string;
  type: "clipboard" | "clipboard_image";
  sender: string;
  receiver: string;
  bytes: number;
}

export async function recordClipboardSync(config: BackendConfig, jwt: string, row: ClipboardSyncRow): Promise<Result<void>> {
  const now = new Date().toISOString();
  const r = await send({
    method: "POST",
    url: `${base(config)}/rest/v1/transfer_history`,
    headers: { ...headers(config, jwt), "content-type": "application/json", prefer: "return=minimal" },
    body: JSON.stringify({
      user_id: row.userId,
      type: row.type,
      filename: null,
      filesize_bytes: row.bytes,
      status: "successful",
      sender_device: row.sender,
      receiver_device: row.receiver,
      timestamp: now,
    }),
    timeoutMs: config.timeoutMs,
    peer: "backend",
  });
  if (!r.ok) return r;
  if (r.value.status < 200 || r.value.status > 299) return err(`The backend refused the clipboard's history row (${r.value.status}).`);
  return ok(undefined);
}
