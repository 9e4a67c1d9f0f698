// Small stand-ins for the desktop's LAN API and the backend, on 127.0.0.1 with
// a port of the system's choosing, so that the phone's side can be tested on
// its own. They follow the desktop's rules as far as the phone can observe
// them (statuses, reply bodies, freshness and replay checks) and record what
// they received.

import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { createServer as createTcpServer, type AddressInfo, type Server as TcpServer, type Socket } from "node:net";
import { randomUUID } from "node:crypto";
import { b64encode } from "../lib/base64.js";
import { PAIRING_CODE_REFUSED } from "../lib/client.js";
import { chunkAad, FrameParser, HEADER_SIZE, sealFrame } from "../lib/data_port.js";
import { envelopeFromJson, envelopeFromValue, envelopeToJson, gcmOpen, open, seal } from "../lib/envelope.js";
import { parseLanToken } from "../lib/lan_token.js";
import { pairId, deriveSessionKey } from "../lib/session_key.js";
import { generatePrivateKey, x25519PublicKey } from "../lib/x25519.js";

export interface Running {
  server: Server;
  url: string;
  port: number;
  close: () => Promise<void>;
}

async function listen(handler: (req: IncomingMessage, body: Buffer, res: ServerResponse) => void): Promise<Running> {
  const server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => handler(req, Buffer.concat(chunks), res));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = (server.address() as AddressInfo).port;
  return {
    server,
    port,
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}

function reply(res: ServerResponse, status: number, body?: unknown): void {
  if (body === undefined) {
    res.writeHead(status).end();
    return;
  }
  const text = typeof body === "string" ? body : JSON.stringify(body);
  res.writeHead(status, { "content-type": "application/json" }).end(text);
}

export interface Account {
  email: string;
  password: string;
  user_id: string;
  jwt: string;
}

export class FakeBackend {
  readonly apikey = "test-publishable-key";
  readonly accounts: Account[] = [];
  readonly devices = new Map<string, Record<string, unknown>>();
  // Commands left for a PC's helper: {pc_uuid, envelope (JSON text)}.
  readonly queued: { pc_uuid: string; envelope: string }[] = [];
  readonly history: Record<string, unknown>[] = [];
  signIns = 0;
  running!: Running;

  async start(): Promise<this> {
    this.running = await listen((req, body, res) => this.handle(req, body, res));
    return this;
  }

  userForJwt(jwt: string): Account | undefined {
    return this.accounts.find((a) => a.jwt === jwt);
  }

  private handle(req: IncomingMessage, body: Buffer, res: ServerResponse): void {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    if (req.headers.apikey !== this.apikey) return reply(res, 401, { message: "Invalid API key" });
    if (req.method === "POST" && url.pathname === "/auth/v1/token" && url.searchParams.get("grant_type") === "password") {
      this.signIns++;
      const { email, password } = JSON.parse(body.toString("utf8")) as { email: string; password: string };
      const account = this.accounts.find((a) => a.email === email && a.password === password);
      if (!account) return reply(res, 400, { error: "invalid_grant", error_description: "Invalid login credentials" });
      return reply(res, 200, { access_token: account.jwt, refresh_token: "r", user: { id: account.user_id, email } });
    }
    const bearer = (req.headers.authorization ?? "").replace(/^Bearer /, "");
    const caller = this.userForJwt(bearer);
    if (!caller) return reply(res, 401, { message: "JWT expired" });
    if (url.pathname === "/rest/v1/devices" && req.method === "GET") {
      const id = (url.searchParams.get("device_uuid") ?? "").replace(/^eq\./, "");
      const row = this.devices.get(id);
      // A row with an owner is that account's alone, as row-level security keeps it.
      const visible = row !== undefined && (row.user_id === undefined || row.user_id === caller.user_id);
      // The columns the query selects (the public key by default).
      const columns = (url.searchParams.get("select") ?? "public_key").split(",");
      return reply(res, 200, visible ? [Object.fromEntries(columns.map((c) => [c, row[c] ?? null]))] : []);
    }
    if (url.pathname === "/rest/v1/devices" && req.method === "POST") {
      const row = JSON.parse(body.toString("utf8")) as Record<string, unknown>;
      this.devices.set(String(row.device_uuid), { ...this.devices.get(String(row.device_uuid)), ...row });
      return reply(res, 201);
    }
    if (url.pathname === "/rest/v1/transfer_history" && req.method === "POST") {
      this.history.push(JSON.parse(body.toString("utf8")) as Record<string, unknown>);
      return reply(res, 201);
    }
    if (url.pathname === "/functions/v1/queue-helper-command" && req.method === "POST") {
      const { pc_uuid, envelope } = JSON.parse(body.toString("utf8")) as { pc_uuid: string; envelope: string };
      this.queued.push({ pc_uuid, envelope });
      return reply(res, 200, { success: true, queued: this.queued.length });
    }
    return reply(res, 404, { message: "not found" });
  }
}

