// The HTTP front: routes /auth/v1, /rest/v1, /functions/v1 and the inspection
// route, checks the publishable key and the caller's token, and turns every
// failure into a reply in the shape of the service that was asked. No request
// can bring the server down: each one is answered inside its own catch.

import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { timingSafeEqual } from "node:crypto";
import type { AddressInfo } from "node:net";
import { AuthService, sha256Hex } from "./auth.js";
import { authFlowRoute } from "./auth_flows.js";
import { EmailLinks } from "./email_links.js";
import type { Settings } from "./config.js";
import { openDatabase, resetDatabase, type Db } from "./db.js";
import { HttpError, authError, bearerToken, header, isPlainObject, nowIso, parseJson, readBody, restError, sendEmpty, sendJson } from "./http_util.js";
import { parsePrefer, parseQuery } from "./query.js";
import { deleteRows, insertRows, selectRows, toJsonRow, updateRows, type Caller } from "./rest.js";
import { SECRET_ARGS, callProcedure } from "./rpc.js";
import { PUSH_STATES, PushStates, diagnosticReply, isPushState } from "./diagnostic.js";
import { TABLES } from "./schema.js";
import { openStorage, storageRoute } from "./storage.js";
import { Reauth } from "./reauth.js";
import { Realtime } from "./realtime.js";

const CORS: Record<string, string> = {
  "access-control-allow-origin": "*",
  "access-control-allow-methods": "GET, HEAD, POST, PATCH, PUT, DELETE, OPTIONS",
  "access-control-allow-headers":
    "authorization, apikey, content-type, prefer, accept, accept-profile, content-profile, range, range-unit, x-client-info, x-supabase-api-version, x-hl-device-secret",
  "access-control-expose-headers": "content-range, x-supabase-api-version",
  "access-control-max-age": "600",
};

const FUNCTIONS = new Set(["desktop-status-notification", "helper-poll", "queue-helper-command"]);
const MAX_QUEUED_ENVELOPE = 16 * 1024;
const MAX_QUEUED_PER_PC = 100;
const MAX_RECORDED_CALLS = 10_000;

export interface Backend {
  server: Server;
  db: Db;
  url: string;
  close(): Promise<void>;
}

function sameSecret(a: string, b: string): boolean {
  const x = Buffer.from(sha256Hex(a), "hex");
  const y = Buffer.from(sha256Hex(b), "hex");
  return timingSafeEqual(x, y);
}

function isLoopback(req: IncomingMessage): boolean {
  const a = req.socket.remoteAddress ?? "";
  return a === "127.0.0.1" || a === "::1" || a === "::ffff:127.0.0.1";
}

/** A request the backend took and does not answer (yet). */
interface HeldRequest {
  method: string;
  path: string;
  res: ServerResponse;
}

class App {
  readonly auth: AuthService;
  readonly realtime: Realtime;
  readonly pushStates = new PushStates();
  readonly links: EmailLinks;
  readonly reauth = new Reauth(process.env.HL_DEV_REQUIRE_REAUTH === "1");
  url = "";
  // A test's outage at the backend itself, whoever sends: requests under
  // these paths are taken and left unanswered, unprocessed, until the hold
  // ends, which drops their connections as a backend that answers again does.
  private holdPaths: string[] = [];
  private readonly held = new Set<HeldRequest>();

  constructor(
    readonly db: Db,
    readonly settings: Settings,
  ) {
    this.auth = new AuthService(db, settings, () => `${this.url}/auth/v1`);
    this.links = new EmailLinks(() => this.url, settings.mailbox, settings.redirectAllow ?? []);
    this.auth.mailer = (u, kind, redirectTo, pkce) => void this.links.send(u, kind, redirectTo, pkce);
    openStorage(db);
    this.realtime = new Realtime(db, this.auth, (key) => key !== null && sameSecret(key, settings.publishableKey));
  }

