// The four tables the programs and the page use, with their columns and types.
// Every column name in a query is checked against these definitions before it
// reaches SQL, and every value is converted by its column's type.

import { randomUUID } from "node:crypto";
import { restError } from "./http_util.js";

export type ColType = "uuid" | "text" | "bool" | "int" | "float" | "timestamptz";

export interface ColumnDef {
  type: ColType;
  /** Defaults to true. */
  nullable?: boolean;
  /** Value for an insert that leaves the column out. */
  default?: "uuid" | "now" | "owner" | string | number | boolean;
}

export interface TableDef {
  name: string;
  /** Column that holds the owning account's id; rows are visible to that account only. */
  owner: string;
  primaryKey: string;
  /** Single columns that are unique besides the primary key. */
  unique: string[];
  columns: Record<string, ColumnDef>;
  /** Extra rule on a finished row; returns an error text or undefined. */
  check?: (row: Record<string, unknown>) => string | undefined;
}

export interface Relation {
  /** Column of the table that names a row of the target table. */
  column: string;
  target: string;
  targetColumn: string;
}

const DEVICE_TYPES = new Set(["phone", "desktop"]);
const TRANSFER_TYPES = new Set(["file_transfer", "command", "clipboard", "clipboard_image"]);
const TRANSFER_STATUSES = new Set(["running", "paused", "failed", "successful"]);

export const TABLES: Record<string, TableDef> = {
  devices: {
    name: "devices",
    owner: "user_id",
    primaryKey: "id",
    unique: ["device_uuid"],
    columns: {
      id: { type: "uuid", nullable: false, default: "uuid" },
      user_id: { type: "uuid", nullable: false, default: "owner" },
      device_uuid: { type: "text", nullable: false },
      device_name: { type: "text" },
      device_type: { type: "text", nullable: false, default: "phone" },
      platform: { type: "text" },
      device_model: { type: "text" },
      public_key: { type: "text" },
      key_updated_at: { type: "timestamptz" },
      lan_endpoint: { type: "text" },
      endpoint_updated_at: { type: "timestamptz" },
      ip_address: { type: "text" },
      port: { type: "int" },
      is_online: { type: "bool", nullable: false, default: false },
      last_seen: { type: "timestamptz" },
      last_online: { type: "timestamptz" },
      paired_to: { type: "text" },
      paired_at: { type: "timestamptz" },
      ancs_status: { type: "text" },
      ancs_updated_at: { type: "timestamptz" },
      created_at: { type: "timestamptz", nullable: false, default: "now" },
      updated_at: { type: "timestamptz", nullable: false, default: "now" },
    },
    check: (row) => {
      if (!DEVICE_TYPES.has(String(row.device_type))) return 'new row for relation "devices" violates check constraint "devices_device_type_check" (device_type must be "phone" or "desktop")';
      if (row.device_uuid === "") return 'new row for relation "devices" violates check constraint "devices_device_uuid_check" (device_uuid must not be empty)';
      if (row.port !== null && row.port !== undefined && (Number(row.port) < 1 || Number(row.port) > 65535)) return 'new row for relation "devices" violates check constraint "devices_port_check" (port must be from 1 to 65535)';
      return undefined;
    },
  },
  transfer_history: {
    name: "transfer_history",
    owner: "user_id",
    primaryKey: "id",
    unique: [],
    columns: {
      id: { type: "uuid", nullable: false, default: "uuid" },
      user_id: { type: "uuid", nullable: false, default: "owner" },
      type: { type: "text", nullable: false, default: "file_transfer" },
      filename: { type: "text" },
      filesize_bytes: { type: "int" },
      folder_name: { type: "text" },
      status: { type: "text", nullable: false, default: "running" },
      sender_device: { type: "text" },
      receiver_device: { type: "text" },
      timestamp: { type: "timestamptz", nullable: false, default: "now" },
      is_read: { type: "bool", nullable: false, default: false },
      command_id: { type: "text" },
      count: { type: "int" },
      created_at: { type: "timestamptz", nullable: false, default: "now" },
      updated_at: { type: "timestamptz", nullable: false, default: "now" },
    },
    check: (row) => {
      if (!TRANSFER_TYPES.has(String(row.type))) return 'new row for relation "transfer_history" violates check constraint "transfer_history_type_check"';
      if (!TRANSFER_STATUSES.has(String(row.status))) return 'new row for relation "transfer_history" violates check constraint "transfer_history_status_check"';
      if (row.filesize_bytes !== null && row.filesize_bytes !== undefined && Number(row.filesize_bytes) < 0) return 'new row for relation "transfer_history" violates check constraint "transfer_history_filesize_bytes_check"';
      return undefined;
    },
  },
  profiles: {
    name: "profiles",
    owner: "id",
    primaryKey: "id",
    unique: ["username"],
    columns: {
      id: { type: "uuid", nullable: false, default: "owner" },
      username: { type: "text" },
      full_name: { type: "text" },
      profile_picture: { type: "text" },
      created_at: { type: "timestamptz", nullable: false, default: "now" },
      updated_at: { type: "timestamptz", nullable: false, default: "now" },
    },
  },
  user_settings: {
    name: "user_settings",
    owner: "user_id",
    primaryKey: "user_id",
    unique: [],
    columns: {
      user_id: { type: "uuid", nullable: false, default: "owner" },
      desktop_show_advanced_info: { type: "bool" },
      global_clipboard_sync: { type: "bool" },
      desktop_minimize_to_tray: { type: "bool" },
      desktop_auto_launch: { type: "bool" },
      clock_24h: { type: "bool" },
      use_system_locale: { type: "bool" },
      wallpaper_id: { type: "text" },
      clock_font: { type: "text" },
      date_format: { type: "text" },
      card_style: { type: "text" },
      frame_color: { type: "text" },
      notch_kind: { type: "text" },
      clock_scale: { type: "float" },
      date_scale: { type: "float" },
      frame_shine: { type: "bool" },
      bezel_width: { type: "float" },
      notification_mirroring_enabled: { type: "bool" },
      mirror_windows_toasts: { type: "bool" },
      mirror_audio_enabled: { type: "bool" },
      created_at: { type: "timestamptz", nullable: false, default: "now" },
      updated_at: { type: "timestamptz", nullable: false, default: "now" },
    },
  },
};

