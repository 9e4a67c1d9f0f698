// Pieces of the settings dialog that talk to the native side: the receive
// folder card, the Account ID and Help & Support rows, and Diagnostics (the
// helper service and a test push). Each loads when the dialog opens.

import { useEffect, useState } from "react";
import { PAGE } from "../../config/page";
import { useAuthStore } from "../../auth/store";
import { getAppVersion, invoke, openUrl } from "../../shell";
import * as G from "../glyphs";

export interface ReceiveDirInfo {
  path: string;
  default_path: string;
  custom: boolean;
  missing: boolean;
}

export interface HelperStatus {
  service_installed: boolean;
  process_running: boolean;
  config_present: boolean;
  version: string;
  ipc_denied: boolean;
  log_tail?: string;
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function ReceiveFolderCard({ onSaved }: { onSaved(): void }) {
  const [info, setInfo] = useState<ReceiveDirInfo | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    void invoke<ReceiveDirInfo>("get_receive_dir").then(setInfo).catch(() => undefined);
  }, []);
  const act = async (cmd: "pick_receive_dir" | "reset_receive_dir") => {
    setBusy(true);
    setError(null);
    try {
      const next = await invoke<ReceiveDirInfo>(cmd);
      if (next.path !== info?.path || next.custom !== info?.custom) onSaved();
      setInfo(next);
    } catch (e) {
      setError(errText(e));
    } finally {
      setBusy(false);
    }
  };
  const path = info?.path ?? "...";
  return (
    <div className="glass rounded-xl p-4" data-testid="receive-folder">
      <div className="flex items-start gap-3">
        <div className="min-w-0 flex-1">
          <div className="text-sm font-semibold text-white">Received Files Folder</div>
          <div className="text-xs text-gray-400">Where files from your iPhone are saved once they finish arriving</div>
          <button type="button" title={`Open ${path}`} onClick={() => void invoke("open_receive_dir").catch(() => undefined)} className="mt-2 block max-w-full truncate text-left font-mono text-xs text-indigo-300 hover:underline">
            {path}
          </button>
          {info?.missing && <div className="mt-1 text-xs text-amber-300">Your chosen folder is unavailable, so files go to Downloads until it's back.</div>}
          {error && <div className="mt-1 text-xs text-red-400">{error}</div>}
        </div>
        <div className="flex items-center gap-2">
          {busy && <G.Loader size={14} className="animate-spin text-gray-400" />}
          <button type="button" disabled={busy} onClick={() => void act("pick_receive_dir")} className="inline-flex items-center gap-1.5 rounded-lg border border-white/10 bg-white/5 px-3 py-1.5 text-sm text-gray-200 hover:bg-white/10 disabled:opacity-50">
            <G.Folder size={14} /> Change
          </button>
          <button
            type="button"
            aria-label="Reset to your Downloads folder"
            title={`Reset to your Downloads folder${info?.default_path ? ` (${info.default_path})` : ""}`}
            disabled={busy || !info?.custom}
            onClick={() => void act("reset_receive_dir")}
            className="rounded-lg border border-white/10 bg-white/5 p-2 text-gray-200 hover:bg-white/10 disabled:opacity-40"
          >
            <G.RotateCcw size={14} />
          </button>
        </div>
      </div>
    </div>
  );
}

async function copyText(text: string): Promise<void> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    /* falls back below */
  }
  const ta = document.createElement("textarea");
  ta.value = text;
  ta.style.position = "fixed";
  ta.style.opacity = "0";
  document.body.appendChild(ta);
  ta.select();
  try {
    document.execCommand("copy");
  } catch {
    /* nothing more to try */
  }
  ta.remove();
}

/** The support form's address with the version, platform and account filled in. */
export function supportUrl(site: string, version: string, platform: string, uid: string): string {
  const q = [["version", `Desktop ${version}`], ["platform", platform], ["uid", uid], ["from", "desktop"]].map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join("&");
  return `${site.replace(/\/+$/, "")}/support?${q}#report`;
}