  private record(kind: "rpc" | "function", name: string, caller: string | null, auth: string, status: number, body: unknown): void {
    let kept = body;
    if (isPlainObject(body)) {
      kept = Object.fromEntries(Object.entries(body).map(([k, v]) => [k, SECRET_ARGS.has(k) ? "[redacted]" : v]));
    }
    this.db
      .prepare("INSERT INTO calls (kind, name, time, user_id, auth, status, body) VALUES (?, ?, ?, ?, ?, ?, ?)")
      .run(kind, name, nowIso(), caller, auth, status, JSON.stringify(kept ?? null));
    // A long-running stand-in keeps only the newest calls.
    this.db.prepare("DELETE FROM calls WHERE seq <= (SELECT max(seq) FROM calls) - ?").run(MAX_RECORDED_CALLS);
  }

  /** The publishable key, as a header or as the apikey query parameter. */
  private checkApiKey(req: IncomingMessage, url: URL): void {
    const key = header(req, "apikey") ?? url.searchParams.get("apikey") ?? undefined;
    if (key === undefined || key === "") {
      throw new HttpError(401, { message: "No API key found in request", hint: "No `apikey` request header or url param was found." });
    }
    if (!sameSecret(key, this.settings.publishableKey)) {
      throw new HttpError(401, { message: "Invalid API key", hint: "Double check your publishable API key." });
    }
  }

  /** The caller of a table or procedure request. */
  private restCaller(req: IncomingMessage): Caller {
    const token = bearerToken(req);
    if (token === undefined || token === this.settings.publishableKey) return { role: "anon", sub: "", email: "" };
    const r = this.auth.resolve(token);
    if (r.ok) {
      if (r.claims.role !== "authenticated") throw restError(401, "PGRST301", `The token's role "${r.claims.role}" is not accepted here.`);
      return { role: "authenticated", sub: r.user.id, email: r.user.email };
    }
    if (r.reason === "expired") throw restError(401, "PGRST303", "JWT expired");
    if (r.reason === "session") throw restError(401, "PGRST301", "The session of this token has ended (signed out).");
    if (r.reason === "user") throw restError(401, "PGRST301", "The account of this token no longer exists.");
    throw restError(401, "PGRST301", r.message);
  }

  async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const path = url.pathname;
    const method = req.method ?? "GET";
    const inspect = path.startsWith("/__inspect/");
    try {
      if (method === "OPTIONS" && !inspect) return sendEmpty(res, 204, CORS);
      if (inspect) return await this.inspect(req, res, method, path);
      if (this.holdPaths.some((p) => path.startsWith(p))) return this.hold(req, res, method, path);
      if (path.startsWith("/auth/v1/")) return await this.authRoute(req, res, url, method, path.slice("/auth/v1".length));
      if (path.startsWith("/rest/v1/rpc/")) return await this.rpcRoute(req, res, url, method, decodeURIComponent(path.slice("/rest/v1/rpc/".length)));
      if (path.startsWith("/rest/v1/")) return await this.tableRoute(req, res, url, method, decodeURIComponent(path.slice("/rest/v1/".length)));
      if (path.startsWith("/storage/v1/")) {
        if (!/^\/storage\/v1\/object\/public\//.test(path)) this.checkApiKey(req, url);
        return await storageRoute(this.db, req, res, method, decodeURIComponent(path.slice("/storage/v1".length)), () => this.restCaller(req).sub || null, CORS);
      }
      if (path.startsWith("/functions/v1/")) return await this.functionRoute(req, res, method, decodeURIComponent(path.slice("/functions/v1/".length)));
      throw new HttpError(404, { code: "PGRST125", details: null, hint: null, message: `Invalid path specified in request URL: ${path}` });
    } catch (e) {
      if (res.headersSent) {
        res.destroy();
        return;
      }
      if (e instanceof HttpError) return sendJson(res, e.status, e.body, inspect ? e.headers : { ...CORS, ...e.headers });
      if (e instanceof URIError) return sendJson(res, 400, { code: "PGRST100", details: null, hint: null, message: "The request path is not valid percent-encoded text." }, CORS);
      process.stderr.write(`devbackend: ${method} ${path} failed: ${e instanceof Error ? (e.stack ?? e.message) : String(e)}\n`);
      return sendJson(res, 500, { code: "HL500", details: null, hint: null, message: "The backend stand-in failed on this request; see its standard error." }, inspect ? {} : CORS);
    }
  }

