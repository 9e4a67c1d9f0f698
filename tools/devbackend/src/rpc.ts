// The stored procedures. Each one names its arguments and their types; a call
// with other argument names is answered as the hosted backend does when no
// procedure of that signature exists. All of them act for the signed-in
// account only.

import { randomUUID, timingSafeEqual } from "node:crypto";
import type { AuthService } from "./auth.js";
import { sha256Hex } from "./auth.js";
import type { Db } from "./db.js";
import { isPlainObject, restError } from "./http_util.js";
import { toJsonRow, type Caller } from "./rest.js";
import { TABLES, nowTimestamp } from "./schema.js";

type Args = Record<string, unknown>;

interface ArgSpec {
  type: "text" | "text_or_null";
  optional?: boolean;
}

interface Procedure {
  args: Record<string, ArgSpec>;
  run(ctx: RpcContext, args: Args): unknown;
}

export interface RpcContext {
  db: Db;
  caller: Caller;
  auth: AuthService;
}

type DeviceRow = Record<string, unknown> & { id: string; user_id: string; device_uuid: string; device_type: string };

const MAX_TEXT = 255;

function invalid(message: string) {
  return restError(400, "22023", message);
}

function raise(message: string, hint: string | null = null) {
  return restError(400, "P0001", message, null, hint);
}

function notFound(message: string) {
  return restError(404, "P0002", message);
}

function text(args: Args, name: string, max = MAX_TEXT): string {
  const v = args[name];
  if (typeof v !== "string" || v === "" || v.length > max) throw invalid(`${name} must be a text of 1 to ${max} characters.`);
  return v;
}

function ownDevice(ctx: RpcContext, uuid: string): DeviceRow | undefined {
  return ctx.db.prepare("SELECT * FROM devices WHERE device_uuid = ? AND user_id = ?").get(uuid, ctx.caller.sub) as DeviceRow | undefined;
}

/** "host:port" with a port from 1 to 65535; anything else gives no address. */
function splitEndpoint(endpoint: string): { ip: string; port: number } | undefined {
  const m = /^(.+):(\d{1,5})$/.exec(endpoint);
  if (!m) return undefined;
  const port = Number(m[2]);
  return port >= 1 && port <= 65535 && !/\s/.test(m[1]) ? { ip: m[1], port } : undefined;
}

function deviceJson(row: Record<string, unknown>): Record<string, unknown> {
  return toJsonRow(TABLES.devices, row);
}

