// The History view's filters, grouping and labels.

import { isReceived, type DeviceMap, type HistoryRow } from "../../stores/history";

export type TypeFilter = "all" | "received" | "sent" | "command";
export type StatusFilter = "all" | "successful" | "failed" | "running" | "paused";

export interface Group {
  row: HistoryRow;
  count: number;
}

export function passesFilters(row: HistoryRow, map: DeviceMap, type: TypeFilter, status: StatusFilter, query: string): boolean {
  if (row.type === "command") {
    if (type !== "all" && type !== "command") return false;
  } else {
    if (type === "command") return false;
    if (type === "sent" && isReceived(row, map)) return false;
    if (type === "received" && !isReceived(row, map)) return false;
  }
  if (status !== "all" && row.status !== status) return false;
  return (row.filename || row.command_id || "").toLowerCase().includes(query.toLowerCase());
}

/** Consecutive command rows of the same command fold into one, their counts added. */
export function groupRows(rows: HistoryRow[]): Group[] {
  const out: Group[] = [];
  for (const row of rows) {
    const last = out[out.length - 1];
    if (row.type === "command" && last && last.row.type === "command" && last.row.command_id === row.command_id) last.count += row.count ?? 1;
    else out.push({ row, count: row.count ?? 1 });
  }
  return out;
}

/** The time of a row: a time within a day, a weekday and time within a week, else month and day. */
export function timeLabel(ts: string, clock24h: boolean, now = Date.now(), locale?: string): string {
  const t = new Date(ts);
  const h = (now - t.getTime()) / 3_600_000;
  const time: Intl.DateTimeFormatOptions = { hour: "2-digit", minute: "2-digit", hour12: !clock24h };
  if (h < 24) return t.toLocaleTimeString(locale, time);
  if (h < 168) return t.toLocaleString(locale, { weekday: "short", ...time });
  return t.toLocaleDateString(locale, { month: "short", day: "numeric" });
}

export interface Totals {
  all: number;
  sent: number;
  received: number;
  failed: number;
  bytes: number;
}

/**
 * The History view's totals: "Total Transfers" counts every transfer its list
 * shows (files and clipboard pushes, not commands); the files' own figures
 * count files.
 */
export function historyTotals(rows: HistoryRow[], map: DeviceMap): Totals {
  const files = rows.filter((r) => r.type === "file_transfer");
  return {
    all: rows.filter((r) => r.type !== "command").length,
    sent: files.filter((r) => !isReceived(r, map)).length,
    received: files.filter((r) => isReceived(r, map)).length,
    failed: files.filter((r) => r.status === "failed").length,
    bytes: files.filter((r) => r.status === "successful").reduce((a, r) => a + (r.filesize_bytes ?? 0), 0),
  };
}
