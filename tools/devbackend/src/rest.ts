// The table routes: select, insert, upsert, update and delete, each limited to
// the caller's own rows. Column names come only from the schema (checked before
// any SQL is built) and every value travels as a bound parameter.

import type { Db } from "./db.js";
import { quoteIdent as q } from "./db.js";
import { isPlainObject, restError } from "./http_util.js";
import type { FilterNode, ParsedQuery, Prefer, SelectItem } from "./query.js";
import {
  RELATIONS,
  columnDef,
  defaultValue,
  filterOperand,
  fromStored,
  nowTimestamp,
  tableDef,
  toStored,
  type TableDef,
} from "./schema.js";

export interface Caller {
  role: "anon" | "authenticated";
  /** The account id; empty for anon. */
  sub: string;
  email: string;
}

type Row = Record<string, unknown>;

interface Where {
  sql: string;
  params: unknown[];
}

/** A like pattern ("*" or "%" any run, "_" one character) as a case-sensitive GLOB. */
function likeToGlob(pattern: string): string {
  let out = "";
  for (const ch of pattern) {
    if (ch === "*" || ch === "%") out += "*";
    else if (ch === "_") out += "?";
    else if (ch === "?" || ch === "[" || ch === "]") out += `[${ch}]`;
    else out += ch;
  }
  return out;
}

/** The same pattern for SQLite's LIKE, which ignores ASCII case as ilike does. */
function likeToLike(pattern: string): string {
  return pattern.replace(/\\/g, "\\\\").replace(/\*/g, "%");
}

function conditionSql(table: TableDef, node: FilterNode, params: unknown[]): string {
  if (node.kind !== "cond") {
    const parts = node.items.map((n) => conditionSql(table, n, params));
    const joined = `(${parts.join(node.kind === "and" ? " AND " : " OR ")})`;
    return node.negate ? `NOT ${joined}` : joined;
  }
  const col = columnDef(table, node.column);
  const c = q(node.column);
  let sql: string;
  switch (node.op) {
    case "in": {
      const list = node.value as string[];
      if (list.length === 0) sql = "0";
      else {
        for (const v of list) params.push(filterOperand(col, v));
        sql = `${c} IN (${list.map(() => "?").join(", ")})`;
      }
      break;
    }
    case "is": {
      const v = node.value as string;
      if (v === "null" || v === "unknown") sql = `${c} IS NULL`;
      else {
        if (col.type !== "bool") throw restError(400, "42804", `argument of IS ${v.toUpperCase()} must be type boolean, not type of column ${table.name}.${node.column}`);
        sql = `${c} IS ${v === "true" ? 1 : 0}`;
      }
      break;
    }
    case "like":
      params.push(likeToGlob(node.value as string));
      sql = `${c} GLOB ?`;
      break;
    case "ilike":
      params.push(likeToLike(node.value as string));
      sql = `${c} LIKE ? ESCAPE '\\'`;
      break;
    default: {
      const sym = { eq: "=", neq: "<>", gt: ">", gte: ">=", lt: "<", lte: "<=" }[node.op];
      params.push(filterOperand(col, node.value as string));
      sql = `${c} ${sym} ?`;
    }
  }
  return node.negate ? `NOT (${sql})` : sql;
}

/** The owner rule plus the request's filters. */
function whereFor(table: TableDef, caller: Caller, filters: FilterNode[]): Where {
  const params: unknown[] = [];
  if (caller.role !== "authenticated") return { sql: "0", params };
  const parts = [`${q(table.owner)} = ?`];
  params.push(caller.sub);
  for (const f of filters) parts.push(conditionSql(table, f, params));
  return { sql: parts.join(" AND "), params };
}

export function toJsonRow(table: TableDef, stored: Row): Row {
  const out: Row = {};
  for (const [name, col] of Object.entries(table.columns)) out[name] = fromStored(col, stored[name]);
  return out;
}

interface Embed {
  alias: string;
  relation: { column: string; target: TableDef; targetColumn: string };
  inner: boolean;
  items: SelectItem[];
  filters: FilterNode[];
}

