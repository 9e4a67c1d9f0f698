// The plaintexts the phone seals and the records it reads from the desktop.
// Each writer emits compact JSON with the keys in the record's declared order.

import { err, ok, type Result } from "./session_key.js";

// Inside a LAN token: t the kind ("lan" or "mirror"), m and p the request's
// method and path (none for "mirror"), u the phone's device id.
export interface LanClaim {
  t: string;
  m: string | null;
  p: string | null;
  u: string;
}

export function lanClaimJson(claim: LanClaim): string {
  return JSON.stringify({ t: claim.t, m: claim.m, p: claim.p, u: claim.u });
}

export interface CmdBody {
  cmd: string;
  token?: string | null;
}

export function cmdBodyJson(body: CmdBody): string {
  return JSON.stringify({ cmd: body.cmd, token: body.token ?? null });
}

// The plaintext of a command left at the backend for the PC's helper.
export interface QueuedCommand {
  t: "helper-cmd";
  cmd: string;
  pc: string;
}

export function queuedCommandJson(command: QueuedCommand): string {
  return JSON.stringify({ t: command.t, cmd: command.cmd, pc: command.pc });
}

export function sealedTokenJson(jwt: string): string {
  return JSON.stringify({ jwt });
}

// One clipboard item. Rich text is content_type "text" with html set; there
// is no content_type "html".
export interface ClipboardPayload {
  type?: string | null;
  content_type: string | null;
  text?: string | null;
  html?: string | null;
  image_base64?: string | null;
  timestamp: number;
  source: string;
}

export function clipboardPayloadJson(p: ClipboardPayload): string {
  return JSON.stringify({
    type: p.type ?? null,
    content_type: p.content_type,
    text: p.text ?? null,
    html: p.html ?? null,
    image_base64: p.image_base64 ?? null,
    timestamp: p.timestamp,
    source: p.source,
  });
}

function optionalText(o: Record<string, unknown>, key: string): Result<string | null> {
  const v = o[key];
  if (v === undefined || v === null) return ok(null);
  return typeof v === "string" ? ok(v) : err(`clipboard field \`${key}\` is not a string`);
}

// The desktop's item as GET /clipboard seals it. Before its first item the
// desktop sends content_type null, which is read as "no item yet".
export function clipboardPayloadFromJson(text: string): Result<ClipboardPayload> {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return err(`clipboard item is not JSON: ${(e as Error).message}`);
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return err("clipboard item is not a JSON object");
  const o = value as Record<string, unknown>;
  if (typeof o.timestamp !== "number" || !Number.isSafeInteger(o.timestamp)) return err("clipboard field `timestamp` is not an integer");
  if (typeof o.source !== "string") return err("clipboard field `source` is not a string");
  const fields: Record<string, string | null> = {};
  for (const key of ["type", "content_type", "text", "html", "image_base64"]) {
    const r = optionalText(o, key);
    if (!r.ok) return r;
    fields[key] = r.value;
  }
  return ok({
    type: fields.type ?? null,
    content_type: fields.content_type ?? null,
    text: fields.text ?? null,
    html: fields.html ?? null,
    image_base64: fields.image_base64 ?? null,
    timestamp: o.timestamp,
    source: o.source,
  });
}

// What the pairing QR code carries. Only pc_ip, port and pc_uuid are needed
// to pair; the rest is shown or ignored.
export interface PairingQrPayload {
  pc_ip: string;
  port: number;
  pc_uuid: string;
  pc_device_name: string;
  token: string;
  session_token: string;
  expires_at: number;
}

export function parseQrPayload(text: string): Result<PairingQrPayload> {
  let value: unknown;
  try {
    value = JSON.parse(text);
    // generate_qr_code answers the payload as a JSON string holding the JSON
    // text; accept it pasted either way.
    if (typeof value === "string") value = JSON.parse(value);
  } catch (e) {
    return err(`The QR payload is not JSON: ${(e as Error).message}.`);
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return err("The QR payload is not a JSON object.");
  const o = value as Record<string, unknown>;
  if (typeof o.pc_ip !== "string" || o.pc_ip === "") return err("The QR payload has no pc_ip.");
  if (typeof o.port !== "number" || !Number.isInteger(o.port) || o.port < 1 || o.port > 65535) {
    return err("The QR payload has no valid port.");
  }
  if (typeof o.pc_uuid !== "string" || o.pc_uuid === "") return err("The QR payload has no pc_uuid.");
  const text_ = (k: string) => (typeof o[k] === "string" ? (o[k] as string) : "");
  return ok({
    pc_ip: o.pc_ip,
    port: o.port,
    pc_uuid: o.pc_uuid,
    pc_device_name: text_("pc_device_name"),
    token: text_("token"),
    session_token: text_("session_token"),
    expires_at: typeof o.expires_at === "number" ? o.expires_at : 0,
  });
}