export function AboutRows() {
  const uid = useAuthStore((s) => s.user?.id ?? null);
  const [copied, setCopied] = useState(false);
  const [version, setVersion] = useState("");
  useEffect(() => {
    void getAppVersion().then(setVersion).catch(() => undefined);
  }, []);
  return (
    <>
      <div className="flex items-center gap-3 py-2" data-testid="account-id-row">
        <div className="min-w-0 flex-1">
          <div className="text-sm font-medium text-white">Account ID</div>
          <div className="truncate font-mono text-xs text-gray-400">{uid ?? "-"}</div>
        </div>
        <button
          type="button"
          disabled={!uid}
          onClick={async () => {
            if (!uid) return;
            await copyText(uid);
            setCopied(true);
            setTimeout(() => setCopied(false), 1_500);
          }}
          className="inline-flex items-center gap-1.5 rounded-lg border border-white/10 bg-white/5 px-3 py-1.5 text-sm text-gray-200 hover:bg-white/10 disabled:opacity-50"
        >
          {copied ? <><G.Check size={14} className="text-green-400" /> Copied</> : <><G.Copy size={14} /> Copy</>}
        </button>
      </div>
      <div className="flex items-center gap-3 py-2">
        <div className="min-w-0 flex-1">
          <div className="text-sm font-medium text-white">Help &amp; Support</div>
          <div className="text-xs text-gray-400">Opens the contact form with your version and account ID filled in</div>
        </div>
        <button
          type="button"
          onClick={async () => {
            let platform = "Windows";
            try {
              platform = await invoke<string>("get_os_info");
            } catch {
              /* the plain name */
            }
            void openUrl(supportUrl(PAGE.siteUrl, version, platform, uid ?? "")).catch(() => undefined);
          }}
          className="inline-flex items-center gap-1.5 rounded-lg border border-white/10 bg-white/5 px-3 py-1.5 text-sm text-gray-200 hover:bg-white/10"
        >
          <G.LifeBuoy size={14} /> Contact
        </button>
      </div>
    </>
  );
}

/** The part of a test-push report before the status and the raw reply. */
export const reportHead = (report: string) => {
  const i = report.indexOf("  [");
  return i >= 0 ? report.slice(0, i) : report;
};

export const REPAIR_POLLS = 5;
export const REPAIR_POLL_GAP_MS = 1_500;

/** A repair: the installer, then a few looks at the helper until it runs. */
export async function repairHelper(deps: { invoke: typeof invoke; show(s: HelperStatus | null): void; wait(ms: number): Promise<void> }): Promise<string | null> {
  try {
    await deps.invoke("setup_helper");
  } catch (e) {
    const text = errText(e);
    try {
      deps.show(await deps.invoke<HelperStatus>("helper_status"));
    } catch {
      deps.show(null);
    }
    return text;
  }
  for (let i = 0; i < REPAIR_POLLS; i++) {
    try {
      const s = await deps.invoke<HelperStatus>("helper_status");
      deps.show(s);
      if (s.process_running) break;
    } catch {
      /* the next look */
    }
    await deps.wait(REPAIR_POLL_GAP_MS);
  }
  return null;
}

function CheckRow({ label, on, waiting }: { label: string; on: boolean | undefined; waiting: boolean }) {
  return (
    <li className={`flex items-center gap-2 text-sm ${waiting ? "text-gray-400" : on ? "text-gray-200" : "text-red-400"}`}>
      {waiting ? <G.Loader size={14} className="animate-spin text-gray-400" /> : on ? <G.Check size={14} className="text-green-400" /> : <G.Cross size={14} className="text-red-400" />}
      {label}
    </li>
  );
}

