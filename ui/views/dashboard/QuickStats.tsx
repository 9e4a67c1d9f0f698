// The sidebar's Quick Stats box and the "Clipboard Synced" line.

import { useEffect, useMemo, useState } from "react";
import { useHistoryStore } from "../../stores/history";
import { clipboardLabel, lastClipboardTime, quickStatsSize } from "../activity";
import { figures } from "./stats";

export function useClipboardLabel(): { label: string; time: number | null } {
  const rows = useHistoryStore((s) => s.rows);
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 20_000);
    return () => clearInterval(t);
  }, []);
  const time = useMemo(() => lastClipboardTime(rows), [rows]);
  return { label: clipboardLabel(time, now), time };
}

function Value({ loading, children }: { loading: boolean; children: React.ReactNode }) {
  return loading ? <span className="hl-skel inline-block h-4 w-12 rounded" /> : <span className="font-semibold text-white">{children}</span>;
}

export function QuickStats({ compact }: { compact: boolean }) {
  const rows = useHistoryStore((s) => s.rows);
  const map = useHistoryStore((s) => s.deviceMap);
  const loading = useHistoryStore((s) => s.loading);
  const f = useMemo(() => figures(rows, map), [rows, map]);
  const clip = useClipboardLabel();
  const clipTitle = clip.time === null ? "No clipboard sync recorded yet" : new Date(clip.time).toLocaleString();
  const clipValue = <span className={clip.time === null ? "text-gray-300" : "font-semibold text-indigo-300"} title={clipTitle}>{clip.label}</span>;
  const row = "flex items-center justify-between text-sm text-gray-300";
  return (
    <>
      <div className={`glass rounded-2xl ${compact ? "p-3" : "p-4"}`} data-testid="quick-stats">
        <h3 className="mb-3 text-sm font-semibold text-white">Quick Stats</h3>
        <div className={`flex flex-col ${compact ? "gap-1.5" : "gap-2.5"}`}>
          <div className={row}>Files Sent <Value loading={loading}>{f.sent}</Value></div>
          <div className={row}>Files Received <Value loading={loading}>{f.received}</Value></div>
          <div className={row}>Total Size <Value loading={loading}>{quickStatsSize(f.bytes)}</Value></div>
          {compact && <div className={row}>Clipboard Synced {clipValue}</div>}
        </div>
      </div>
      {!compact && (
        <div className="glass flex flex-wrap items-center justify-between gap-x-2 whitespace-nowrap rounded-2xl px-4 py-3 text-sm text-gray-300" data-testid="clipboard-synced">
          {/* Where the two do not fit on one line, the value moves below, whole. */}
          <span>Clipboard Synced:</span> <span className="ml-auto">{clipValue}</span>
        </div>
      )}
    </>
  );
}