  private async authRoute(req: IncomingMessage, res: ServerResponse, url: URL, method: string, sub: string): Promise<void> {
    try {
      // A mailed link is opened by a browser, which carries no key.
      if (!(sub === "/verify" && method === "GET")) this.checkApiKey(req, url);
    } catch (e) {
      if (e instanceof HttpError) throw authError(401, "no_api_key", String((e.body as { message: string }).message));
      throw e;
    }
    const bodyOf = async () => parseJson(await readBody(req), () => authError(400, "bad_json", "Could not parse request body as JSON."));
    // The account service's own health check, as the hosted one answers it (with the key).
    if (sub === "/health" && method === "GET") return sendJson(res, 200, { version: "devbackend", name: "GoTrue", description: "The backend stand-in's account service." }, CORS);
    if (sub === "/signup" && method === "POST") return sendJson(res, 200, await this.auth.signUp(await bodyOf(), url.searchParams.get("redirect_to")), CORS);
    if (await authFlowRoute({ auth: this.auth, links: this.links, cors: CORS }, req, res, url, method, sub, bodyOf)) return;
    if (sub === "/token" && method === "POST") {
      const grant = url.searchParams.get("grant_type");
      if (grant === "password") return sendJson(res, 200, await this.auth.passwordGrant(await bodyOf()), CORS);
      if (grant === "refresh_token") return sendJson(res, 200, this.auth.refreshGrant(await bodyOf()), CORS);
      throw authError(400, "validation_failed", `unsupported_grant_type: "${grant ?? ""}" (use password or refresh_token)`);
    }
    if (sub === "/user" && method === "GET") return sendJson(res, 200, this.auth.getUser(bearerToken(req)), CORS);
    if (sub === "/user" && method === "PUT") {
      const b = await bodyOf();
      const who = this.auth.resolve(bearerToken(req) ?? "");
      if (who.ok) this.reauth.check(who.user.id, this.auth.hasPassword(who.user.id), b);
      return sendJson(res, 200, await this.auth.updateUser(bearerToken(req), b), CORS);
    }
    if (sub === "/reauthenticate" && method === "GET") {
      const u = JSON.parse(JSON.stringify(this.auth.getUser(bearerToken(req)))) as { id: string; email: string };
      this.reauth.send(u.id, u.email);
      return sendJson(res, 200, {}, CORS);
    }
    if (sub === "/logout" && method === "POST") {
      this.auth.logout(bearerToken(req), url.searchParams.get("scope"));
      return sendEmpty(res, 204, CORS);
    }
    throw authError(404, "not_found", `This backend has no account endpoint ${method} /auth/v1${sub}.`);
  }

