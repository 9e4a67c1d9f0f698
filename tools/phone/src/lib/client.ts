// The phone's side of the desktop's LAN API: pairing, the heartbeat, commands
// and both clipboard directions. Every sealed body and LAN token is made with
// this folder's own cryptography.
//
// Results: a Result error means the request could not be made or its answer
// could not be understood; a refusal by the desktop is a normal outcome with
// its status and message, so that tests can assert on it.

import { b64encode } from "./base64.js";
import { type BackendConfig, fetchDevicePublicKey, signIn, type SignedIn, upsertPhoneRow } from "./backend.js";
import { type Envelope, envelopeFromJson, envelopeFromValue, envelopeToJson, open, seal } from "./envelope.js";
import { DEFAULT_TIMEOUT_MS, type HttpReply, jsonBody, send } from "./http.js";
import { mintRequestToken } from "./lan_token.js";
import {
  type ClipboardPayload,
  clipboardPayloadFromJson,
  clipboardPayloadJson,
  cmdBodyJson,
  type PairingQrPayload,
  parseQrPayload,
  queuedCommandJson,
  sealedTokenJson,
} from "./records.js";
import { type PcEndpoint } from "./find_pc.js";
import { deriveSessionKey, err, ok, pairId, type Result } from "./session_key.js";
import { type Identity, isValidDeviceId, type Pairing, publicKeyText } from "./state.js";

// How far a sealed reply's ts may lie from our clock, either way; the desktop
// holds the phone's envelopes to the same window.
export const FRESHNESS_MS = 60_000;

export interface PhoneClientOptions {
  identity: Identity;
  pairing?: Pairing | null;
  timeoutMs?: number;
  // The first seq this client seals with; it counts up by one per envelope.
  seqStart?: number;
  // Unix milliseconds; tests pin it to make stale or future envelopes.
  clock?: () => number;
  // The address this phone connects from (a phone that changed networks);
  // the system's choice when absent.
  localAddress?: string;
  // Where to look for the paired PC when it does not answer at the pairing's
  // address (see `Relocate`).
  relocate?: Relocate;
}

// A search for the paired PC elsewhere: the endpoint found and how it was
// found, or null, and a clause saying where it was looked for in vain (for
// the message when nothing was found: "mDNS shows it nowhere else").
export type Relocate = () => Promise<{ found: (PcEndpoint & { how: string }) | null; looked: string }>;

export interface PairOptions {
  // Either an account already signed in, or the backend and credentials to
  // sign in with.
  session?: SignedIn;
  backend?: BackendConfig;
  email?: string;
  password?: string;
  // The PC's public key when it is known; otherwise it is read from the
  // PC's row in the backend's devices table.
  pcPublicKey?: string;
  // Upsert the phone's own devices row with its current public key (default
  // true when a backend is given), so that the desktop's later re-derivation
  // finds this key and not an older one.
  publishPhoneRow?: boolean;
}

// The PC's answer (403) to a pairing code it does not hold, has taken
// already or issued more than 60 s ago.
export const PAIRING_CODE_REFUSED = "This pairing code has expired. Show the QR code again and rescan it.";

export interface PairOutcome {
  status: number;
  success: boolean;
  message: string;
  pairing: Pairing | null;
  // Best-effort steps that failed without stopping the pairing.
  warnings: string[];
}

export interface HealthOptions {
  beat?: number;
  bye?: boolean;
  // Send no token: the plain presence probe anyone on the LAN may make.
  anonymous?: boolean;
}

export interface HealthOutcome {
  status: number;
  body: Record<string, unknown>;
  // The opened "sealed" status, when the desktop sent one.
  sealed: Record<string, unknown> | null;
}

export interface CommandOutcome {
  status: number;
  success: boolean;
  error: string | null;
  // For a power word: which side of the PC ran it, "helper" or "desktop".
  ran_by?: string;
}

export type ClipItem =
  | { kind: "text"; text: string }
  | { kind: "html"; html: string; text?: string }
  | { kind: "image"; image: Uint8Array };

export interface ClipPullOutcome {
  status: number;
  // null for 204 (nothing newer) and for refusals.
  payload: ClipboardPayload | null;
  error: string | null;
}

