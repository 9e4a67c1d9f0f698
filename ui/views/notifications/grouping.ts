// Mirrored notifications grouped by app, and the times shown on their cards.

import type { AncsNotification } from "../../stores/ancs";

export interface AppGroup {
  appId: string;
  appName: string;
  items: AncsNotification[];
  newest: number;
}

const ANCS_DATE = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})$/;

/** The phone's own time stamp (local time) when it sent one, else the time it arrived. */
export function notificationTime(n: Pick<AncsNotification, "date" | "received_at">): number {
  const m = ANCS_DATE.exec(n.date ?? "");
  if (m) {
    const [y, mo, d, h, mi, s] = m.slice(1).map(Number);
    return new Date(y, mo - 1, d, h, mi, s).getTime();
  }
  return n.received_at * 1000;
}

export function relativeTime(t: number, now: number = Date.now()): string {
  const d = now - t;
  if (d < 60_000) return "now";
  const m = Math.floor(d / 60_000);
  if (m < 60) return `${m}m ago`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ago`;
  return `${Math.floor(h / 24)}d ago`;
}

/** Groups by app id; each group newest first, groups by their newest item. */
export function groupByApp(list: readonly AncsNotification[]): AppGroup[] {
  const groups = new Map<string, AppGroup>();
  for (const n of list) {
    let g = groups.get(n.app_id);
    if (!g) groups.set(n.app_id, (g = { appId: n.app_id, appName: n.app_name, items: [], newest: 0 }));
    g.items.push(n);
  }
  const out = [...groups.values()];
  for (const g of out) {
    const times = new Map(g.items.map((n) => [n, notificationTime(n)]));
    g.items.sort((a, b) => times.get(b)! - times.get(a)!);
    g.newest = times.get(g.items[0])!;
  }
  return out.sort((a, b) => b.newest - a.newest);
}

/** The name a card shows for an app. */
export function displayAppName(raw: string): string {
  return raw === "MOUserNotifications" ? "Journal" : raw;
}