  private async tableRoute(req: IncomingMessage, res: ServerResponse, url: URL, method: string, table: string): Promise<void> {
    this.checkApiKey(req, url);
    const caller = this.restCaller(req);
    if (!Object.hasOwn(TABLES, table)) throw restError(404, "PGRST205", `Could not find the table 'public.${table}' in the schema cache`);
    const query = parseQuery(url.search);
    const prefer = parsePrefer(header(req, "prefer"));
    const single = (header(req, "accept") ?? "").includes("application/vnd.pgrst.object+json");
    const reply = (status: number, rows: Record<string, unknown>[], extra: Record<string, string> = {}) => {
      if (single) {
        if (rows.length !== 1) {
          throw restError(406, "PGRST116", "JSON object requested, multiple (or no) rows returned", `The result contains ${rows.length} rows`);
        }
        return sendJson(res, status, rows[0], { ...CORS, ...extra });
      }
      return sendJson(res, status, rows, { ...CORS, ...extra });
    };
    const body = async () => parseJson(await readBody(req), (why) => restError(400, "PGRST102", `Empty or invalid json: ${why}`));
    switch (method) {
      case "GET":
      case "HEAD": {
        const { rows, total } = selectRows(this.db, caller, table, query, prefer.count);
        const start = query.offset ?? 0;
        const range = rows.length === 0 ? `*/${total ?? "*"}` : `${start}-${start + rows.length - 1}/${total ?? "*"}`;
        if (method === "HEAD") return sendEmpty(res, 200, { ...CORS, "content-range": range });
        return reply(200, rows, { "content-range": range });
      }
      case "POST": {
        const rows = insertRows(this.db, caller, table, await body(), query, prefer);
        if (prefer.returnMode === "representation") return reply(201, rows);
        return sendEmpty(res, 201, CORS);
      }
      case "PATCH": {
        const rows = updateRows(this.db, caller, table, await body(), query);
        if (prefer.returnMode === "representation") return reply(200, rows);
        return sendEmpty(res, 204, CORS);
      }
      case "DELETE": {
        const rows = deleteRows(this.db, caller, table, query);
        if (prefer.returnMode === "representation") return reply(200, rows);
        return sendEmpty(res, 204, CORS);
      }
      default:
        throw restError(405, "PGRST117", `Unsupported HTTP method: ${method}`);
    }
  }

  private async rpcRoute(req: IncomingMessage, res: ServerResponse, url: URL, method: string, name: string): Promise<void> {
    this.checkApiKey(req, url);
    const caller = this.restCaller(req);
    if (method !== "POST") throw restError(405, "PGRST101", `Procedures are called with POST, not ${method}.`);
    const raw = await readBody(req);
    let body: unknown;
    try {
      body = parseJson(raw, (why) => restError(400, "PGRST102", `Empty or invalid json: ${why}`));
      const result = callProcedure({ db: this.db, caller, auth: this.auth }, name, body);
      this.record("rpc", name, caller.sub || null, caller.role, 200, body);
      return sendJson(res, 200, result, CORS);
    } catch (e) {
      this.record("rpc", name, caller.sub || null, caller.role, e instanceof HttpError ? e.status : 500, body ?? raw.toString("utf8").slice(0, 4096));
      throw e;
    }
  }

  /** Who calls a function: the helper by its device secret, or an account by its token. */
  private functionCaller(req: IncomingMessage, pcUuid: unknown, allowed: ReadonlySet<"jwt" | "device-secret">): { who: string; how: "jwt" | "device-secret" } {
    const secret = header(req, "x-hl-device-secret");
    const token = bearerToken(req);
    if (secret !== undefined && allowed.has("device-secret")) {
      // The helper: known by the digest of its secret that the desktop registered for this PC.
      const cred = typeof pcUuid === "string"
        ? (this.db.prepare("SELECT user_id, secret_hash FROM helper_credentials WHERE pc_uuid = ?").get(pcUuid) as { user_id: string; secret_hash: string } | undefined)
        : undefined;
      if (!cred || !timingSafeEqual(Buffer.from(sha256Hex(secret), "hex"), Buffer.from(cred.secret_hash, "hex"))) {
        throw new HttpError(401, { success: false, error: "The device secret is not registered for this PC." });
      }
      return { who: cred.user_id, how: "device-secret" };
    }
    if (token !== undefined && allowed.has("jwt")) {
      const r = this.auth.resolve(token);
      if (!r.ok) throw new HttpError(401, { code: 401, message: "Invalid JWT" });
      return { who: r.user.id, how: "jwt" };
    }
    throw new HttpError(401, { code: 401, message: allowed.has("jwt") ? "Missing authorization header" : "Missing x-hl-device-secret header" });
  }