// The body of POST /transfer/init.
export interface TransferInit {
  transfer_id: string;
  filename: string;
  mimetype: string;
  total_size: number;
  history_record_id?: string | null;
  relative_path?: string | null;
  sender_uuid?: string | null;
  receiver_uuid?: string | null;
}

export interface ByteRange {
  start: number;
  end: number;
}

// Every transfer route answers 200 with {"success", ...}; the rest of the
// object is kept as it came.
export interface TransferReply {
  status: number;
  success: boolean;
  error: string | null;
  body: Record<string, unknown>;
}

export interface QueuedDownload {
  transfer_id: string;
  filename: string;
  mimetype: string;
  total_size: number;
  folder_name: string | null;
  rel_path: string | null;
  history_id: string | null;
  paused: boolean;
  served: number;
}

export class PhoneClient {
  readonly identity: Identity;
  pairing: Pairing | null;
  // Every request and data-port connection starts from here; a test moves
  // the phone by changing it.
  localAddress: string | undefined;
  relocate: Relocate | undefined;
  // Told once the PC answered at an address found by `relocate`.
  onMoved: ((from: PcEndpoint, to: PcEndpoint & { how: string }) => void) | undefined;
  private relocated = false;
  private seq: number;
  private readonly timeoutMs: number | undefined;
  private readonly clock: () => number;

  constructor(options: PhoneClientOptions) {
    this.identity = options.identity;
    this.pairing = options.pairing ?? null;
    this.localAddress = options.localAddress;
    this.relocate = options.relocate;
    this.seq = options.seqStart ?? 1;
    this.timeoutMs = options.timeoutMs;
    this.clock = options.clock ?? Date.now;
  }

  get phoneUuid(): string {
    return this.identity.phone_uuid;
  }

  get publicKey(): string {
    return publicKeyText(this.identity);
  }

  nextSeq(): number {
    return this.seq++;
  }

  // The session key with a PC whose public key and uuid are given.
  sessionKeyWith(pcPublicKey: string, pcUuid: string): Result<Buffer> {
    return deriveSessionKey(this.identity.private_key, pcPublicKey, pairId(this.phoneUuid, pcUuid));
  }

  sessionKey(): Result<Buffer> {
    if (this.pairing === null) return err("This phone is not paired; run pair first.");
    return this.sessionKeyWith(this.pairing.pc_public_key, this.pairing.pc_uuid);
  }

  sealJson(key: Uint8Array, json: string): Envelope {
    return seal(key, Buffer.from(json, "utf8"), this.nextSeq(), this.clock());
  }

  // The two headers of a request behind the LAN token check (transfers,
  // downloads): a fresh token minted for exactly this method and path.
  authHeaders(method: string, path: string): Result<Record<string, string>> {
    const p = this.paired();
    if (!p.ok) return p;
    const token = mintRequestToken(p.value.key, this.phoneUuid, method, path, this.nextSeq(), { ts: this.clock() });
    return ok({ "x-hl-auth": token, "x-device-uuid": this.phoneUuid });
  }

