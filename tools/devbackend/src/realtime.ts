// Realtime channels over the Phoenix WebSocket protocol that the backend
// vendor's client speaks (serializer 1.0.0 objects or 2.0.0 arrays): channel
// join and leave, heartbeats, token updates, Postgres-change events for the
// public tables, and broadcast between the members of a topic. Every write to
// a public table is captured by SQLite triggers into realtime_changes; each
// drain sends the captured changes to the subscribers who may see the row
// (the row's owner) and whose filter it passes.

import type { IncomingMessage } from "node:http";
import type { Duplex } from "node:stream";
import { WebSocketServer, type WebSocket, type RawData } from "ws";
import type { AuthService } from "./auth.js";
import { quoteIdent, type Db } from "./db.js";
import { toJsonRow } from "./rest.js";
import { TABLES, type ColType } from "./schema.js";

type Row = Record<string, unknown>;
export type ChangeType = "INSERT" | "UPDATE" | "DELETE";

export interface Change {
  table: string;
  type: ChangeType;
  record: Row | null;
  old: Row | null;
  at: string;
}

/** The triggers that copy every change of a public table into realtime_changes. */
export function installChangeCapture(db: Db): void {
  db.exec(`CREATE TABLE IF NOT EXISTS realtime_changes (seq INTEGER PRIMARY KEY AUTOINCREMENT, tbl TEXT NOT NULL, op TEXT NOT NULL, new_row TEXT, old_row TEXT, at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')))`);
  for (const t of Object.values(TABLES)) {
    const obj = (alias: string) => `json_object(${Object.keys(t.columns).map((c) => `'${c}', ${alias}.${quoteIdent(c)}`).join(", ")})`;
    const name = (op: string) => quoteIdent(`rt_${t.name}_${op.toLowerCase()}`);
    db.exec(`CREATE TRIGGER IF NOT EXISTS ${name("INSERT")} AFTER INSERT ON ${quoteIdent(t.name)} BEGIN INSERT INTO realtime_changes (tbl, op, new_row) VALUES ('${t.name}', 'INSERT', ${obj("NEW")}); END`);
    db.exec(`CREATE TRIGGER IF NOT EXISTS ${name("UPDATE")} AFTER UPDATE ON ${quoteIdent(t.name)} BEGIN INSERT INTO realtime_changes (tbl, op, new_row, old_row) VALUES ('${t.name}', 'UPDATE', ${obj("NEW")}, ${obj("OLD")}); END`);
    db.exec(`CREATE TRIGGER IF NOT EXISTS ${name("DELETE")} AFTER DELETE ON ${quoteIdent(t.name)} BEGIN INSERT INTO realtime_changes (tbl, op, old_row) VALUES ('${t.name}', 'DELETE', ${obj("OLD")}); END`);
  }
}

/** Takes the captured changes out of the database, oldest first. */
export function takeChanges(db: Db): Change[] {
  return db.transaction(() => {
    const rows = db.prepare("SELECT seq, tbl, op, new_row, old_row, at FROM realtime_changes ORDER BY seq").all() as { seq: number; tbl: string; op: ChangeType; new_row: string | null; old_row: string | null; at: string }[];
    if (rows.length === 0) return [];
    db.prepare("DELETE FROM realtime_changes WHERE seq <= ?").run(rows[rows.length - 1].seq);
    const t = (name: string) => TABLES[name];
    return rows.map((r) => ({
      table: r.tbl,
      type: r.op,
      record: r.new_row === null ? null : toJsonRow(t(r.tbl), JSON.parse(r.new_row) as Row),
      old: r.old_row === null ? null : toJsonRow(t(r.tbl), JSON.parse(r.old_row) as Row),
      at: r.at,
    }));
  })();
}

// ---- subscriptions ----

export interface PgBinding {
  id: number;
  event: string;
  schema: string;
  table?: string;
  filter?: string;
}

const FILTER_RE = /^([a-z_][a-z0-9_]*)=(eq|neq|lt|lte|gt|gte|in)\.(.*)$/s;

/** A postgres_changes filter ("column=op.value"), checked against the table's columns; an error text when it is not one. */
export function parseFilter(table: string, filter: string | undefined): { column: string; op: string; value: string } | null | string {
  if (filter === undefined || filter === "") return null;
  const m = FILTER_RE.exec(filter);
  if (!m) return `The filter "${filter}" is not of the form column=eq.value.`;
  if (!Object.hasOwn(TABLES[table].columns, m[1])) return `The table ${table} has no column ${m[1]}.`;
  return { column: m[1], op: m[2], value: m[3] };
}