const PROCEDURES: Record<string, Procedure> = {
  pair_devices: {
    args: { dev_a: { type: "text" }, dev_b: { type: "text" } },
    run(ctx, args) {
      const a = text(args, "dev_a");
      const b = text(args, "dev_b");
      if (a === b) throw raise("dev_a and dev_b must name two different devices.");
      return ctx.db.transaction(() => {
        for (const uuid of [a, b]) {
          if (!ownDevice(ctx, uuid)) throw raise(`The device ${uuid} is not one of this account's devices.`, "Each device upserts its own devices row before pairing.");
        }
        const now = nowTimestamp();
        // A device has one peer: earlier links to either of the two are dropped.
        ctx.db
          .prepare("UPDATE devices SET paired_to = NULL, paired_at = NULL, updated_at = ? WHERE user_id = ? AND paired_to IN (?, ?) AND device_uuid NOT IN (?, ?)")
          .run(now, ctx.caller.sub, a, b, a, b);
        const link = ctx.db.prepare("UPDATE devices SET paired_to = ?, paired_at = ?, updated_at = ? WHERE device_uuid = ? AND user_id = ?");
        link.run(b, now, now, a, ctx.caller.sub);
        link.run(a, now, now, b, ctx.caller.sub);
        return { success: true, dev_a: a, dev_b: b, paired_at: now };
      })();
    },
  },

  update_device_presence: {
    args: { p_device_uuid: { type: "text" }, p_lan_endpoint: { type: "text" } },
    run(ctx, args) {
      const uuid = text(args, "p_device_uuid");
      const endpoint = text(args, "p_lan_endpoint");
      const at = splitEndpoint(endpoint);
      if (!at) throw invalid(`p_lan_endpoint must be an address and a port such as 192.168.1.20:5000, not "${endpoint}".`);
      if (!ownDevice(ctx, uuid)) throw notFound(`No device ${uuid} belongs to this account.`);
      const now = nowTimestamp();
      ctx.db
        .prepare("UPDATE devices SET lan_endpoint = ?, ip_address = ?, port = ?, endpoint_updated_at = ?, last_online = ?, last_seen = ?, is_online = 1, updated_at = ? WHERE device_uuid = ? AND user_id = ?")
        .run(endpoint, at.ip, at.port, now, now, now, now, uuid, ctx.caller.sub);
      return { success: true, device_uuid: uuid, lan_endpoint: endpoint };
    },
  },

  mark_device_offline: {
    args: { p_device_uuid: { type: "text" } },
    run(ctx, args) {
      const uuid = text(args, "p_device_uuid");
      const now = nowTimestamp();
      const r = ctx.db.prepare("UPDATE devices SET is_online = 0, last_seen = ?, updated_at = ? WHERE device_uuid = ? AND user_id = ?").run(now, now, uuid, ctx.caller.sub);
      return { success: true, updated: r.changes };
    },
  },

  register_helper_credential: {
    args: { p_pc_uuid: { type: "text" }, p_secret_hash: { type: "text" } },
    run(ctx, args) {
      const pc = text(args, "p_pc_uuid");
      const digest = text(args, "p_secret_hash");
      if (!/^[0-9a-fA-F]{64}$/.test(digest)) throw invalid("p_secret_hash must be 64 hexadecimal characters (a SHA-256 digest).");
      const row = ownDevice(ctx, pc);
      if (!row || row.device_type !== "desktop") throw notFound(`No desktop ${pc} belongs to this account.`);
      ctx.db
        .prepare("INSERT INTO helper_credentials (pc_uuid, user_id, secret_hash, updated_at) VALUES (?, ?, ?, ?) ON CONFLICT(pc_uuid) DO UPDATE SET user_id = excluded.user_id, secret_hash = excluded.secret_hash, updated_at = excluded.updated_at")
        .run(pc, ctx.caller.sub, digest.toLowerCase(), nowTimestamp());
      return { success: true };
    },
  },

  unpair_devices: {
    args: {},
    run(ctx) {
      return ctx.db.transaction(() => {
        const now = nowTimestamp();
        const unpaired = ctx.db.prepare("UPDATE devices SET paired_to = NULL, paired_at = NULL, updated_at = ? WHERE user_id = ? AND paired_to IS NOT NULL").run(now, ctx.caller.sub).changes;
        const cleared = ctx.db.prepare("DELETE FROM transfer_history WHERE user_id = ?").run(ctx.caller.sub).changes;
        return { success: true, unpaired, history_cleared: cleared };
      })();
    },
  },

  claim_desktop_presence: {
    args: {
      p_device_uuid: { type: "text" },
      p_device_name: { type: "text" },
      p_lan_endpoint: { type: "text" },
      p_public_key: { type: "text_or_null" },
      p_claim_secret: { type: "text", optional: true },
    },
    run(ctx, args) {
      const uuid = text(args, "p_device_uuid", 128);
      const name = text(args, "p_device_name");
      const endpoint = text(args, "p_lan_endpoint");
      const key = args.p_public_key === null ? null : text(args, "p_public_key", 128);
      const secret = args.p_claim_secret === undefined ? undefined : text(args, "p_claim_secret", 256);
      if (secret !== undefined && secret.length < 32) throw invalid("p_claim_secret must have at least 32 characters.");
      const at = splitEndpoint(endpoint);
      return ctx.db.transaction(() => {
        const now = nowTimestamp();
        const existing = ctx.db.prepare("SELECT * FROM devices WHERE device_uuid = ?").get(uuid) as DeviceRow | undefined;
        const stored = ctx.db.prepare("SELECT claim_hash FROM desktop_claims WHERE device_uuid = ?").get(uuid) as { claim_hash: string } | undefined;
        const secretMatches =
          secret !== undefined && stored !== undefined && timingSafeEqual(Buffer.from(sha256Hex(secret), "hex"), Buffer.from(stored.claim_hash, "hex"));
        if (existing && existing.device_type !== "desktop") throw raise(`The device ${uuid} is a ${existing.device_type}, not a desktop.`);
        if (existing && existing.user_id !== ctx.caller.sub) {
          // Only the PC itself (proven by its claim secret) may move its row to another account.
          if (!secretMatches) throw restError(403, "42501", `The desktop ${uuid} is claimed by another account.`, null, "Sign in on that PC with the account it belongs to.");
          ctx.db.prepare("UPDATE devices SET paired_to = NULL, paired_at = NULL, updated_at = ? WHERE paired_to = ?").run(now, uuid);
          ctx.db.prepare("UPDATE devices SET user_id = ?, paired_to = NULL, paired_at = NULL WHERE id = ?").run(ctx.caller.sub, existing.id);
          ctx.db.prepare("DELETE FROM helper_credentials WHERE pc_uuid = ?").run(uuid);
        }
        if (existing) {
          const keyChanged = key !== null && key !== existing.public_key;
          ctx.db
            .prepare(
              "UPDATE devices SET device_name = ?, lan_endpoint = ?, ip_address = ?, port = ?, endpoint_updated_at = ?, last_online = ?, last_seen = ?, is_online = 1," +
                " public_key = coalesce(?, public_key), key_updated_at = CASE WHEN ? THEN ? ELSE key_updated_at END, updated_at = ? WHERE id = ?",
            )
            .run(name, endpoint, at?.ip ?? null, at?.port ?? null, now, now, now, key, keyChanged ? 1 : 0, now, now, existing.id);
        } else {
          ctx.db
            .prepare(
              "INSERT INTO devices (id, user_id, device_uuid, device_name, device_type, public_key, key_updated_at, lan_endpoint, endpoint_updated_at, ip_address, port," +
                " is_online, last_seen, last_online, created_at, updated_at) VALUES (?, ?, ?, ?, 'desktop', ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?)",
            )
            .run(randomUUID(), ctx.caller.sub, uuid, name, key, key === null ? null : now, endpoint, now, at?.ip ?? null, at?.port ?? null, now, now, now, now);
        }
        if (secret !== undefined) {
          ctx.db
            .prepare("INSERT INTO desktop_claims (device_uuid, claim_hash, updated_at) VALUES (?, ?, ?) ON CONFLICT(device_uuid) DO UPDATE SET claim_hash = excluded.claim_hash, updated_at = excluded.updated_at")
            .run(uuid, sha256Hex(secret), now);
        }
        return deviceJson(ctx.db.prepare("SELECT * FROM devices WHERE device_uuid = ?").get(uuid) as Record<string, unknown>);
      })();
    },
  },

  has_password: {
    args: {},
    run(ctx) {
      return ctx.auth.hasPassword(ctx.caller.sub);
    },
  },

  update_ancs_status: {
    args: { p_device_uuid: { type: "text" }, p_status: { type: "text" } },
    run(ctx, args) {
      const uuid = text(args, "p_device_uuid");
      const status = text(args, "p_status", 32);
      const now = nowTimestamp();
      const r = ctx.db.prepare("UPDATE devices SET ancs_status = ?, ancs_updated_at = ?, updated_at = ? WHERE device_uuid = ? AND user_id = ?").run(status, now, now, uuid, ctx.caller.sub);
      if (r.changes === 0) throw notFound(`No device ${uuid} belongs to this account.`);
      return { success: true };
    },
  },
};