  async pair(qr: PairingQrPayload | string, options: PairOptions): Promise<Result<PairOutcome>> {
    const offer = typeof qr === "string" ? parseQrPayload(qr) : ok(qr);
    if (!offer.ok) return offer;
    const { pc_ip, port, pc_uuid } = offer.value;
    if (!isValidDeviceId(this.phoneUuid)) return err(`The phone's device id ${this.phoneUuid} is not 1 to 64 of A-Z, a-z, 0-9 and "-".`);

    let session = options.session;
    if (session === undefined) {
      if (options.backend === undefined || !options.email || !options.password) {
        return err("Pairing needs a signed-in account: give the backend and an email and password.");
      }
      const signed = await signIn(options.backend, options.email, options.password);
      if (!signed.ok) return signed;
      session = signed.value;
    }

    let pcPublicKey = options.pcPublicKey;
    if (pcPublicKey === undefined) {
      if (options.backend === undefined) return err("Without a backend the PC's public key must be given.");
      const fetched = await fetchDevicePublicKey(options.backend, session.access_token, pc_uuid, session.email);
      if (!fetched.ok) return fetched;
      pcPublicKey = fetched.value;
    }
    pcPublicKey = pcPublicKey.trim();

    const key = this.sessionKeyWith(pcPublicKey, pc_uuid);
    if (!key.ok) return err(`The PC's public key is unusable: ${key.error}.`);

    const warnings: string[] = [];
    if (options.backend !== undefined && (options.publishPhoneRow ?? true)) {
      const row = await upsertPhoneRow(options.backend, session.access_token, {
        user_id: session.user_id,
        device_uuid: this.phoneUuid,
        device_name: this.identity.device_name,
        public_key: this.publicKey,
      });
      if (!row.ok) warnings.push(row.error);
    }

    const sealed = this.sealJson(key.value, sealedTokenJson(session.access_token));
    // The QR code's pairing code goes with the request, as the phone app
    // sends the code it scanned: the PC takes it once, within its lifetime.
    // An offer without one (a PC found otherwise) sends none.
    const code = offer.value.token === "" ? {} : { token: offer.value.token };
    const body = JSON.stringify({
      pc_uuid,
      phone_uuid: this.phoneUuid,
      phone_public_key: this.publicKey,
      session_token_enc: sealed,
      user_id: session.user_id,
      user_email: session.email,
      device_name: this.identity.device_name,
      ...code,
    });
    const reply = await this.request("POST", pc_ip, port, "/pair", { "content-type": "application/json" }, body);
    if (!reply.ok) return reply;
    const r = jsonBody(reply.value) as Record<string, unknown> | null;
    if (r === null || typeof r !== "object") return err(`The desktop answered POST /pair with ${reply.value.status} and no JSON.`);
    const success = r.success === true && reply.value.status === 200;
    const message = typeof r.message === "string" ? r.message : "";
    let pairing: Pairing | null = null;
    if (success) {
      pairing = {
        pc_ip,
        port: typeof r.port === "number" && Number.isInteger(r.port) ? r.port : port,
        pc_uuid,
        pc_device_name: typeof r.device_name === "string" ? r.device_name : offer.value.pc_device_name,
        pc_public_key: pcPublicKey,
        user_id: session.user_id,
        user_email: session.email,
        paired_at: Math.floor(this.clock() / 1000),
      };
      this.pairing = pairing;
    }
    return ok({ status: reply.value.status, success, message, pairing, warnings });
  }

  async health(options: HealthOptions = {}): Promise<Result<HealthOutcome>> {
    const p = this.paired();
    if (!p.ok) return p;
    const { pairing, key } = p.value;
    const headers: Record<string, string> = { "x-device-uuid": this.phoneUuid };
    if (!options.anonymous) {
      headers["x-hl-auth"] = mintRequestToken(key, this.phoneUuid, "GET", "/health", this.nextSeq(), { ts: this.clock() });
    }
    if (options.beat !== undefined) headers["x-hl-beat"] = String(options.beat);
    if (options.bye) headers["x-hl-bye"] = "1";
    const reply = await this.request("GET", pairing.pc_ip, pairing.port, "/health", headers);
    if (!reply.ok) return reply;
    const body = jsonBody(reply.value);
    if (body === null || typeof body !== "object" || Array.isArray(body)) {
      return err(anotherProgram(pairing.pc_ip, pairing.port, reply.value, ""));
    }
    const o = body as Record<string, unknown>;
    let sealed: Record<string, unknown> | null = null;
    if (o.sealed !== undefined) {
      const opened = this.openJson(key, envelopeFromValue(o.sealed), "sealed status");
      if (!opened.ok) return opened;
      sealed = opened.value as Record<string, unknown>;
    }
    return ok({ status: reply.value.status, body: o, sealed });
  }

  async command(word: string, token?: string): Promise<Result<CommandOutcome>> {
    const p = this.paired();
    if (!p.ok) return p;
    const { pairing, key } = p.value;
    const envelope = this.sealJson(key, cmdBodyJson({ cmd: word, token: token ?? null }));
    // The path segment is required but unused: the word travels sealed.
    const segment = encodeURIComponent(word) || "cmd";
    const reply = await this.request("POST", pairing.pc_ip, pairing.port, `/command/${segment}`, this.e2eHeaders(true), JSON.stringify(envelope));
    if (!reply.ok) return reply;
    return ok(resultOf(reply.value));
  }