function resolveEmbeds(table: TableDef, select: SelectItem[], query: ParsedQuery): Embed[] {
  const embeds: Embed[] = [];
  for (const item of select) {
    if (item.kind !== "embed") continue;
    const rel = RELATIONS[table.name].find((r) => r.column === item.relation || r.target === item.relation);
    if (!rel) {
      throw restError(400, "PGRST200", `Could not find a relationship between '${table.name}' and '${item.relation}' in the schema cache`, null,
        `The only embeddable link of ${table.name} is ${RELATIONS[table.name].map((r) => r.column).join(", ") || "none"}.`);
    }
    if (item.items.some((i) => i.kind === "embed")) {
      throw restError(400, "PGRST100", `"failed to parse select parameter" (${item.alias})`, "This backend embeds one level only.");
    }
    embeds.push({
      alias: item.alias,
      relation: { column: rel.column, target: tableDef(rel.target), targetColumn: rel.targetColumn },
      inner: item.inner,
      items: item.items,
      filters: query.embedFilters.get(item.alias) ?? [],
    });
  }
  for (const alias of query.embedFilters.keys()) {
    if (!embeds.some((e) => e.alias === alias)) {
      throw restError(400, "PGRST108", `'${alias}' is not an embedded resource in this request`, null, `Add ${alias} to the select parameter to filter on it.`);
    }
  }
  return embeds;
}

function project(db: Db, caller: Caller, table: TableDef, row: Row, items: SelectItem[], embeds: Embed[]): Row | undefined {
  const out: Row = {};
  for (const item of items) {
    if (item.kind === "star") Object.assign(out, row);
    else if (item.kind === "column") {
      columnDef(table, item.column);
      out[item.alias] = row[item.column];
    } else {
      const e = embeds.find((x) => x.alias === item.alias)!;
      const key = row[e.relation.column];
      let linked: Row | null = null;
      if (key !== null && key !== undefined) {
        const where = whereFor(e.relation.target, caller, e.filters);
        const found = db
          .prepare(`SELECT * FROM ${q(e.relation.target.name)} WHERE ${q(e.relation.targetColumn)} = ? AND ${where.sql} LIMIT 1`)
          .get(key, ...where.params) as Row | undefined;
        if (found) linked = project(db, caller, e.relation.target, toJsonRow(e.relation.target, found), e.items, []) ?? null;
      }
      if (linked === null && e.inner) return undefined;
      out[item.alias] = linked;
    }
  }
  return out;
}

function checkSelectColumns(table: TableDef, items: SelectItem[]): void {
  for (const item of items) if (item.kind === "column") columnDef(table, item.column);
}

export interface SelectResult {
  rows: Row[];
  total: number | undefined;
}

export function selectRows(db: Db, caller: Caller, tableName: string, query: ParsedQuery, wantCount: boolean): SelectResult {
  const table = tableDef(tableName);
  checkSelectColumns(table, query.select);
  const embeds = resolveEmbeds(table, query.select, query);
  for (const e of embeds) checkSelectColumns(e.relation.target, e.items);
  const where = whereFor(table, caller, query.filters);
  const order = query.order.map((o) => {
    columnDef(table, o.column);
    return `${q(o.column)} IS NULL ${o.nullsFirst ? "DESC" : "ASC"}, ${q(o.column)} ${o.desc ? "DESC" : "ASC"}`;
  });
  const hasInner = embeds.some((e) => e.inner);
  let sql = `SELECT * FROM ${q(table.name)} WHERE ${where.sql}`;
  if (order.length > 0) sql += ` ORDER BY ${order.join(", ")}`;
  else sql += " ORDER BY rowid";
  const params = [...where.params];
  // An inner embed drops rows after the fetch, so paging must wait until then.
  if (!hasInner && (query.limit !== undefined || query.offset !== undefined)) {
    sql += " LIMIT ? OFFSET ?";
    params.push(query.limit ?? -1, query.offset ?? 0);
  }
  const stored = db.prepare(sql).all(...params) as Row[];
  let rows: Row[] = [];
  for (const s of stored) {
    const r = project(db, caller, table, toJsonRow(table, s), query.select, embeds);
    if (r) rows.push(r);
  }
  let total: number | undefined;
  if (hasInner) {
    total = rows.length;
    const start = query.offset ?? 0;
    rows = rows.slice(start, query.limit === undefined ? undefined : start + query.limit);
  } else if (wantCount) {
    total = (db.prepare(`SELECT count(*) AS n FROM ${q(table.name)} WHERE ${where.sql}`).get(...where.params) as { n: number }).n;
  }
  return { rows, total };
}