export interface Received {
  commands: { cmd: string; token: string | null }[];
  beats: (string | undefined)[];
  byes: number;
  clipboard: Record<string, unknown>[];
  tokens: string[];
}

export interface FakeUpload {
  total: number;
  data: Buffer;
  ranges: { start: number; end: number }[];
  filename: string;
  relativePath: string | null;
}

export interface FakeQueued {
  transfer_id: string;
  filename: string;
  content: Buffer;
  rel_path: string | null;
  folder_name: string | null;
  paused: boolean;
}

function addRange(ranges: { start: number; end: number }[], start: number, end: number): void {
  if (start >= end) return;
  ranges.push({ start, end });
  ranges.sort((a, b) => a.start - b.start || a.end - b.end);
  const merged: { start: number; end: number }[] = [];
  for (const r of ranges) {
    const last = merged[merged.length - 1];
    if (last && last.end >= r.start) last.end = Math.max(last.end, r.end);
    else merged.push({ ...r });
  }
  ranges.splice(0, ranges.length, ...merged);
}

export class FakeDesktop {
  readonly pcUuid = "5d2a7c1e-8b3f-4e6a-9d0c-1f2e3a4b5c6d";
  readonly deviceName = "TEST-PC";
  readonly privateKey = generatePrivateKey();
  readonly received: Received = { commands: [], beats: [], byes: 0, clipboard: [], tokens: [] };
  // The desktop's own clipboard item, served by GET /clipboard.
  item: Record<string, unknown> = { content_type: null, source: "desktop", timestamp: 0 };
  phoneUuid: string | null = null;
  sessionKey: Buffer | null = null;
  // The account the desktop is signed in to; null refuses every pairing.
  signedInUser: string | null = null;
  private seq = 1;
  private readonly seen = new Set<string>();
  // The pairing codes of the QR codes shown: a pairing that names one takes
  // it once, within 60 s of its issue.
  private readonly codes = new Map<string, { issuedAt: number; used: boolean }>();
  running!: Running;
  // File transfer: the uploads announced, what completed, the outgoing
  // queue, and the TCP data port beside the HTTP server.
  readonly uploads = new Map<string, FakeUpload>();
  readonly completed: { transfer_id: string; relative_path: string; data: Buffer }[] = [];
  readonly queue = new Map<string, FakeQueued>();
  readonly done: string[] = [];
  // Break off the upload connection that carries the n-th frame from now,
  // without the acknowledgement and without keeping its bytes.
  breakUploadAfterFrames: number | null = null;
  // While set, every upload connection after that one breaks off too, at
  // its first frame (the phone's try of the range again included).
  breakAgain = false;
  // The address the phone's data-port connections come from, as the desktop
  // sees it: "moved" refuses them (closed before the header is read) until
  // an authenticated health request proves the address; "refused" always.
  phoneAddress: "proven" | "moved" | "refused" = "proven";
  // Data-port connections refused for the address.
  refusedRanges = 0;
  // The source address of every LAN request and data-port connection, in order.
  sources: { what: "lan" | "data"; address: string }[] = [];
  dataPort = 0;
  private dataServer: TcpServer | null = null;
  private readonly dataSockets = new Set<Socket>();

  constructor(private readonly backend: FakeBackend) {}