  private runFunction(name: string, body: Record<string, unknown>, caller: (allowed: ReadonlySet<"jwt" | "device-secret">) => { who: string; how: string }): unknown {
    const refuse = (status: number, message: string) => new HttpError(status, { success: false, error: message });
    const text = (key: string, max = 255): string => {
      const v = body[key];
      if (typeof v !== "string" || v === "" || v.length > max) throw refuse(400, `${key} must be a text of 1 to ${max} characters.`);
      return v;
    };
    const deviceOwner = (uuid: string) => (this.db.prepare("SELECT user_id, device_type FROM devices WHERE device_uuid = ?").get(uuid) as { user_id: string; device_type: string } | undefined);
    switch (name) {
      case "desktop-status-notification": {
        text("event_type", 64);
        const pc = text("pc_uuid");
        const { who, how } = caller(new Set(["jwt", "device-secret"]));
        if (how === "jwt" && body.user_id !== undefined && body.user_id !== who) throw refuse(403, "user_id is not the signed-in account.");
        const owner = deviceOwner(pc);
        if (owner && owner.user_id !== who) throw refuse(403, "pc_uuid names a device of another account.");
        if (body.diagnostic === true) {
          // A test push to the paired phone, answered as the push service would.
          const reply = diagnosticReply(this.db, pc, this.pushStates);
          if (reply.status !== 200) throw new HttpError(reply.status, reply.body);
          return reply.body;
        }
        return { success: true };
      }
      case "helper-poll": {
        const pc = text("pc_uuid");
        caller(new Set(["device-secret"]));
        // Each queued envelope is handed out once.
        return this.db.transaction(() => {
          const rows = this.db.prepare("SELECT seq, envelope FROM helper_queue WHERE pc_uuid = ? ORDER BY seq").all(pc) as Array<{ seq: number; envelope: string }>;
          this.db.prepare("DELETE FROM helper_queue WHERE pc_uuid = ?").run(pc);
          return { commands: rows.map((r) => r.envelope) };
        })();
      }
      case "queue-helper-command": {
        const pc = text("pc_uuid");
        const { who } = caller(new Set(["jwt"]));
        const env = body.envelope;
        const envelope = typeof env === "string" ? env : isPlainObject(env) ? JSON.stringify(env) : undefined;
        if (envelope === undefined || envelope === "" || envelope.length > MAX_QUEUED_ENVELOPE) throw refuse(400, `envelope must be a sealed envelope (a JSON object or its text) of at most ${MAX_QUEUED_ENVELOPE} characters.`);
        const owner = deviceOwner(pc);
        if (!owner || owner.user_id !== who || owner.device_type !== "desktop") throw refuse(403, "pc_uuid is not a desktop of this account.");
        const waiting = (this.db.prepare("SELECT count(*) AS n FROM helper_queue WHERE pc_uuid = ?").get(pc) as { n: number }).n;
        if (waiting >= MAX_QUEUED_PER_PC) throw refuse(429, `The queue of this PC already holds ${MAX_QUEUED_PER_PC} commands.`);
        this.db.prepare("INSERT INTO helper_queue (pc_uuid, user_id, envelope, created_at) VALUES (?, ?, ?, ?)").run(pc, who, envelope, nowIso());
        return { success: true, queued: waiting + 1 };
      }
      default:
        throw new HttpError(404, { code: "NOT_FOUND", message: "Requested function was not found" });
    }
  }

  private async functionRoute(req: IncomingMessage, res: ServerResponse, method: string, name: string): Promise<void> {
    if (!FUNCTIONS.has(name)) throw new HttpError(404, { code: "NOT_FOUND", message: "Requested function was not found" });
    if (method !== "POST") throw new HttpError(405, { code: "METHOD_NOT_ALLOWED", message: `The function ${name} takes POST, not ${method}.` });
    const raw = await readBody(req);
    let body: unknown;
    let who: string | null = null;
    let how = "none";
    try {
      body = parseJson(raw, (why) => new HttpError(400, { success: false, error: `The body is not JSON: ${why}` }));
      if (!isPlainObject(body)) throw new HttpError(400, { success: false, error: "The body must be a JSON object." });
      const pc = body.pc_uuid;
      const result = this.runFunction(name, body, (allowed) => {
        const c = this.functionCaller(req, pc, allowed);
        who = c.who;
        how = c.how;
        return c;
      });
      this.record("function", name, who, how, 200, body);
      return sendJson(res, 200, result, CORS);
    } catch (e) {
      if (how === "none" && header(req, "x-hl-device-secret") !== undefined) how = "device-secret";
      else if (how === "none" && bearerToken(req) !== undefined) how = "jwt";
      this.record("function", name, who, how, e instanceof HttpError ? e.status : 500, body ?? raw.toString("utf8").slice(0, 4096));
      throw e;
    }
  }