function checkBodyColumns(table: TableDef, obj: Row, allowed: string[] | undefined): Row {
  const out: Row = {};
  for (const [k, v] of Object.entries(obj)) {
    if (allowed && !allowed.includes(k)) continue;
    if (!Object.hasOwn(table.columns, k)) {
      throw restError(400, "PGRST204", `Could not find the '${k}' column of '${table.name}' in the schema cache`);
    }
    out[k] = toStored(table.columns[k], v);
  }
  return out;
}

function rlsViolation(table: TableDef, status = 403) {
  return restError(status, "42501", `new row violates row-level security policy for table "${table.name}"`);
}

/** Not-null, check and uniqueness rules of a finished row. */
function checkRow(db: Db, table: TableDef, row: Row, selfKey: unknown): void {
  for (const [name, col] of Object.entries(table.columns)) {
    if (col.nullable === false && (row[name] === null || row[name] === undefined)) {
      throw restError(400, "23502", `null value in column "${name}" of relation "${table.name}" violates not-null constraint`);
    }
  }
  const why = table.check?.(Object.fromEntries(Object.entries(table.columns).map(([n, c]) => [n, fromStored(c, row[n])])));
  if (why) throw restError(400, "23514", why);
  for (const u of [table.primaryKey, ...table.unique]) {
    const v = row[u];
    if (v === null || v === undefined) continue;
    const clash = db.prepare(`SELECT ${q(table.primaryKey)} AS k FROM ${q(table.name)} WHERE ${q(u)} = ?`).get(v) as { k: unknown } | undefined;
    if (clash && clash.k !== selfKey) {
      throw restError(409, "23505", `duplicate key value violates unique constraint "${table.name}_${u}_key"`, `Key (${u})=(${String(v)}) already exists.`);
    }
  }
}

function insertStored(db: Db, table: TableDef, row: Row): Row {
  checkRow(db, table, row, undefined);
  const names = Object.keys(table.columns);
  db.prepare(`INSERT INTO ${q(table.name)} (${names.map(q).join(", ")}) VALUES (${names.map(() => "?").join(", ")})`).run(...names.map((n) => row[n] ?? null));
  return db.prepare(`SELECT * FROM ${q(table.name)} WHERE ${q(table.primaryKey)} = ?`).get(row[table.primaryKey]) as Row;
}

function updateStored(db: Db, table: TableDef, existing: Row, changes: Row): Row {
  const next: Row = { ...existing, ...changes };
  if ("updated_at" in table.columns && !("updated_at" in changes)) next.updated_at = nowTimestamp();
  checkRow(db, table, next, existing[table.primaryKey]);
  const names = Object.keys(table.columns);
  db.prepare(`UPDATE ${q(table.name)} SET ${names.map((n) => `${q(n)} = ?`).join(", ")} WHERE ${q(table.primaryKey)} = ?`).run(
    ...names.map((n) => next[n] ?? null),
    existing[table.primaryKey],
  );
  return db.prepare(`SELECT * FROM ${q(table.name)} WHERE ${q(table.primaryKey)} = ?`).get(next[table.primaryKey]) as Row;
}

function projectAll(db: Db, caller: Caller, table: TableDef, stored: Row[], query: ParsedQuery): Row[] {
  checkSelectColumns(table, query.select);
  const embeds = resolveEmbeds(table, query.select, query);
  const out: Row[] = [];
  for (const s of stored) {
    const r = project(db, caller, table, toJsonRow(table, s), query.select, embeds);
    if (r) out.push(r);
  }
  return out;
}

