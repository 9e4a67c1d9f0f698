// Parser of the REST query string: column lists with embedded peers, filters
// (col=op.value, or=(...), and=(...), not.), order, limit and offset. It only
// builds a description; names are checked against the schema when it runs.

import { restError } from "./http_util.js";

export type Op = "eq" | "neq" | "gt" | "gte" | "lt" | "lte" | "like" | "ilike" | "in" | "is";
const OPS = new Set<Op>(["eq", "neq", "gt", "gte", "lt", "lte", "like", "ilike", "in", "is"]);

export interface Cond {
  kind: "cond";
  column: string;
  op: Op;
  negate: boolean;
  /** The operand; a list for "in". */
  value: string | string[];
}

export interface Logic {
  kind: "and" | "or";
  negate: boolean;
  items: FilterNode[];
}

export type FilterNode = Cond | Logic;

export type SelectItem =
  | { kind: "star" }
  | { kind: "column"; column: string; alias: string }
  | { kind: "embed"; alias: string; relation: string; inner: boolean; items: SelectItem[] };

export interface OrderItem {
  column: string;
  desc: boolean;
  nullsFirst: boolean;
}

export interface ParsedQuery {
  select: SelectItem[];
  filters: FilterNode[];
  /** Filters on embedded resources, by the embed's alias. */
  embedFilters: Map<string, FilterNode[]>;
  order: OrderItem[];
  limit: number | undefined;
  offset: number | undefined;
  onConflict: string[] | undefined;
  columns: string[] | undefined;
}

const IDENT = /^[A-Za-z_][A-Za-z0-9_]*$/;

function parseError(message: string, details: string | null = null) {
  return restError(400, "PGRST100", message, details);
}

function ident(text: string, what: string): string {
  const t = text.trim();
  if (!IDENT.test(t)) throw parseError(`"failed to parse ${what}" (${text})`, `"${text}" is not a plain column name`);
  return t;
}

/** Splits at commas that are outside parentheses and double quotes. */
export function splitTopLevel(text: string): string[] {
  const out: string[] = [];
  let depth = 0;
  let quoted = false;
  let cur = "";
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (quoted) {
      if (ch === "\\" && i + 1 < text.length) {
        cur += ch + text[++i];
        continue;
      }
      if (ch === '"') quoted = false;
      cur += ch;
      continue;
    }
    if (ch === '"') quoted = true;
    else if (ch === "(") depth++;
    else if (ch === ")") {
      depth--;
      if (depth < 0) throw parseError(`"failed to parse" (${text})`, "unbalanced parentheses");
    } else if (ch === "," && depth === 0) {
      out.push(cur);
      cur = "";
      continue;
    }
    cur += ch;
  }
  if (depth !== 0 || quoted) throw parseError(`"failed to parse" (${text})`, "unbalanced parentheses or quotes");
  out.push(cur);
  return out;
}

function unquote(v: string): string {
  if (v.length >= 2 && v.startsWith('"') && v.endsWith('"')) return v.slice(1, -1).replace(/\\(.)/g, "$1");
  return v;
}

/** "op.value" or "not.op.value" for a column. */
export function parseOperation(column: string, text: string, inLogic = false): Cond {
  let rest = text;
  let negate = false;
  if (rest.startsWith("not.")) {
    negate = true;
    rest = rest.slice(4);
  }
  const dot = rest.indexOf(".");
  const opText = dot < 0 ? rest : rest.slice(0, dot);
  if (!OPS.has(opText as Op)) {
    throw parseError(`"failed to parse filter (${text})" (line 1, column 1)`, `unknown operator "${opText}"; use one of ${[...OPS].join(", ")}`);
  }
  const op = opText as Op;
  if (dot < 0) throw parseError(`"failed to parse filter (${text})"`, `the operator "${op}" needs a value after a full stop`);
  const operand = rest.slice(dot + 1);
  if (op === "in") {
    if (!operand.startsWith("(") || !operand.endsWith(")")) throw parseError(`"failed to parse filter (${text})"`, "in. needs a parenthesised list such as in.(a,b)");
    const inner = operand.slice(1, -1);
    const items = inner === "" ? [] : splitTopLevel(inner).map((s) => unquote(s.trim()));
    return { kind: "cond", column, op, negate, value: items };
  }
  if (op === "is") {
    const v = operand.toLowerCase();
    if (!["null", "true", "false", "unknown"].includes(v)) throw parseError(`"failed to parse filter (${text})"`, "is. takes null, true, false or unknown");
    return { kind: "cond", column, op, negate, value: v };
  }
  return { kind: "cond", column, op, negate, value: inLogic ? unquote(operand) : operand };
}

/** The items of or=(...) / and=(...): "col.op.val", "and(...)", "not.or(...)". */
const MAX_LOGIC_DEPTH = 16;

function parseLogicItems(text: string, depth = 1): FilterNode[] {
  if (depth > MAX_LOGIC_DEPTH) throw parseError(`"failed to parse logic tree"`, `logic filters nest at most ${MAX_LOGIC_DEPTH} levels deep`);
  if (!text.startsWith("(") || !text.endsWith(")")) throw parseError(`"failed to parse logic tree (${text})"`, "a logic filter needs a parenthesised list such as or=(a.eq.1,b.eq.2)");
  const inner = text.slice(1, -1);
  if (inner.trim() === "") throw parseError(`"failed to parse logic tree (${text})"`, "the list is empty");
  return splitTopLevel(inner).map((raw) => {
    const item = raw.trim();
    const m = /^(not\.)?(and|or)(\(.*\))$/s.exec(item);
    if (m) return { kind: m[2] as "and" | "or", negate: m[1] !== undefined, items: parseLogicItems(m[3], depth + 1) };
    const dot = item.indexOf(".");
    if (dot <= 0) throw parseError(`"failed to parse logic tree (${text})"`, `"${item}" is not of the form column.operator.value`);
    return parseOperation(ident(item.slice(0, dot), "logic tree"), item.slice(dot + 1), true);
  });
}