  // A command for the PC's helper, sealed under the session key (which the
  // desktop hands the helper as its queue key); the envelope's JSON text.
  sealQueuedCommand(word: string): Result<string> {
    const p = this.paired();
    if (!p.ok) return p;
    const { pairing, key } = p.value;
    return ok(envelopeToJson(this.sealJson(key, queuedCommandJson({ t: "helper-cmd", cmd: word, pc: pairing.pc_uuid }))));
  }

  async clipPush(item: ClipItem): Promise<Result<CommandOutcome>> {
    const p = this.paired();
    if (!p.ok) return p;
    const { pairing, key } = p.value;
    const payload: ClipboardPayload = { type: "clipboard_update", content_type: "text", timestamp: this.clock(), source: "phone" };
    if (item.kind === "text") payload.text = item.text;
    else if (item.kind === "html") {
      payload.html = item.html;
      if (item.text !== undefined) payload.text = item.text;
    } else {
      payload.content_type = "image";
      payload.image_base64 = b64encode(item.image);
    }
    const envelope = this.sealJson(key, clipboardPayloadJson(payload));
    const reply = await this.request("POST", pairing.pc_ip, pairing.port, "/clipboard", this.e2eHeaders(true), JSON.stringify(envelope));
    if (!reply.ok) return reply;
    return ok(resultOf(reply.value));
  }

  async clipPull(since?: number): Promise<Result<ClipPullOutcome>> {
    const p = this.paired();
    if (!p.ok) return p;
    const { pairing, key } = p.value;
    const headers = this.e2eHeaders(false);
    if (since !== undefined) headers["x-clip-since"] = String(since);
    const reply = await this.request("GET", pairing.pc_ip, pairing.port, "/clipboard", headers);
    if (!reply.ok) return reply;
    const status = reply.value.status;
    if (status === 204) return ok({ status, payload: null, error: null });
    if (status !== 200) return ok({ status, payload: null, error: resultOf(reply.value).error });
    const opened = this.openJson(key, envelopeFromJson(reply.value.body.toString("utf8")), "clipboard item");
    if (!opened.ok) return opened;
    const payload = clipboardPayloadFromJson(JSON.stringify(opened.value));
    if (!payload.ok) return payload;
    return ok({ status, payload: payload.value, error: null });
  }

  // POST /transfer/init: the reply's "tcp_port" and "resume" ranges.
  async transferInit(init: TransferInit): Promise<Result<TransferReply & { tcpPort: number; resume: ByteRange[] }>> {
    const r = await this.lanJson("POST", "/transfer/init", JSON.stringify(init));
    if (!r.ok) return r;
    const port = r.value.body.tcp_port;
    const resume: ByteRange[] = [];
    if (Array.isArray(r.value.body.resume)) {
      for (const range of r.value.body.resume as Record<string, unknown>[]) {
        if (typeof range?.start !== "number" || typeof range?.end !== "number") return err("The desktop's resume ranges are malformed.");
        resume.push({ start: range.start, end: range.end });
      }
    }
    return ok({ ...r.value, tcpPort: typeof port === "number" ? port : 0, resume });
  }

  // POST /transfer/{id}/complete.
  transferComplete(transferId: string): Promise<Result<TransferReply>> {
    return this.lanJson("POST", `/transfer/${transferId}/complete`);
  }

  // DELETE /transfer/{id}.
  transferAbort(transferId: string): Promise<Result<TransferReply>> {
    return this.lanJson("DELETE", `/transfer/${transferId}`);
  }

  // GET /download_info: the PC's outgoing queue and its data port.
  async downloadInfo(): Promise<Result<TransferReply & { tcpPort: number; downloads: QueuedDownload[] }>> {
    const r = await this.lanJson("GET", "/download_info");
    if (!r.ok) return r;
    const rows = Array.isArray(r.value.body.downloads) ? (r.value.body.downloads as QueuedDownload[]) : [];
    const port = r.value.body.tcp_port;
    return ok({ ...r.value, tcpPort: typeof port === "number" ? port : 0, downloads: rows });
  }

  // POST /download_done: the phone holds the whole file.
  downloadDone(transferId: string): Promise<Result<TransferReply>> {
    return this.lanJson("POST", "/download_done", JSON.stringify({ transfer_id: transferId }));
  }

  // The host of the PC and the session key, for the data port.
  dataPortPeer(): Result<{ host: string; key: Buffer; localAddress?: string }> {
    const p = this.paired();
    if (!p.ok) return p;
    return ok({ host: p.value.pairing.pc_ip, key: p.value.key, localAddress: this.localAddress });
  }