export function insertRows(db: Db, caller: Caller, tableName: string, body: unknown, query: ParsedQuery, prefer: Prefer): Row[] {
  const table = tableDef(tableName);
  const objects = Array.isArray(body) ? body : [body];
  if (body === undefined || objects.some((o) => !isPlainObject(o))) {
    throw restError(400, "PGRST102", "The body must be a JSON object or an array of JSON objects.");
  }
  if (query.columns) for (const c of query.columns) columnDef(table, c);
  if (caller.role !== "authenticated") throw rlsViolation(table, 401);
  let conflict: string | undefined;
  if (prefer.resolution) {
    const cols = query.onConflict ?? [table.primaryKey];
    if (cols.length !== 1 || !(cols[0] === table.primaryKey || table.unique.includes(cols[0]))) {
      for (const c of cols) columnDef(table, c);
      throw restError(400, "42P10", "there is no unique or exclusion constraint matching the ON CONFLICT specification", null,
        `${table.name} is unique on ${[table.primaryKey, ...table.unique].join(" and ")}.`);
    }
    conflict = cols[0];
  }
  return db.transaction(() => {
    const written: Row[] = [];
    for (const obj of objects as Row[]) {
      const given = checkBodyColumns(table, obj, query.columns);
      if (table.owner in given && given[table.owner] !== caller.sub) throw rlsViolation(table);
      given[table.owner] = caller.sub;
      if (conflict !== undefined && given[conflict] !== undefined && given[conflict] !== null) {
        const existing = db.prepare(`SELECT * FROM ${q(table.name)} WHERE ${q(conflict)} = ?`).get(given[conflict]) as Row | undefined;
        if (existing) {
          // Another account's row is invisible here; taking it over is refused.
          if (existing[table.owner] !== caller.sub) throw restError(403, "42501", `new row violates row-level security policy (USING expression) for table "${table.name}"`);
          if (prefer.resolution === "ignore-duplicates") continue;
          written.push(updateStored(db, table, existing, given));
          continue;
        }
      }
      const row: Row = {};
      for (const [name, col] of Object.entries(table.columns)) row[name] = name in given ? given[name] : defaultValue(col, caller.sub);
      written.push(insertStored(db, table, row));
    }
    return projectAll(db, caller, table, written, query);
  })();
}

export function updateRows(db: Db, caller: Caller, tableName: string, body: unknown, query: ParsedQuery): Row[] {
  const table = tableDef(tableName);
  if (!isPlainObject(body)) throw restError(400, "PGRST102", "The body of an update must be a JSON object.");
  const changes = checkBodyColumns(table, body, query.columns);
  if (table.owner in changes && changes[table.owner] !== caller.sub) throw rlsViolation(table);
  const where = whereFor(table, caller, query.filters);
  return db.transaction(() => {
    const targets = db.prepare(`SELECT * FROM ${q(table.name)} WHERE ${where.sql} ORDER BY rowid`).all(...where.params) as Row[];
    const written = targets.map((t) => updateStored(db, table, t, changes));
    return projectAll(db, caller, table, written, query);
  })();
}

export function deleteRows(db: Db, caller: Caller, tableName: string, query: ParsedQuery): Row[] {
  const table = tableDef(tableName);
  checkSelectColumns(table, query.select);
  const where = whereFor(table, caller, query.filters);
  return db.transaction(() => {
    const targets = db.prepare(`SELECT * FROM ${q(table.name)} WHERE ${where.sql} ORDER BY rowid`).all(...where.params) as Row[];
    const shown = projectAll(db, caller, table, targets, { ...query, embedFilters: new Map(), select: query.select.filter((s) => s.kind !== "embed") });
    db.prepare(`DELETE FROM ${q(table.name)} WHERE ${where.sql}`).run(...where.params);
    return shown;
  })();
}