export function parseSelect(text: string): SelectItem[] {
  if (text.trim() === "") return [{ kind: "star" }];
  return splitTopLevel(text).map((raw): SelectItem => {
    const item = raw.trim();
    if (item === "*") return { kind: "star" };
    const open = item.indexOf("(");
    if (open >= 0) {
      if (!item.endsWith(")")) throw parseError(`"failed to parse select parameter (${text})"`, `"${item}" has unbalanced parentheses`);
      let head = item.slice(0, open);
      const body = item.slice(open + 1, -1);
      let alias: string | undefined;
      const colon = head.indexOf(":");
      if (colon >= 0) {
        alias = ident(head.slice(0, colon), "select parameter");
        head = head.slice(colon + 1);
      }
      const [rel, ...hints] = head.split("!");
      const relation = ident(rel, "select parameter");
      let inner = false;
      for (const h of hints) {
        if (h === "inner") inner = true;
        else if (h === "left") inner = false;
        else ident(h, "select parameter");
      }
      return { kind: "embed", alias: alias ?? relation, relation, inner, items: parseSelect(body) };
    }
    let head = item;
    const cast = head.indexOf("::");
    if (cast >= 0) head = head.slice(0, cast);
    let alias: string | undefined;
    const colon = head.indexOf(":");
    if (colon >= 0) {
      alias = ident(head.slice(0, colon), "select parameter");
      head = head.slice(colon + 1);
    }
    const column = ident(head, "select parameter");
    return { kind: "column", column, alias: alias ?? column };
  });
}

export function parseOrder(text: string): OrderItem[] {
  return splitTopLevel(text).map((raw) => {
    const parts = raw.trim().split(".");
    const column = ident(parts[0], "order parameter");
    let desc = false;
    let nullsFirst: boolean | undefined;
    for (const p of parts.slice(1)) {
      if (p === "asc") desc = false;
      else if (p === "desc") desc = true;
      else if (p === "nullsfirst") nullsFirst = true;
      else if (p === "nullslast") nullsFirst = false;
      else throw parseError(`"failed to parse order (${text})"`, `"${p}" is not asc, desc, nullsfirst or nullslast`);
    }
    // The database's default: nulls sort as the largest values.
    return { column, desc, nullsFirst: nullsFirst ?? desc };
  });
}

function parseCount(text: string, what: string): number {
  if (!/^\d{1,9}$/.test(text)) throw parseError(`"failed to parse ${what} parameter (${text})"`, `${what} must be a whole number of at least 0`);
  return Number(text);
}

/** Reads the query of a table request. `search` is the raw text after "?". */
export function parseQuery(search: string): ParsedQuery {
  const params = new URLSearchParams(search);
  const q: ParsedQuery = {
    select: [{ kind: "star" }],
    filters: [],
    embedFilters: new Map(),
    order: [],
    limit: undefined,
    offset: undefined,
    onConflict: undefined,
    columns: undefined,
  };
  const addFilter = (scope: string | undefined, node: FilterNode) => {
    if (scope === undefined) q.filters.push(node);
    else q.embedFilters.set(scope, [...(q.embedFilters.get(scope) ?? []), node]);
  };
  for (const [key, value] of params) {
    switch (key) {
      case "select":
        q.select = parseSelect(value);
        continue;
      case "order":
        q.order = parseOrder(value);
        continue;
      case "limit":
        q.limit = parseCount(value, "limit");
        continue;
      case "offset":
        q.offset = parseCount(value, "offset");
        continue;
      case "on_conflict":
        q.onConflict = splitTopLevel(value).map((c) => ident(c, "on_conflict parameter"));
        continue;
      case "columns":
        q.columns = splitTopLevel(value).map((c) => ident(unquote(c.trim()), "columns parameter"));
        continue;
      case "apikey":
        continue;
    }
    const logicKey = /^()(not\.)?(and|or)$/.exec(key) ?? /^([A-Za-z_][A-Za-z0-9_]*)\.(not\.)?(and|or)$/.exec(key);
    if (logicKey) {
      addFilter(logicKey[1] || undefined, { kind: logicKey[3] as "and" | "or", negate: logicKey[2] !== undefined, items: parseLogicItems(value) });
      continue;
    }
    const parts = key.split(".");
    let scope: string | undefined;
    let name = key;
    if (parts.length === 2) {
      scope = ident(parts[0], "filter");
      name = parts[1];
    } else if (parts.length > 2) {
      throw parseError(`"failed to parse filter (${key})"`, "only one level of embedded resource is supported");
    }
    addFilter(scope, parseOperation(ident(name, "filter"), value));
  }
  return q;
}

export interface Prefer {
  returnMode: "minimal" | "representation" | "headers-only" | undefined;
  resolution: "merge-duplicates" | "ignore-duplicates" | undefined;
  count: boolean;
}

export function parsePrefer(header: string | undefined): Prefer {
  const p: Prefer = { returnMode: undefined, resolution: undefined, count: false };
  if (!header) return p;
  for (const raw of header.split(",")) {
    const [k, v] = raw.trim().split("=").map((s) => s.trim());
    if (k === "return" && (v === "minimal" || v === "representation" || v === "headers-only")) p.returnMode = v;
    else if (k === "resolution" && (v === "merge-duplicates" || v === "ignore-duplicates")) p.resolution = v;
    else if (k === "count" && (v === "exact" || v === "planned" || v === "estimated")) p.count = true;
  }
  return p;
}