  private hold(req: IncomingMessage, res: ServerResponse, method: string, path: string): void {
    const entry: HeldRequest = { method, path, res };
    this.held.add(entry);
    // The sender gave up (a closed window, a timeout): nothing is held for it any more.
    res.on("close", () => this.held.delete(entry));
    req.resume();
  }

  /** Holds requests under `paths` from now on; those held that no longer match are dropped, never processed. */
  private setHold(paths: string[]): void {
    this.holdPaths = paths;
    for (const entry of [...this.held]) {
      if (paths.some((p) => entry.path.startsWith(p))) continue;
      this.held.delete(entry);
      if (!this.settings.quiet) process.stderr.write(`devbackend: ${entry.method} ${entry.path} dropped unanswered (hold ended)\n`);
      entry.res.destroy();
    }
  }

  private async inspect(req: IncomingMessage, res: ServerResponse, method: string, path: string): Promise<void> {
    const key = header(req, "x-hl-inspect-key");
    if (!isLoopback(req) || this.settings.inspectKey === undefined || key === undefined || !sameSecret(key, this.settings.inspectKey)) {
      throw new HttpError(404, { message: "Not found." });
    }
    const rows = /^\/__inspect\/rows\/([a-z_]+)$/.exec(path);
    if (rows && method === "GET") {
      const t = rows[1];
      if (!Object.hasOwn(TABLES, t)) throw new HttpError(404, { message: `No table ${t}; the tables are ${Object.keys(TABLES).join(", ")}.` });
      const stored = this.db.prepare(`SELECT * FROM "${t}" ORDER BY rowid`).all() as Record<string, unknown>[];
      return sendJson(res, 200, stored.map((s) => toJsonRow(TABLES[t], s)));
    }
    if (path === "/__inspect/calls" && method === "GET") {
      const calls = this.db.prepare("SELECT * FROM calls ORDER BY seq").all() as Array<Record<string, unknown> & { body: string }>;
      return sendJson(res, 200, calls.map((c) => ({ ...c, body: JSON.parse(c.body) })));
    }
    const del = /^\/__inspect\/delete-user\/([0-9a-f-]{36})$/.exec(path);
    if (del && method === "POST") {
      // Stands for an account deleted elsewhere: its rows and sessions go with it.
      const n = this.db.prepare("DELETE FROM users WHERE id = ?").run(del[1]).changes;
      if (n === 0) throw new HttpError(404, { message: `No account ${del[1]}.` });
      return sendJson(res, 200, { success: true });
    }
    if (path === "/__inspect/push-state" && method === "POST") {
      const body = parseJson(await readBody(req), (why) => new HttpError(400, { message: `The body is not JSON: ${why}` }));
      if (!isPlainObject(body) || typeof body.device_uuid !== "string" || body.device_uuid === "" || !isPushState(body.state)) {
        throw new HttpError(400, { message: `The body must be {"device_uuid", "state"} with a state of ${PUSH_STATES.join(", ")}.` });
      }
      this.pushStates.set(body.device_uuid, body.state);
      return sendJson(res, 200, { success: true });
    }
    if (path === "/__inspect/reauth-mail" && method === "GET") {
      const to = (new URL(req.url ?? "/", "http://127.0.0.1").searchParams.get("to") ?? "").trim().toLowerCase();
      const mail = this.reauth.mails.get(to);
      if (!mail) throw new HttpError(404, { message: `No re-authentication mail to ${to}.` });
      return sendJson(res, 200, mail);
    }
    if (path === "/__inspect/mail" && method === "GET") {
      // The newest mail to an address: what a test would find in its inbox.
      const to = new URL(req.url ?? "/", "http://127.0.0.1").searchParams.get("to") ?? "";
      const mail = this.links.lastMail(to);
      if (!mail) throw new HttpError(404, { message: `No mail to ${to}.` });
      return sendJson(res, 200, mail);
    }
    if (path === "/__inspect/users" && method === "GET") {
      // Accounts without their password digests.
      const users = this.db.prepare("SELECT id, email, user_metadata, created_at, updated_at, last_sign_in_at FROM users ORDER BY rowid").all() as Array<Record<string, unknown> & { user_metadata: string }>;
      return sendJson(res, 200, users.map((u) => ({ ...u, user_metadata: JSON.parse(u.user_metadata), confirmed: !this.auth.unconfirmed.has(String(u.id)) })));
    }
    if (path === "/__inspect/sessions" && method === "GET") {
      // The live sessions (a logout or a revoked refresh token ends one), without their tokens.
      return sendJson(res, 200, this.db.prepare("SELECT id, user_id, created_at FROM sessions ORDER BY rowid").all());
    }
    if (path === "/__inspect/hold" && method === "POST") {
      const body = parseJson(await readBody(req), (why) => new HttpError(400, { message: `The body is not JSON: ${why}` }));
      const paths = isPlainObject(body) ? body.paths : undefined;
      if (!Array.isArray(paths) || !paths.every((p): p is string => typeof p === "string" && p.startsWith("/") && p.length > 1)) {
        throw new HttpError(400, { message: `The body must be {"paths": [...]}, each path beginning with "/" (an empty list ends the hold).` });
      }
      this.setHold(paths);
      return sendJson(res, 200, { success: true });
    }
    if (path === "/__inspect/held" && method === "GET") {
      return sendJson(res, 200, [...this.held].map(({ method: m, path: p }) => ({ method: m, path: p })));
    }
    if (path === "/__inspect/reset" && method === "POST") {
      this.setHold([]);
      this.pushStates.clear();
      resetDatabase(this.db);
      return sendJson(res, 200, { success: true });
    }
    throw new HttpError(404, { message: `No inspection route ${method} ${path}.` });
  }
}