  private async lanJson(method: string, path: string, body?: string): Promise<Result<TransferReply>> {
    const p = this.paired();
    if (!p.ok) return p;
    const headers = this.authHeaders(method, path);
    if (!headers.ok) return headers;
    if (body !== undefined) headers.value["content-type"] = "application/json";
    const reply = await this.request(method, p.value.pairing.pc_ip, p.value.pairing.port, path, headers.value, body);
    if (!reply.ok) return reply;
    const json = jsonBody(reply.value);
    const o = json !== null && typeof json === "object" && !Array.isArray(json) ? (json as Record<string, unknown>) : {};
    const success = reply.value.status === 200 && o.success === true;
    let error: string | null = typeof o.error === "string" ? o.error : null;
    if (error === null && !success) error = reply.value.status === 200 ? "no reason given" : `HTTP ${reply.value.status}`;
    return ok({ status: reply.value.status, success, error, body: o });
  }

  private paired(): Result<{ pairing: Pairing; key: Buffer }> {
    if (this.pairing === null) return err("This phone is not paired; run pair first.");
    const key = this.sessionKey();
    if (!key.ok) return err(`The saved pairing's PC key is unusable: ${key.error}.`);
    return ok({ pairing: this.pairing, key: key.value });
  }

  private e2eHeaders(withBody: boolean): Record<string, string> {
    const h: Record<string, string> = { "x-device-uuid": this.phoneUuid };
    if (withBody) h["content-type"] = "application/json";
    return h;
  }

  private openJson(key: Buffer, envelope: Result<Envelope>, what: string): Result<unknown> {
    if (!envelope.ok) return err(`The desktop's ${what} is not an envelope: ${envelope.error}.`);
    const plain = open(key, envelope.value);
    if (!plain.ok) return err(`The desktop's ${what} did not open: ${plain.error}.`);
    // The desktop seals each reply as it answers; an old one is a replay.
    const skew = this.clock() - envelope.value.ts;
    if (Math.abs(skew) > FRESHNESS_MS) return err(`The desktop's ${what} is stale (${skew}ms off).`);
    try {
      return ok(JSON.parse(plain.value.toString("utf8")));
    } catch {
      return err(`The desktop's ${what} opened but is not JSON.`);
    }
  }

  private request(method: string, host: string, port: number, path: string, headers: Record<string, string>, body?: string) {
    return this.requestAt(method, host, port, path, headers, body);
  }

  // A request to the paired PC that finds no desktop program at the
  // pairing's address (nothing listens; another program answers the
  // heartbeat; or the connection broke and the port's heartbeat is not the
  // desktop's, as when the program came back on other ports and this one is
  // now its data port) looks for the PC once, and asks again where it is.
  private async requestAt(method: string, host: string, port: number, path: string, headers: Record<string, string>, body?: string): Promise<Result<HttpReply>> {
    const reply = await send({ method, url: `http://${hostPart(host)}:${port}${path}`, headers, body, timeoutMs: this.timeoutMs, peer: "desktop", localAddress: this.localAddress });
    const pairing = this.pairing;
    const atPairing = pairing !== null && pairing.pc_ip === host && pairing.port === port;
    if (!atPairing || this.relocate === undefined || this.relocated) return reply;
    let other: HttpReply | null = null;  // another program's answer at the port
    if (reply.ok) {
      if (path !== "/health" || isJsonObject(reply.value)) return reply;
      other = reply.value;
    } else if (reply.unreachable !== "desktop") {
      const probe = await this.healthAt(host, port);
      if (probe === "desktop") return reply;
      if (probe !== null) other = probe;
    }
    this.relocated = true;
    const { found, looked } = await this.relocate();
    let missed = looked;
    if (found !== null && !(found.ip === host && found.port === port)) {
      if (await this.provenAt(found.ip, found.port)) {
        this.pairing = { ...pairing, pc_ip: found.ip, port: found.port };
        this.onMoved?.({ ip: host, port }, found);
        return this.requestAt(method, found.ip, found.port, path, headers, body);
      }
      missed = `${looked ? `${looked}; ` : ""}${found.ip}:${found.port} (found through ${found.how}) did not prove to be this PC`;
    }
    if (other !== null) return err(anotherProgram(host, port, other, missed));
    if (reply.ok || reply.unreachable !== "desktop") return reply;
    return missed ? { ...reply, error: `${reply.error.replace(/\.$/, "")}, and ${missed}.` } : reply;
  }