  get publicKey(): string {
    return b64encode(x25519PublicKey(this.privateKey));
  }

  // A new pairing code per QR code shown, as the desktop issues them.
  qr(): string {
    const token = randomUUID();
    this.codes.set(token, { issuedAt: Date.now(), used: false });
    return JSON.stringify({
      pc_ip: "127.0.0.1",
      port: this.running.port,
      pc_uuid: this.pcUuid,
      pc_device_name: this.deviceName,
      token,
      session_token: "ab".repeat(32),
      expires_at: Math.floor(Date.now() / 1000) + 60,
    });
  }

  // Every code shown so far as if it had been issued a minute ago.
  ageCodes(): void {
    for (const code of this.codes.values()) code.issuedAt -= 60_000;
  }

  async start(): Promise<this> {
    this.running = await listen((req, body, res) => {
      this.sources.push({ what: "lan", address: req.socket.remoteAddress ?? "" });
      this.handle(req, body, res);
    });
    this.dataServer = createTcpServer((socket) => this.dataConnection(socket));
    await new Promise<void>((resolve) => this.dataServer!.listen(0, "127.0.0.1", resolve));
    this.dataPort = (this.dataServer.address() as AddressInfo).port;
    const httpClose = this.running.close;
    this.running.close = async () => {
      for (const s of this.dataSockets) s.destroy();
      await new Promise<void>((resolve) => this.dataServer!.close(() => resolve()));
      await httpClose();
    };
    return this;
  }

  private fresh(ts: number, seq: number): boolean {
    if (Math.abs(Date.now() - ts) > 60_000) return false;
    const key = `${ts}.${seq}`;
    if (this.seen.has(key)) return false;
    this.seen.add(key);
    return true;
  }

  private handle(req: IncomingMessage, body: Buffer, res: ServerResponse): void {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const path = url.pathname;
    const device = req.headers["x-device-uuid"];
    const e2eOk = typeof device === "string" && device === this.phoneUuid && this.sessionKey !== null;
    if (req.method === "POST" && path === "/pair") return this.pair(body, res);
    if (req.method === "GET" && path === "/health") return this.health(req, res);
    if (path.startsWith("/transfer") || path === "/download_info" || path === "/download_done") {
      return this.transferRoute(req, path, body, res);
    }
    if (req.method === "POST" && /^\/command\/[^/]+\/?$/.test(path)) {
      if (!e2eOk) return reply(res, 404);
      const env = envelopeFromJson(body.toString("utf8"));
      if (!env.ok) return reply(res, 400, "bad envelope");
      const plain = open(this.sessionKey!, env.value);
      if (!plain.ok) return reply(res, 401, { error: "unauthorized", success: false });
      const cmd = JSON.parse(plain.value.toString("utf8")) as { cmd: string; token: string | null };
      if (Math.abs(Date.now() - env.value.ts) > 60_000) return reply(res, 401, { error: "stale", success: false });
      if (!this.fresh(env.value.ts, env.value.seq)) return reply(res, 401, { error: "replay", success: false });
      this.received.commands.push(cmd);
      // A known word whose action fails, as a refused shutdown would.
      if (cmd.cmd === "hibernate") return reply(res, 200, { error: "Hibernation is switched off.", success: false });
      // A power word says which side ran it, as the PC's reply does.
      if (cmd.cmd === "sleep") return reply(res, 200, { error: null, ran_by: "helper", success: true });
      const known = ["lock", "media_next", "volume_up", "session_handoff"].includes(cmd.cmd);
      return reply(res, 200, known ? { error: null, success: true } : { error: "Unknown command", success: false });
    }
    if (req.method === "POST" && path === "/clipboard") {
      if (!e2eOk) return reply(res, 405);
      const env = envelopeFromJson(body.toString("utf8"));
      if (!env.ok) return reply(res, 400, "bad envelope");
      const plain = open(this.sessionKey!, env.value);
      if (!plain.ok) return reply(res, 401, { error: "unauthorized", success: false });
      if (!this.fresh(env.value.ts, env.value.seq)) return reply(res, 401, { error: "stale", success: false });
      const item = JSON.parse(plain.value.toString("utf8")) as Record<string, unknown>;
      this.received.clipboard.push(item);
      this.item = { ...item, source: "phone" };
      return reply(res, 200, { success: true });
    }
    if (req.method === "GET" && path === "/clipboard") {
      if (!e2eOk) return reply(res, 405);
      const since = req.headers["x-clip-since"];
      const last = this.item.content_type === null ? 0 : Number(this.item.timestamp);
      if (typeof since === "string" && last <= Number(since)) return reply(res, 204);
      const sealed = seal(this.sessionKey!, Buffer.from(JSON.stringify(this.item), "utf8"), this.seq++);
      return reply(res, 200, envelopeToJson(sealed));
    }
    return reply(res, 404);
  }

