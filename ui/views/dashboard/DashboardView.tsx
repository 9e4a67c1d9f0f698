// The Dashboard: four stat cards, Recent Activity with actions on received
// files, and the paired phone's live state with shortcuts.

import { useEffect, useMemo, useState } from "react";
import { useTabs } from "../../app/tabContext";
import { invoke, listen } from "../../shell";
import { useConnectionStore, usePcName, usePhoneName } from "../../stores/connection";
import { isReceived, useHistoryStore, type HistoryRow } from "../../stores/history";
import { dashboardSize, relativeTime, rowTitle } from "../activity";
import { FileKindIcon } from "../FileKindIcon";
import { ArrowRightIcon, DownloadIcon, ExternalIcon, FolderIcon, InfoIcon, MonitorIcon, PhoneIcon, SendIcon, TrendIcon } from "../icons";
import { ClearDialog } from "../shared/ConfirmDialog";
import { figures, localMidnight } from "./stats";

interface ConnectionSummary {
  has_paired_devices: boolean;
  connected_devices: number;
  total_devices: number;
  status: string;
}

/** The program's connection summary and battery level: every 5 s, and at once when a phone pairs. */
export function useConnectionSummary(): { summary: ConnectionSummary; battery: number | null; fetched: boolean } {
  const [summary, setSummary] = useState<ConnectionSummary>({ has_paired_devices: false, connected_devices: 0, total_devices: 0, status: "no_devices" });
  const [battery, setBattery] = useState<number | null>(null);
  const [fetched, setFetched] = useState(false);
  useEffect(() => {
    let alive = true;
    const poll = async () => {
      try {
        const [s, d] = await Promise.all([invoke<ConnectionSummary>("get_connection_status"), invoke<{ battery_level?: number | null }>("get_connected_device_info")]);
        if (!alive) return;
        setSummary(s);
        setBattery(typeof d?.battery_level === "number" ? d.battery_level : null);
      } catch (e) {
        console.error("📊 dashboard fetch failed:", e);
      } finally {
        if (alive) setFetched(true);
      }
    };
    void poll();
    const t = setInterval(() => void poll(), 5_000);
    const stopPaired = listen("hl:paired", () => void poll());
    return () => {
      alive = false;
      clearInterval(t);
      stopPaired();
    };
  }, []);
  return { summary, battery, fetched };
}

/** A received file's action; nothing is invoked without a file name. */
export function fileAction(cmd: "open_received_file" | "show_in_folder" | "file_properties", filename: string | null): Promise<void> {
  if (!filename) return Promise.resolve();
  return invoke(cmd, { filename }).then(
    () => undefined,
    (e) => console.error(`${cmd} failed:`, e),
  );
}

/** The last-seen text of the Device panel. */
export function lastSeen(lastHeartbeat: number | null, nowSec = Date.now() / 1000): string {
  if (lastHeartbeat === null) return "N/A";
  const age = Math.floor(nowSec - lastHeartbeat);
  if (age < 60) return "Now";
  if (age < 3600) return `${Math.floor(age / 60)}m ago`;
  return `${Math.floor(age / 3600)}h ago`;
}

function StatCard({ label, icon, value }: { label: string; icon: React.ReactNode; value: string | number }) {
  return (
    <div className="glass hl-lift rounded-2xl p-5" data-stat={label}>
      <div className="flex items-center justify-between text-sm text-gray-400">
        {label}
        <span className="text-indigo-300">{icon}</span>
      </div>
      <div className="mt-3 text-2xl font-bold text-white">{value}</div>
    </div>
  );
}

function Direction({ received, pc, phone }: { received: boolean; pc: string; phone: string }) {
  const Pc = <span title={pc}><MonitorIcon size={13} /></span>;
  const Ph = <span title={phone}><PhoneIcon size={13} /></span>;
  return (
    <span className="flex shrink-0 items-center gap-1 text-gray-400" data-direction={received ? "received" : "sent"}>
      {received ? Ph : Pc}
      <ArrowRightIcon size={11} />
      {received ? Pc : Ph}
    </span>
  );
}