/** The embeddable links: a devices row names its peer by the peer's device_uuid. */
export const RELATIONS: Record<string, Relation[]> = {
  devices: [{ column: "paired_to", target: "devices", targetColumn: "device_uuid" }],
  transfer_history: [],
  profiles: [],
  user_settings: [],
};

export function tableDef(name: string): TableDef {
  const t = Object.hasOwn(TABLES, name) ? TABLES[name] : undefined;
  if (!t) throw restError(404, "PGRST205", `Could not find the table 'public.${name}' in the schema cache`);
  return t;
}

export function columnDef(table: TableDef, name: string): ColumnDef {
  const c = Object.hasOwn(table.columns, name) ? table.columns[name] : undefined;
  if (!c) throw restError(400, "42703", `column ${table.name}.${name} does not exist`);
  return c;
}

const UUID_RE = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
const TS_RE = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(Z|z|[+-]\d{2}(?::?\d{2})?)?$/;

/**
 * RFC 3339 text to the canonical form the database stores and returns:
 * UTC, microseconds without trailing zeros, offset written "+00:00".
 * The canonical texts sort in time order.
 */
export function canonicalTimestamp(text: string): string | undefined {
  const m = TS_RE.exec(text.trim());
  if (!m) return undefined;
  const [, y, mo, d, h, mi, s, frac, zone] = m;
  const year = Number(y), month = Number(mo), day = Number(d), hour = Number(h), minute = Number(mi), second = Number(s);
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return undefined;
  const base = Date.UTC(year, month - 1, day, hour, minute, second);
  const probe = new Date(base);
  if (probe.getUTCDate() !== day || probe.getUTCMonth() !== month - 1) return undefined;
  let offsetMinutes = 0;
  if (zone && zone !== "Z" && zone !== "z") {
    const sign = zone[0] === "-" ? -1 : 1;
    const digits = zone.slice(1).replace(":", "");
    const oh = Number(digits.slice(0, 2));
    const om = digits.length > 2 ? Number(digits.slice(2, 4)) : 0;
    if (oh > 15 || om > 59) return undefined;
    offsetMinutes = sign * (oh * 60 + om);
  }
  const utc = new Date(base - offsetMinutes * 60_000);
  if (Number.isNaN(utc.getTime()) || utc.getUTCFullYear() < 1 || utc.getUTCFullYear() > 9999) return undefined;
  const micros = (frac ?? "").padEnd(6, "0").slice(0, 6);
  const fraction = /^0+$/.test(micros) ? "" : "." + micros.replace(/0+$/, "");
  return utc.toISOString().slice(0, 19) + fraction + "+00:00";
}