  private pair(body: Buffer, res: ServerResponse): void {
    const b = JSON.parse(body.toString("utf8")) as Record<string, unknown>;
    const s = (k: string) => (typeof b[k] === "string" ? (b[k] as string) : "");
    if (s("phone_uuid") === "") return reply(res, 400, { message: "Missing phone UUID", success: false });
    if (s("pc_uuid") !== this.pcUuid) return reply(res, 400, { message: "PC UUID mismatch", success: false });
    if (s("phone_public_key") === "" || !("session_token_enc" in b)) return reply(res, 400, { message: "Insecure pairing payload", success: false });
    const env = envelopeFromValue(b.session_token_enc);
    if (!env.ok) return reply(res, 400, { message: "Bad sealed token", success: false });
    const key = deriveSessionKey(this.privateKey, s("phone_public_key"), pairId(s("phone_uuid"), this.pcUuid));
    if (!key.ok) return reply(res, 400, { message: "Key exchange failed", success: false });
    const plain = open(key.value, env.value);
    if (!plain.ok) return reply(res, 401, { message: "Unauthorized", success: false });
    const { jwt } = JSON.parse(plain.value.toString("utf8")) as { jwt: string };
    // A code that is text is checked before the account, and taken only by a
    // pairing that is accepted.
    const code = typeof b.token === "string" ? this.codes.get(b.token) : undefined;
    if (typeof b.token === "string" && (!code || code.used || Date.now() - code.issuedAt >= 60_000)) {
      return reply(res, 403, { message: PAIRING_CODE_REFUSED, success: false });
    }
    const account = this.backend.userForJwt(jwt);
    if (!account || account.user_id !== s("user_id") || this.signedInUser !== account.user_id) {
      return reply(res, 403, { message: "This phone isn't signed in to the same account as this PC", success: false });
    }
    if (code) code.used = true;
    this.phoneUuid = s("phone_uuid");
    this.sessionKey = key.value;
    return reply(res, 200, { device_name: this.deviceName, message: "Paired successfully", port: this.running.port, success: true });
  }

  // The LAN token check in front of the transfer routes: minted for this
  // method and path by the paired phone, fresh and not seen before.
  private lanAuthOk(req: IncomingMessage, path: string): boolean {
    const token = req.headers["x-hl-auth"];
    const env = typeof token === "string" ? parseLanToken(token) : null;
    if (env === null || this.sessionKey === null || req.headers["x-device-uuid"] !== this.phoneUuid) return false;
    const plain = open(this.sessionKey, env);
    if (!plain.ok) return false;
    const claim = JSON.parse(plain.value.toString("utf8")) as Record<string, unknown>;
    if (claim.t !== "lan" || claim.m !== req.method || claim.p !== path || claim.u !== this.phoneUuid) return false;
    return this.fresh(env.ts, env.seq);
  }