export function ActivityRow({ row, received, pc, phone }: { row: HistoryRow; received: boolean; pc: string; phone: string }) {
  const tile = row.status === "successful" ? "bg-green-500/15 text-green-300" : row.status === "failed" ? "bg-red-500/15 text-red-300" : "bg-indigo-500/15 text-indigo-300";
  const canAct = received && row.type === "file_transfer" && row.status === "successful" && !!row.filename;
  const btn = "rounded-md bg-white/5 px-2 py-0.5 text-xs text-gray-300 hover:bg-white/10 hover:text-white";
  return (
    <li className="flex items-center gap-3 rounded-xl px-3 py-2.5 hover:bg-white/5" data-row-id={row.id}>
      <span className={`flex h-9 w-9 shrink-0 items-center justify-center rounded-lg ${tile}`}>
        <FileKindIcon name={row.filename} command={row.type === "command"} size={17} />
      </span>
      <div className="min-w-0 flex-1">
        <div className="flex min-w-0 items-center gap-2">
          <span className="min-w-[72px] truncate text-sm font-medium text-white" title={rowTitle(row)}>{rowTitle(row)}</span>
          {row.type === "command" && (row.count ?? 1) > 1 && <span className="shrink-0 rounded bg-white/10 px-1.5 text-[11px] text-gray-300">×{row.count}</span>}
          {row.folder_name && (
            <span className="flex min-w-0 items-center gap-1 rounded bg-white/10 px-1.5 text-[11px] text-gray-300" data-testid="activity-folder">
              <FolderIcon size={11} className="shrink-0" />
              <span className="truncate" title={`From folder: ${row.folder_name}`}>{row.folder_name}</span>
            </span>
          )}
          <Direction received={received} pc={pc} phone={phone} />
        </div>
        <div className="mt-0.5 text-xs text-gray-400">
          {(row.filesize_bytes ?? 0) > 0 ? dashboardSize(row.filesize_bytes!) : row.type}
          {row.status === "failed" && <span className="ml-2 text-red-400">Failed</span>}
          {row.status === "running" && <span className="ml-2 text-yellow-400">In Progress</span>}
        </div>
        {canAct && (
          <div className="mt-1 flex gap-1">
          <button type="button" className={btn} onClick={() => void fileAction("open_received_file", row.filename)}>Open</button>
          <button type="button" className={btn} onClick={() => void fileAction("show_in_folder", row.filename)}>Show in folder</button>
          <button type="button" className={btn} onClick={() => void fileAction("file_properties", row.filename)}>Properties</button>
        </div>
      )}
      </div>
      <span className="shrink-0 text-xs text-gray-400">{relativeTime(row.timestamp)}</span>
    </li>
  );
}

function StatCards({ ready, today, totalDevices }: { ready: boolean; today: ReturnType<typeof figures>; totalDevices: number }) {
  return (
    <div className="grid grid-cols-2 gap-4 xl:grid-cols-4">
      {!ready ? (
        [0, 1, 2, 3].map((i) => <div key={i} className="hl-skel h-[104px] rounded-2xl" />)
      ) : (
        <>
          <StatCard label="Files Sent Today" icon={<SendIcon size={18} />} value={today.sent} />
          <StatCard label="Files Received Today" icon={<DownloadIcon size={18} />} value={today.received} />
          <StatCard label="Total Data Transferred" icon={<TrendIcon size={18} />} value={dashboardSize(today.bytes)} />
          <StatCard label="Paired Devices" icon={<PhoneIcon size={18} />} value={totalDevices} />
        </>
      )}
    </div>
  );
}

interface RecentProps {
  rows: HistoryRow[];
  map: Parameters<typeof isReceived>[1];
  loading: boolean;
  pc: string;
  phone: string;
  onClear(): void;
}

/** The last seven rows, with actions on received files. */
function RecentActivity({ rows, map, loading, pc, phone, onClear }: RecentProps) {
  return (
    <section className="glass flex min-w-0 flex-col rounded-2xl p-5 lg:col-span-3">
      <div className="mb-3 flex items-center justify-between">
        <h2 className="font-semibold text-white">Recent Activity</h2>
        {rows.length > 0 && (
          <button type="button" onClick={onClear} className="rounded-lg px-2 py-1 text-xs text-gray-400 hover:bg-white/10 hover:text-white">Clear</button>
        )}
      </div>
      {loading ? (
        <div className="flex flex-col gap-2">{[0, 1, 2, 3, 4].map((i) => <div key={i} className="hl-skel h-12 rounded-xl" />)}</div>
      ) : rows.length === 0 ? (
        <div className="flex flex-1 flex-col items-center justify-center py-10 text-center">
          <InfoIcon size={28} className="text-gray-600" />
          <div className="mt-3 text-sm font-medium text-gray-300">No recent activity yet</div>
          <div className="text-xs text-gray-400">Your file transfers will show up here</div>
        </div>
      ) : (
        <ul className="flex flex-col">{rows.slice(0, 7).map((r) => <ActivityRow key={r.id} row={r} received={isReceived(r, map)} pc={pc} phone={phone} />)}</ul>
      )}
    </section>
  );
}

interface DeviceProps {
  fetched: boolean;
  phone: string;
  battery: number | null;
}