export function nowTimestamp(): string {
  return canonicalTimestamp(new Date().toISOString())!;
}

function typeName(t: ColType): string {
  return { uuid: "uuid", text: "text", bool: "boolean", int: "bigint", float: "double precision", timestamptz: "timestamp with time zone" }[t];
}

function badInput(t: ColType, shown: string) {
  return restError(400, "22P02", `invalid input syntax for type ${typeName(t)}: "${shown}"`);
}

/** A JSON value from a request body, checked and converted for storage. */
export function toStored(col: ColumnDef, value: unknown): unknown {
  if (value === null) return null;
  const shown = typeof value === "string" ? value : JSON.stringify(value);
  switch (col.type) {
    case "uuid":
      if (typeof value !== "string" || !UUID_RE.test(value)) throw badInput("uuid", shown);
      return value.toLowerCase();
    case "text":
      if (typeof value !== "string") throw badInput("text", shown);
      return value;
    case "bool":
      if (typeof value !== "boolean") throw badInput("bool", shown);
      return value ? 1 : 0;
    case "int":
      if (typeof value !== "number" || !Number.isSafeInteger(value)) throw badInput("int", shown);
      return value;
    case "float":
      if (typeof value !== "number" || !Number.isFinite(value)) throw badInput("float", shown);
      return value;
    case "timestamptz": {
      const c = typeof value === "string" ? canonicalTimestamp(value) : undefined;
      if (c === undefined) throw badInput("timestamptz", shown);
      return c;
    }
  }
}

/** A filter's text operand, converted for comparison with the column. */
export function filterOperand(col: ColumnDef, text: string): unknown {
  switch (col.type) {
    case "uuid":
      if (!UUID_RE.test(text)) throw badInput("uuid", text);
      return text.toLowerCase();
    case "text":
      return text;
    case "bool": {
      const t = text.toLowerCase();
      if (t === "true" || t === "t") return 1;
      if (t === "false" || t === "f") return 0;
      throw badInput("bool", text);
    }
    case "int":
      if (!/^[+-]?\d{1,15}$/.test(text)) throw badInput("int", text);
      return Number(text);
    case "float": {
      const n = Number(text);
      if (text.trim() === "" || !Number.isFinite(n)) throw badInput("float", text);
      return n;
    }
    case "timestamptz": {
      const c = canonicalTimestamp(text);
      if (c === undefined) throw badInput("timestamptz", text);
      return c;
    }
  }
}

/** A stored value as JSON. */
export function fromStored(col: ColumnDef, value: unknown): unknown {
  if (value === null || value === undefined) return null;
  if (col.type === "bool") return value === 1 || value === true;
  return value;
}

export function defaultValue(col: ColumnDef, owner: string): unknown {
  switch (col.default) {
    case undefined:
      return null;
    case "uuid":
      return randomUUID();
    case "now":
      return nowTimestamp();
    case "owner":
      return owner;
    default:
      return typeof col.default === "boolean" ? (col.default ? 1 : 0) : col.default;
  }
}

export function sqlType(t: ColType): string {
  return t === "int" || t === "bool" ? "INTEGER" : t === "float" ? "REAL" : "TEXT";
}