  // What answers the heartbeat at a port: the desktop program, another
  // program (its answer), or nothing (null). Asked without a token, which the
  // desktop answers in any state; briefly, as it only names what is there.
  private async healthAt(ip: string, port: number): Promise<"desktop" | HttpReply | null> {
    const timeoutMs = Math.min(this.timeoutMs ?? DEFAULT_TIMEOUT_MS, 3_000);
    const reply = await send({ method: "GET", url: `http://${hostPart(ip)}:${port}/health`, headers: { "x-device-uuid": this.phoneUuid }, timeoutMs, peer: "desktop", localAddress: this.localAddress });
    if (!reply.ok) return null;
    const answer = jsonBody(reply.value) as Record<string, unknown> | null;
    const desktop = answer !== null && typeof answer === "object" && !Array.isArray(answer) && answer.service === DESKTOP_SERVICE;
    return desktop ? "desktop" : reply.value;
  }

  // An address found by `relocate` (an mDNS record anyone on the network may
  // repeat, a presence row that may be stale) gets nothing the PC would take,
  // and no place in the pairing, until it proves to be this PC: a health
  // answer sealed under the pairing's key, fresh. The probe's token is good
  // for GET /health alone.
  private async provenAt(ip: string, port: number): Promise<boolean> {
    const key = this.sessionKey();
    if (!key.ok) return false;
    const headers = {
      "x-device-uuid": this.phoneUuid,
      "x-hl-auth": mintRequestToken(key.value, this.phoneUuid, "GET", "/health", this.nextSeq(), { ts: this.clock() }),
    };
    const h = ip.includes(":") && !ip.startsWith("[") ? `[${ip}]` : ip;
    const reply = await send({ method: "GET", url: `http://${h}:${port}/health`, headers, timeoutMs: this.timeoutMs, peer: "desktop", localAddress: this.localAddress });
    if (!reply.ok || reply.value.status !== 200) return false;
    const answer = jsonBody(reply.value) as Record<string, unknown> | null;
    if (answer === null || typeof answer !== "object" || Array.isArray(answer) || answer.sealed === undefined) return false;
    return this.openJson(key.value, envelopeFromValue(answer.sealed), "sealed status").ok;
  }
}

// The name the desktop program gives itself in every heartbeat answer.
const DESKTOP_SERVICE = "Harborlume Desktop";

function hostPart(host: string): string {
  return host.includes(":") && !host.startsWith("[") ? `[${host}]` : host;
}

// The port answers, but not as the desktop program: said as such, with the two
// ways to reach the PC (the account, through which its presence row names the
// port it moved to, or the port itself).
function anotherProgram(host: string, port: number, reply: HttpReply, looked: string): string {
  const type = reply.headers["content-type"];
  const answer = `GET /health answered ${reply.status}${type ? ` (${String(type).split(";")[0]})` : ""}`;
  return `Another program, not the desktop program, answers at ${host}:${port} (${answer})${looked ? `, and ${looked}` : ""}. ` +
    "Find the PC with the account (--email and --password), or give the port the desktop program listens on (--port <port>; its start line names it).";
}

function isJsonObject(reply: HttpReply): boolean {
  const body = jsonBody(reply);
  return body !== null && typeof body === "object" && !Array.isArray(body);
}

// {"error", "success"} replies; a refusal without a JSON body (404, 405) gets
// its status as the reason.
function resultOf(reply: HttpReply): CommandOutcome {
  const body = jsonBody(reply) as Record<string, unknown> | null;
  const success = reply.status === 200 && body !== null && typeof body === "object" && body.success === true;
  let error: string | null = null;
  if (body !== null && typeof body === "object" && typeof body.error === "string") error = body.error;
  else if (!success && reply.status !== 200) error = `HTTP ${reply.status}`;
  const outcome: CommandOutcome = { status: reply.status, success, error };
  if (body !== null && typeof body === "object" && typeof body.ran_by === "string") outcome.ran_by = body.ran_by;
  return outcome;
}