  private transferRoute(req: IncomingMessage, path: string, body: Buffer, res: ServerResponse): void {
    // Refused by the LAN token check, the route answers as if it were not there.
    if (!this.lanAuthOk(req, path)) return reply(res, 404);
    const missing = (u: FakeUpload) => {
      const out: { start: number; end: number }[] = [];
      let cursor = 0;
      for (const r of u.ranges) {
        if (cursor < r.start) out.push({ start: cursor, end: Math.min(r.start, u.total) });
        cursor = Math.max(cursor, r.end);
      }
      if (cursor < u.total) out.push({ start: cursor, end: u.total });
      return out;
    };
    if (req.method === "POST" && path === "/transfer/init") {
      const b = JSON.parse(body.toString("utf8")) as Record<string, unknown>;
      const id = String(b.transfer_id);
      if (!/^[A-Za-z0-9_-]{1,64}$/.test(id)) return reply(res, 200, { error: "bad transfer id", success: false });
      const known = this.uploads.get(id);
      if (known) return reply(res, 200, { accepted: true, resume: missing(known), success: true, tcp_port: this.dataPort });
      const total = Number(b.total_size);
      this.uploads.set(id, { total, data: Buffer.alloc(total), ranges: [], filename: String(b.filename), relativePath: typeof b.relative_path === "string" ? b.relative_path : null });
      return reply(res, 200, { accepted: true, resume: [], success: true, tcp_port: this.dataPort });
    }
    const complete = /^\/transfer\/([^/]+)\/complete$/.exec(path);
    if (req.method === "POST" && complete) {
      const id = complete[1]!;
      const u = this.uploads.get(id);
      if (!u) return reply(res, 200, { error: "unknown transfer", success: false });
      const whole = u.total === 0 || (u.ranges.length === 1 && u.ranges[0]!.start === 0 && u.ranges[0]!.end === u.total);
      const received = u.ranges.reduce((n, r) => n + r.end - r.start, 0);
      if (!whole) return reply(res, 200, { error: "incomplete", received, success: false, total: u.total });
      const rel = u.relativePath ?? u.filename;
      this.uploads.delete(id);
      this.completed.push({ transfer_id: id, relative_path: rel, data: u.data });
      return reply(res, 200, { destination: `/received/${rel}`, filename: rel, success: true, total_bytes: u.total });
    }
    const abort = /^\/transfer\/([^/]+)$/.exec(path);
    if (req.method === "DELETE" && abort) {
      this.uploads.delete(abort[1]!);
      return reply(res, 200, { success: true });
    }
    if (req.method === "GET" && path === "/download_info") {
      const downloads = [...this.queue.values()].map((q) => ({
        filename: q.filename, folder_name: q.folder_name, history_id: null, mimetype: "application/octet-stream",
        paused: q.paused, rel_path: q.rel_path, served: 0, total_size: q.content.length, transfer_id: q.transfer_id,
      }));
      return reply(res, 200, { downloads, success: true, tcp_port: this.dataPort });
    }
    if (req.method === "POST" && path === "/download_done") {
      const b = JSON.parse(body.toString("utf8")) as Record<string, unknown>;
      const id = typeof b.transfer_id === "string" ? b.transfer_id : "";
      this.queue.delete(id);
      this.done.push(id);
      return reply(res, 200, { success: true });
    }
    return reply(res, 404);
  }