function passes(row: Row, f: { column: string; op: string; value: string } | null): boolean {
  if (!f) return true;
  const v = row[f.column];
  const s = v === null || v === undefined ? null : typeof v === "boolean" ? String(v) : String(v);
  if (f.op === "in") {
    const list = f.value.replace(/^\(|\)$/g, "").split(",").map((x) => x.trim().replace(/^"|"$/g, ""));
    return s !== null && list.includes(s);
  }
  if (s === null) return false;
  const n = Number(s), m = Number(f.value);
  const numeric = !Number.isNaN(n) && !Number.isNaN(m) && s.trim() !== "" && f.value.trim() !== "";
  const cmp = numeric ? n - m : s < f.value ? -1 : s > f.value ? 1 : 0;
  switch (f.op) {
    case "eq": return cmp === 0;
    case "neq": return cmp !== 0;
    case "lt": return cmp < 0;
    case "lte": return cmp <= 0;
    case "gt": return cmp > 0;
    default: return cmp >= 0;
  }
}

/** Whether a change reaches a binding: the table, the event and the filter (on the new row, or the old one for a delete). */
export function matches(b: PgBinding, c: Change): boolean {
  if (b.schema !== "public" && b.schema !== "*") return false;
  if (b.table !== undefined && b.table !== "*" && b.table !== c.table) return false;
  if (b.event !== "*" && b.event.toUpperCase() !== c.type) return false;
  const f = b.table && b.table !== "*" ? parseFilter(c.table, b.filter) : null;
  if (typeof f === "string") return false;
  const row = c.type === "DELETE" ? c.old : c.record;
  return row !== null && passes(row, f);
}

const PG_TYPES: Record<ColType, string> = { uuid: "uuid", text: "text", bool: "bool", int: "int8", float: "float8", timestamptz: "timestamptz" };

/** The payload of one postgres_changes message for the given binding ids. */
export function changeMessage(ids: number[], c: Change): Row {
  const t = TABLES[c.table];
  return {
    ids,
    data: {
      schema: "public",
      table: c.table,
      commit_timestamp: c.at,
      type: c.type,
      columns: Object.entries(t.columns).map(([name, col]) => ({ name, type: PG_TYPES[col.type] })),
      record: c.type === "DELETE" ? {} : c.record,
      old_record: c.type === "INSERT" ? {} : c.old,
      errors: null,
    },
  };
}

// ---- the socket ----

interface Msg {
  join_ref: string | null;
  ref: string | null;
  topic: string;
  event: string;
  payload: Row;
}

interface Joined {
  topic: string;
  joinRef: string | null;
  bindings: PgBinding[];
  broadcastSelf: boolean;
}

const KIND_USER_BROADCAST_PUSH = 3;

/** A 2.0.0 binary user-broadcast push from a client: its topic, event and JSON payload. */
export function decodeBroadcastPush(buf: Buffer): { joinRef: string; ref: string; topic: string; event: string; payload: unknown } | null {
  if (buf.length < 7 || buf[0] !== KIND_USER_BROADCAST_PUSH) return null;
  const lens = [buf[1], buf[2], buf[3], buf[4], buf[5]];
  const encoding = buf[6];
  let o = 7;
  const take = (n: number) => {
    const s = buf.subarray(o, o + n).toString("latin1");
    o += n;
    return s;
  };
  const [joinRef, ref, topic, event] = [take(lens[0]), take(lens[1]), take(lens[2]), take(lens[3])];
  take(lens[4]);
  if (o > buf.length) return null;
  const body = buf.subarray(o);
  let payload: unknown;
  try {
    payload = encoding === 1 ? JSON.parse(body.toString("utf8")) : null;
  } catch {
    return null;
  }
  return { joinRef, ref, topic, event, payload };
}

class Client {
  readonly channels = new Map<string, Joined>();
  userId: string | null = null;
  constructor(
    readonly ws: WebSocket,
    readonly vsn: string,
  ) {}

  send(m: Msg): void {
    if (this.ws.readyState !== this.ws.OPEN) return;
    this.ws.send(this.vsn === "2.0.0" ? JSON.stringify([m.join_ref, m.ref, m.topic, m.event, m.payload]) : JSON.stringify(m));
  }
  reply(m: Msg, status: "ok" | "error", response: Row): void {
    this.send({ join_ref: m.join_ref, ref: m.ref, topic: m.topic, event: "phx_reply", payload: { status, response } });
  }
}

export class Realtime {
  private readonly wss = new WebSocketServer({ noServer: true, maxPayload: 1 << 20 });
  private readonly clients = new Set<Client>();
  private nextId = 1;

  constructor(
    private readonly db: Db,
    private readonly auth: AuthService,
    private readonly apiKeyOk: (key: string | null) => boolean,
  ) {
    installChangeCapture(db);
  }