/** Opens the database and listens on 127.0.0.1; resolves once the port is bound. */
export async function startBackend(settings: Settings): Promise<Backend> {
  const db = openDatabase(settings.db, settings.fresh);
  const app = new App(db, settings);
  const server = createServer((req, res) => {
    const started = Date.now();
    res.on("finish", () => {
      if (!settings.quiet) process.stderr.write(`devbackend: ${req.method} ${(req.url ?? "").split("?")[0]} ${res.statusCode} ${Date.now() - started}ms\n`);
    });
    app
      .handle(req, res)
      .catch((e) => {
        process.stderr.write(`devbackend: unhandled failure: ${String(e)}\n`);
        if (!res.headersSent) sendJson(res, 500, { message: "Internal error." });
      })
      // Whatever the request wrote reaches the realtime subscribers.
      .finally(() => app.realtime.drain());
  });
  server.on("upgrade", (req, socket, head) => app.realtime.upgrade(req, socket, head));
  server.on("clientError", (_err, socket) => {
    if (socket.writable) socket.end("HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
  });
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(settings.port, "127.0.0.1", () => {
      server.off("error", reject);
      resolve();
    });
  });
  const port = (server.address() as AddressInfo).port;
  app.url = `http://127.0.0.1:${port}`;
  return {
    server,
    db,
    url: app.url,
    close: () =>
      new Promise<void>((resolve) => {
        app.realtime.close();
        server.close(() => {
          db.close();
          resolve();
        });
        server.closeAllConnections();
      }),
  };
}