  private dataConnection(socket: Socket): void {
    this.sources.push({ what: "data", address: socket.remoteAddress ?? "" });
    this.dataSockets.add(socket);
    socket.on("close", () => this.dataSockets.delete(socket));
    socket.on("error", () => socket.destroy());
    if (this.phoneAddress !== "proven") {
      this.refusedRanges++;
      return void socket.destroy();
    }
    let head = Buffer.alloc(0);
    let upload: { id: string; u: FakeUpload; offset: number; length: number; received: number; frames: number } | null = null;
    const parser = new FrameParser();
    const finishUpload = () => {
      if (!upload) return;
      addRange(upload.u.ranges, upload.offset, upload.offset + upload.received);
      socket.end(Buffer.from([0x01]));
      upload = null;
    };
    socket.on("data", (data: Buffer) => {
      if (upload === null && head.length < HEADER_SIZE) {
        head = Buffer.concat([head, data]);
        if (head.length < HEADER_SIZE) return;
        data = head.subarray(HEADER_SIZE);
        const id = head.subarray(0, 36).toString("utf8").trim();
        const offset = Number(head.readBigUInt64LE(36));
        const length = Number(head.readBigUInt64LE(44));
        const queued = this.queue.get(id);
        if (queued) {
          if (queued.paused || this.sessionKey === null) return void socket.end();
          for (let at = offset; at < Math.min(offset + length, queued.content.length); at += 2 * 1024 * 1024) {
            const end = Math.min(at + 2 * 1024 * 1024, offset + length, queued.content.length);
            socket.write(sealFrame(this.sessionKey, queued.content.subarray(at, end), at));
          }
          return void socket.end();
        }
        const u = this.uploads.get(id);
        if (!u || this.sessionKey === null || offset + length > u.total) return void socket.destroy();
        upload = { id, u, offset, length, received: 0, frames: 0 };
        if (length === 0) return finishUpload();
      }
      if (upload === null) return;
      for (const frame of parser.push(data)) {
        const up: NonNullable<typeof upload> = upload;
        const at = up.offset + up.received;
        const plain = gcmOpen(this.sessionKey!, frame.nonce, chunkAad(at), frame.sealed);
        if (plain === null || up.received + plain.length > up.length) return finishUpload();
        plain.copy(up.u.data, at);
        up.received += plain.length;
        up.frames++;
        if (this.breakUploadAfterFrames !== null && --this.breakUploadAfterFrames <= 0) {
          this.breakUploadAfterFrames = this.breakAgain ? 1 : null;
          upload = null;
          return void socket.destroy();
        }
        if (up.received >= up.length) return finishUpload();
      }
      if (parser.badLength !== null) finishUpload();
    });
    socket.on("end", () => finishUpload());
  }

  private health(req: IncomingMessage, res: ServerResponse): void {
    const token = req.headers["x-hl-auth"];
    if (typeof token !== "string" || token === "") {
      return reply(res, 200, { auth: 3, service: "Harborlume Desktop", status: "ok", timestamp: Math.floor(Date.now() / 1000) });
    }
    this.received.tokens.push(token);
    const env = parseLanToken(token);
    const device = req.headers["x-device-uuid"];
    const refuse = () => reply(res, 403, { auth: 3, status: "unavailable" });
    if (env === null || this.sessionKey === null || device !== this.phoneUuid) return refuse();
    const plain = open(this.sessionKey, env);
    if (!plain.ok) return refuse();
    const claim = JSON.parse(plain.value.toString("utf8")) as Record<string, unknown>;
    if (claim.u !== device || claim.t !== "lan" || claim.m !== "GET" || claim.p !== "/health") return refuse();
    if (!this.fresh(env.ts, env.seq)) return refuse();
    if (req.headers["x-hl-bye"] === "1") {
      this.received.byes++;
      return reply(res, 200, { auth: 3, bye: true, status: "ok" });
    }
    this.received.beats.push(req.headers["x-hl-beat"] as string | undefined);
    if (this.phoneAddress === "moved") this.phoneAddress = "proven";
    const status = {
      auth: 3, authed: true, battery_level: 85.0, is_charging: true, mirror_port: 5002,
      service: "Harborlume Desktop", status: "ok", theme: "aurora", timestamp: Math.floor(Date.now() / 1000),
    };
    const sealed = seal(this.sessionKey, Buffer.from(JSON.stringify(status), "utf8"), this.seq++);
    return reply(res, 200, { auth: 3, sealed, service: "Harborlume Desktop", status: "ok" });
  }
}

// A backend with one account and a desktop signed in to it, its public key
// published as the desktop does.
export async function startPair(): Promise<{ backend: FakeBackend; desktop: FakeDesktop; account: Account; close: () => Promise<void> }> {
  const backend = await new FakeBackend().start();
  const account: Account = { email: "ada@example.test", password: "correct horse", user_id: "user-1", jwt: "jwt.of.ada" };
  backend.accounts.push(account, { email: "bob@example.test", password: "pw-bob", user_id: "user-2", jwt: "jwt.of.bob" });
  const desktop = await new FakeDesktop(backend).start();
  desktop.signedInUser = account.user_id;
  backend.devices.set(desktop.pcUuid, { device_uuid: desktop.pcUuid, device_type: "desktop", public_key: desktop.publicKey });
  return {
    backend,
    desktop,
    account,
    close: async () => {
      await desktop.running.close();
      await backend.running.close();
    },
  };
}