  /** Takes an HTTP upgrade to /realtime/v1/websocket; refuses any other. */
  upgrade(req: IncomingMessage, socket: Duplex, head: Buffer): void {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    if (url.pathname !== "/realtime/v1/websocket" || !this.apiKeyOk(url.searchParams.get("apikey"))) {
      socket.end("HTTP/1.1 401 Unauthorized\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
      return;
    }
    const vsn = url.searchParams.get("vsn") === "2.0.0" ? "2.0.0" : "1.0.0";
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      const c = new Client(ws, vsn);
      this.clients.add(c);
      ws.on("message", (data, isBinary) => this.onMessage(c, data, isBinary));
      ws.on("close", () => this.clients.delete(c));
      ws.on("error", () => this.clients.delete(c));
    });
  }

  private userOf(token: unknown): string | null | undefined {
    if (typeof token !== "string" || token === "") return null;
    const r = this.auth.resolve(token);
    return r.ok && r.claims.role === "authenticated" ? r.user.id : undefined;
  }

  private onMessage(c: Client, data: RawData, isBinary: boolean): void {
    const buf = Array.isArray(data) ? Buffer.concat(data) : Buffer.from(data as ArrayBuffer);
    if (isBinary) {
      const b = decodeBroadcastPush(buf);
      if (b) this.broadcast(c, b.topic, b.event, b.payload);
      return;
    }
    let m: Msg;
    try {
      const j = JSON.parse(buf.toString("utf8"));
      m = Array.isArray(j) ? { join_ref: j[0], ref: j[1], topic: j[2], event: j[3], payload: j[4] ?? {} } : j;
      if (typeof m.topic !== "string" || typeof m.event !== "string") return;
    } catch {
      return;
    }
    switch (m.event) {
      case "heartbeat":
        return c.reply(m, "ok", {});
      case "phx_join":
        return this.join(c, m);
      case "phx_leave":
        c.channels.delete(m.topic);
        return c.reply(m, "ok", {});
      case "access_token": {
        const u = this.userOf(m.payload?.access_token);
        if (u !== undefined && u !== null) c.userId = u;
        return;
      }
      case "broadcast": {
        const p = m.payload ?? {};
        this.broadcast(c, m.topic, String(p.event ?? ""), p.payload);
        if (m.ref) c.reply(m, "ok", {});
        return;
      }
      default:
        if (m.ref) c.reply(m, "ok", {});
    }
  }

  private join(c: Client, m: Msg): void {
    const cfg = (m.payload?.config ?? {}) as { postgres_changes?: { event?: string; schema?: string; table?: string; filter?: string }[]; broadcast?: { self?: boolean } };
    const user = this.userOf(m.payload?.access_token);
    if (user === undefined) return c.reply(m, "error", { reason: "Invalid token: the access token could not be verified." });
    if (user !== null) c.userId = user;
    const bindings: PgBinding[] = [];
    for (const p of cfg.postgres_changes ?? []) {
      const event = p.event ?? "*";
      if (!["*", "INSERT", "UPDATE", "DELETE"].includes(event.toUpperCase())) return c.reply(m, "error", { reason: `Unknown postgres_changes event "${event}".` });
      if (p.table !== undefined && p.table !== "*" && !Object.hasOwn(TABLES, p.table)) return c.reply(m, "error", { reason: `Unknown table public.${p.table}.` });
      if (p.table && p.table !== "*") {
        const f = parseFilter(p.table, p.filter);
        if (typeof f === "string") return c.reply(m, "error", { reason: f });
      }
      bindings.push({ id: this.nextId++, event, schema: p.schema ?? "public", table: p.table, filter: p.filter });
    }
    c.channels.set(m.topic, { topic: m.topic, joinRef: m.join_ref ?? m.ref, bindings, broadcastSelf: cfg.broadcast?.self === true });
    c.reply(m, "ok", { postgres_changes: bindings.map((b) => ({ id: b.id, event: b.event, schema: b.schema, table: b.table, filter: b.filter })) });
    if (bindings.length > 0) {
      c.send({ join_ref: m.join_ref, ref: null, topic: m.topic, event: "system", payload: { channel: m.topic.replace(/^realtime:/, ""), extension: "postgres_changes", message: "Subscribed to PostgreSQL", status: "ok" } });
    }
  }

  private broadcast(from: Client, topic: string, event: string, payload: unknown): void {
    for (const c of this.clients) {
      const ch = c.channels.get(topic);
      if (!ch || (c === from && !ch.broadcastSelf)) continue;
      // Broadcast stays inside one account: a member hears only members signed in as the same user.
      if (c.userId === null || c.userId !== from.userId) continue;
      c.send({ join_ref: null, ref: null, topic, event: "broadcast", payload: { type: "broadcast", event, payload } });
    }
  }

  /** Sends every captured change to the subscribers that may see it. */
  drain(): void {
    if (this.clients.size === 0) {
      this.db.exec("DELETE FROM realtime_changes");
      return;
    }
    const changes = takeChanges(this.db);
    for (const ch of changes) {
      const owner = TABLES[ch.table].owner;
      const row = ch.record ?? ch.old;
      const ownerId = row ? row[owner] : null;
      for (const c of this.clients) {
        if (!c.userId || c.userId !== ownerId) continue;
        for (const joined of c.channels.values()) {
          const ids = joined.bindings.filter((b) => matches(b, ch)).map((b) => b.id);
          if (ids.length > 0) c.send({ join_ref: joined.joinRef, ref: null, topic: joined.topic, event: "postgres_changes", payload: changeMessage(ids, ch) });
        }
      }
    }
  }

  close(): void {
    for (const c of this.clients) c.ws.terminate();
    this.clients.clear();
    this.wss.close();
  }
}