export const PROCEDURE_NAMES = Object.keys(PROCEDURES);

/** Argument names whose values are secrets and are not kept in the call record. */
export const SECRET_ARGS = new Set(["p_claim_secret"]);

function signatureError(name: string, keys: string[], spec?: Procedure) {
  const shown = `public.${name}(${[...keys].sort().join(", ")})`;
  const hint = spec
    ? `Perhaps you meant to call the function public.${name}(${Object.entries(spec.args).map(([k, a]) => (a.optional ? `${k}?` : k)).join(", ")})`
    : null;
  return restError(404, "PGRST202", `Could not find the function ${shown} in the schema cache`, `Searched for the function public.${name} with parameters ${keys.join(", ") || "(none)"}`, hint);
}

export function callProcedure(ctx: RpcContext, name: string, body: unknown): unknown {
  const proc = Object.hasOwn(PROCEDURES, name) ? PROCEDURES[name] : undefined;
  const args: Args = body === undefined ? {} : (body as Args);
  if (body !== undefined && !isPlainObject(body)) throw restError(400, "PGRST102", "The arguments of a procedure must be a JSON object.");
  const keys = Object.keys(args);
  if (!proc) throw signatureError(name, keys);
  const unknown = keys.filter((k) => !Object.hasOwn(proc.args, k));
  const missing = Object.entries(proc.args).filter(([k, a]) => !a.optional && !(k in args)).map(([k]) => k);
  if (unknown.length > 0 || missing.length > 0) throw signatureError(name, keys, proc);
  for (const [k, a] of Object.entries(proc.args)) {
    const v = args[k];
    if (v === undefined) continue;
    if (!(typeof v === "string" || (a.type === "text_or_null" && v === null))) {
      throw restError(400, "22P02", `invalid input syntax for the argument ${k} of ${name}: expected text${a.type === "text_or_null" ? " or null" : ""}, got ${JSON.stringify(v)}`);
    }
  }
  if (ctx.caller.role !== "authenticated") throw restError(401, "42501", `permission denied for function ${name}`, null, "Sign in first: procedures need an account's access token.");
  return proc.run(ctx, args);
}
