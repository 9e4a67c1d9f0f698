// Transfer figures of the Dashboard's cards and the sidebar's Quick Stats.

import { isReceived, type DeviceMap, type HistoryRow } from "../../stores/history";

export interface Figures {
  sent: number;
  received: number;
  bytes: number;
}

/** Successful file transfers, counted by direction, at or after `since` (ms) when given. */
export function figures(rows: HistoryRow[], map: DeviceMap, since?: number): Figures {
  const out = { sent: 0, received: 0, bytes: 0 };
  for (const r of rows) {
    if (r.type !== "file_transfer" || r.status !== "successful") continue;
    out.bytes += r.filesize_bytes ?? 0;
    if (since !== undefined && !(Date.parse(r.timestamp) >= since)) continue;
    if (isReceived(r, map)) out.received++;
    else out.sent++;
  }
  return out;
}

export function localMidnight(now = new Date()): number {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
}
