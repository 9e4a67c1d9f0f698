// The Send Files view's list logic: the staging list, the queue's speed and
// the per-row progress.

export interface OutgoingRow {
  transfer_id: string;
  filename: string;
  total_size: number;
  served: number;
  folder_name: string | null;
  paused: boolean;
}

/** Appends paths in order, skipping empty ones and those already staged. */
export function addPaths(list: string[], paths: string[]): string[] {
  const out = [...list];
  for (const p of paths) if (p && !out.includes(p)) out.push(p);
  return out;
}

/** Swaps entry i with its neighbour (-1 earlier, +1 later); unchanged when that would leave the list. */
export function swap<T>(list: T[], i: number, dir: -1 | 1): T[] {
  const j = i + dir;
  if (i < 0 || i >= list.length || j < 0 || j >= list.length) return list;
  const out = [...list];
  [out[i], out[j]] = [out[j], out[i]];
  return out;
}

/** The name an entry shows: the last non-empty component of its path. */
export function entryName(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : path;
}

export interface SpeedSample {
  sum: number;
  at: number;
}

/** The next speed (bytes per second) and sample after a poll at `now` (ms). */
export function nextSpeed(rows: OutgoingRow[], sample: SpeedSample, speed: number, now: number): { speed: number; sample: SpeedSample } {
  const sum = rows.reduce((a, r) => a + (r.served || 0), 0);
  const dt = (now - sample.at) / 1000;
  if (dt <= 0.2) return { speed, sample };
  return { speed: rows.length === 0 ? 0 : Math.max(0, (sum - sample.sum) / dt), sample: { sum, at: now } };
}

export function progress(row: OutgoingRow, speed: number): { percent: number; secondsLeft: number | null } {
  const percent = row.total_size > 0 ? Math.min(100, (row.served / row.total_size) * 100) : 0;
  const remaining = Math.max(0, row.total_size - row.served);
  return { percent, secondsLeft: speed > 1000 ? Math.round(remaining / speed) : null };
}