/** The helper service: its state, its three checks and Repair. */
function HelperPanel() {
  const [status, setStatus] = useState<HelperStatus | null>(null);
  const [repairing, setRepairing] = useState(false);
  const [repairError, setRepairError] = useState<string | null>(null);
  // Why the helper could not be asked (another program on its port, say): shown
  // in place of a spinner that would never stop.
  const [statusError, setStatusError] = useState<string | null>(null);
  useEffect(() => {
    void invoke<HelperStatus>("helper_status")
      .then((s) => {
        setStatus(s);
        setStatusError(null);
      })
      .catch((e) => setStatusError(errText(e)));
  }, []);
  const waiting = status === null && statusError === null;
  const pill = repairing ? ["Repairing…", "bg-yellow-500/20 text-yellow-300"] : status?.process_running ? ["Alive", "bg-green-500/20 text-green-300"] : ["Down", "bg-red-500/20 text-red-300"];
  const repair = async () => {
    setRepairing(true);
    setRepairError(null);
    const err = await repairHelper({ invoke, show: setStatus, wait: (ms) => new Promise((r) => setTimeout(r, ms)) });
    setRepairError(err);
    setRepairing(false);
  };
  return (
    <>
      <div className="flex items-center gap-2">
        <span className="text-sm font-semibold text-white">Background Helper{status?.version ? ` · v${status.version}` : ""}</span>
        <span className="group relative text-gray-400">
          <G.Info size={14} />
          <span className="pointer-events-none absolute left-5 top-0 z-10 hidden w-72 rounded-lg bg-black/90 p-2 text-xs text-gray-200 group-hover:block">
            Runs your PC's power controls and status alerts, even while the PC is locked or the app is closed. If you stop it manually (e.g. in Task Manager), those stop working until you hit <em>Repair</em>.
          </span>
        </span>
        <span className="flex-1" />
        <span className={`rounded-full px-2 py-0.5 text-xs font-semibold ${pill[1]}`} data-testid="helper-pill">{pill[0]}</span>
        <button
          type="button"
          disabled={repairing}
          onClick={repair}
          className="inline-flex items-center gap-1.5 rounded-lg border border-white/10 bg-white/5 px-3 py-1.5 text-sm text-gray-200 hover:bg-white/10 disabled:opacity-50"
        >
          Repair
        </button>
      </div>
      <ul className="mt-3 space-y-1">
        <CheckRow label="Service installed" on={status?.service_installed} waiting={waiting} />
        <CheckRow label="Process running" on={status?.process_running} waiting={waiting} />
        <CheckRow label="Config present" on={status?.config_present} waiting={waiting} />
      </ul>
      {repairError || (status === null && statusError) ? (
        <p className="mt-2 text-xs text-red-400" data-testid="helper-error">
          {repairError ?? statusError}
        </p>
      ) : (
        status?.ipc_denied && <p className="mt-2 text-xs text-amber-300">The helper doesn't recognize this copy of Harborlume anymore (it was set up from another one). Press Repair to fix it.</p>
      )}
    </>
  );
}

/** A test notification to the phone, with the backend's report. */
function TestPush() {
  const [pushing, setPushing] = useState(false);
  const [report, setReport] = useState<string | null>(null);
  return (
    <div className="mt-4 flex items-center gap-3 border-t border-white/10 pt-3">
      <div className="min-w-0 flex-1">
        <div className="text-sm font-medium text-white">Push Notifications</div>
        <div className="text-xs text-gray-400" data-testid="push-report">{report === null ? "Send a test notification to your iPhone to confirm it's working." : reportHead(report)}</div>
      </div>
      <button
        type="button"
        disabled={pushing}
        onClick={async () => {
          setPushing(true);
          setReport(null);
          try {
            setReport(await invoke<string>("send_test_push"));
          } catch (e) {
            setReport(errText(e));
          } finally {
            setPushing(false);
          }
        }}
        className="inline-flex items-center gap-1.5 rounded-lg border border-white/10 bg-white/5 px-3 py-1.5 text-sm text-gray-200 hover:bg-white/10 disabled:opacity-50"
      >
        {pushing ? "Sending…" : "Test Push"}
      </button>
    </div>
  );
}

export function DiagnosticsSection() {
  return (
    <div className="glass rounded-xl p-4" data-testid="diagnostics">
      <HelperPanel />
      <TestPush />
    </div>
  );
}
