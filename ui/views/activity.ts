// How transfer rows read on the page: their titles, command labels, sizes,
// relative times and the clipboard-sync label.

import type { HistoryRow } from "../stores/history";

const COMMAND_LABELS: Record<string, string> = {
  shutdown: "Shutdown PC",
  restart: "Restart PC",
  hibernate: "Hibernate PC",
  lock: "Lock PC",
  sleep: "Sleep PC",
  wake: "Wake PC",
  media_prev: "Previous Track",
  media_playpause: "Play/Pause",
  media_next: "Next Track",
  volume_up: "Volume Up",
  volume_down: "Volume Down",
  media_mute: "Mute/Unmute",
};

export function commandLabel(id: string | null | undefined): string {
  if (!id) return "Unknown Command";
  if (Object.hasOwn(COMMAND_LABELS, id)) return COMMAND_LABELS[id];
  return id
    .replace(/_/g, " ")
    .split(" ")
    .map((w) => (w ? w[0].toUpperCase() + w.slice(1) : w))
    .map((w) => (w === "Pc" ? "PC" : w))
    .join(" ");
}

export function rowTitle(row: Pick<HistoryRow, "type" | "filename" | "command_id">): string {
  if (row.type === "command") return commandLabel(row.command_id);
  if (row.type === "clipboard") return "Clipboard";
  if (row.type === "clipboard_image") return "Clipboard image";
  return row.filename || commandLabel(row.command_id);
}

const UNITS = ["Bytes", "KB", "MB", "GB", "TB", "PB"];
const exponent = (x: number) => Math.floor(Math.log(x) / Math.log(1000));

/** The Dashboard's size: 1.5 MB, 2 GB, 999 Bytes; 0 reads "0 MB". */
export function dashboardSize(x: number): string {
  if (x === 0) return "0 MB";
  const e = Math.min(exponent(x), UNITS.length - 1);
  if (e <= 0) return `${x} Bytes`;
  return `${Number((x / 1000 ** e).toFixed(1))} ${UNITS[e]}`;
}

/** Quick Stats' size: 1.0 MB, 2.50 GB. */
export function quickStatsSize(x: number): string {
  if (x === 0) return "0 MB";
  const e = Math.min(exponent(x), UNITS.length - 1);
  if (e <= 0) return `${x} Bytes`;
  return `${(x / 1000 ** e).toFixed(e >= 3 ? 2 : 1)} ${UNITS[e]}`;
}

/** History's and Send Files' size: two decimals at most, up to TB; 0 reads "0 Bytes". */
export function sizeLabel(x: number | null | undefined): string {
  if (!x || x <= 0) return "0 Bytes";
  const e = Math.max(0, Math.min(4, Math.floor(Math.log(x) / Math.log(1000))));
  return `${Number((x / 1000 ** e).toFixed(2))} ${UNITS[e]}`;
}

export function relativeTime(ts: string, now = Date.now()): string {
  const t = Date.parse(ts);
  const s = (now - t) / 1000;
  if (s < 60) return "Just now";
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  if (s < 7 * 86400) return `${Math.floor(s / 86400)}d ago`;
  return new Date(t).toLocaleDateString();
}

/** The newest clipboard row's time, or null. */
export function lastClipboardTime(rows: HistoryRow[]): number | null {
  let best: number | null = null;
  for (const r of rows) {
    if (r.type !== "clipboard" && r.type !== "clipboard_image") continue;
    const t = Date.parse(r.timestamp);
    if (!Number.isNaN(t) && (best === null || t > best)) best = t;
  }
  return best;
}

export function clipboardLabel(time: number | null, now = Date.now()): string {
  if (time === null) return "Never";
  const s = Math.max(0, now - time) / 1000;
  const days = Math.floor(s / 86400);
  if (s < 60) return "Just now";
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  if (days < 7) return `${days}d ago`;
  if (days < 35) return `${Math.floor(days / 7)}w ago`;
  if (Math.floor(days / 30) < 12) return `${Math.floor(days / 30)}mo ago`;
  return `${Math.floor(days / 365)}y ago`;
}

export type FileKind = "image" | "video" | "audio" | "archive" | "file";
const KINDS: [FileKind, string[]][] = [
  ["image", ["jpg", "jpeg", "png", "gif", "svg", "webp", "heic"]],
  ["video", ["mp4", "avi", "mov", "wmv", "flv", "webm", "mkv"]],
  ["audio", ["mp3", "wav", "flac", "aac", "ogg", "m4a"]],
  ["archive", ["zip", "rar", "7z", "tar", "gz"]],
];
export function fileKind(name: string | null | undefined): FileKind {
  if (!name || !name.includes(".")) return "file";
  const ext = name.slice(name.lastIndexOf(".") + 1).toLowerCase();
  return KINDS.find(([, exts]) => exts.includes(ext))?.[0] ?? "file";
}