/** The paired phone's live state with the Send Files and Sync Clipboard shortcuts, or the way to pair one. */
function DevicePanel({ fetched, phone, battery }: DeviceProps) {
  const { setActiveTab } = useTabs();
  const isPaired = useConnectionStore((s) => s.isPaired);
  const isConnected = useConnectionStore((s) => s.isConnected);
  const lastHeartbeat = useConnectionStore((s) => s.lastHeartbeat);
  const offline = !isConnected ? "Your iPhone is offline" : undefined;
  const shortcut = "flex flex-1 items-center justify-center gap-2 rounded-xl px-3 py-2 text-sm font-medium disabled:cursor-not-allowed disabled:opacity-50";
  return (
    <section className="glass flex min-w-0 flex-col rounded-2xl p-5 lg:col-span-2">
      <div className="mb-4 flex items-center justify-between">
        <h2 className="font-semibold text-white">Device</h2>
        <button type="button" onClick={() => setActiveTab("devices")} className="flex items-center gap-1 text-xs text-indigo-300 hover:text-indigo-200">Manage <ExternalIcon size={12} /></button>
      </div>
      {!fetched ? (
        <div className="flex flex-col gap-3"><div className="hl-skel h-14 rounded-xl" /><div className="hl-skel h-24 rounded-xl" /></div>
      ) : isPaired ? (
        <>
          <div className="flex items-center gap-3">
            <div className="relative flex h-12 w-12 items-center justify-center rounded-xl bg-indigo-500/15 text-indigo-300">
              <PhoneIcon size={24} />
              <span className={`absolute -right-0.5 -top-0.5 h-3 w-3 rounded-full ${isConnected ? "animate-pulse bg-green-400" : "bg-red-400"}`} />
            </div>
            <div>
              <div className="font-semibold text-white">{phone}</div>
              <div className={`text-sm ${isConnected ? "text-green-400" : "text-red-400"}`} data-testid="dashboard-device-state">{isConnected ? "Connected" : "Offline"}</div>
            </div>
          </div>
          <dl className="mt-4 flex flex-col gap-2 text-sm">
            <div className="flex justify-between"><dt className="text-gray-400">Connection</dt><dd className="text-white">{isConnected ? "Wi-Fi" : "Disconnected"}</dd></div>
            {battery !== null && <div className="flex justify-between"><dt className="text-gray-400">Battery</dt><dd className="text-white">{battery}%</dd></div>}
            <div className="flex justify-between"><dt className="text-gray-400">Last Seen</dt><dd className="text-white">{lastSeen(lastHeartbeat)}</dd></div>
          </dl>
          <div className="mt-5 flex gap-2">
            <button type="button" disabled={!isConnected} title={offline} onClick={() => setActiveTab("send")} className={`${shortcut} bg-indigo-600 text-white hover:bg-indigo-500`}>Send Files</button>
            <button type="button" disabled={!isConnected} title={offline} onClick={() => void invoke("toggle_clipboard_sync").catch(() => undefined)} className={`${shortcut} border border-white/10 bg-white/5 text-gray-200 hover:bg-white/10`}>Sync Clipboard</button>
          </div>
        </>
      ) : (
        <div className="flex flex-1 flex-col items-center justify-center py-6 text-center">
          <div className="flex h-12 w-12 items-center justify-center rounded-xl bg-white/5 text-gray-400"><PhoneIcon size={24} /></div>
          <div className="mt-3 font-medium text-white">No Device Paired</div>
          <p className="mt-1 text-xs text-gray-400">Scan the QR code from the iOS app to connect</p>
          <button type="button" onClick={() => setActiveTab("devices")} className="mt-4 rounded-xl bg-indigo-600 px-4 py-2 text-sm font-medium text-white hover:bg-indigo-500">Pair Device</button>
        </div>
      )}
    </section>
  );
}

export function DashboardView() {
  const rows = useHistoryStore((s) => s.rows);
  const map = useHistoryStore((s) => s.deviceMap);
  const loading = useHistoryStore((s) => s.loading);
  const phone = usePhoneName();
  const pc = usePcName();
  const { summary, battery, fetched } = useConnectionSummary();
  const [clearing, setClearing] = useState(false);

  const today = useMemo(() => figures(rows, map, localMidnight()), [rows, map]);

  return (
    <div className="flex min-h-full flex-col gap-6 p-6" data-testid="dashboard-view">
      <h1 className="text-2xl font-bold text-white">Dashboard</h1>
      <StatCards ready={!(loading || !fetched)} today={today} totalDevices={summary.total_devices} />
      {/* Tracks of at most their share, so that a long row shortens its name instead of widening the page. */}
      <div className="grid flex-1 grid-cols-1 gap-6 lg:grid-cols-5">
        <RecentActivity rows={rows} map={map} loading={loading} pc={pc} phone={phone} onClear={() => setClearing(true)} />
        <DevicePanel fetched={fetched} phone={phone} battery={battery} />
      </div>
      {clearing && (
        <ClearDialog
          title="Clear Activity"
          text="This permanently deletes this PC's transfer history - clearing both Recent Activity and the History tab, on this PC and your iPhone. Another PC of your account keeps its own. This can't be undone."
          onCancel={() => setClearing(false)}
          onClear={() => {
            setClearing(false);
            try {
              localStorage.removeItem("hl_recent_cleared_at");
            } catch {
              /* ignored */
            }
            void useHistoryStore.getState().clearAll();
          }}
        />
      )}
    </div>
  );
}
