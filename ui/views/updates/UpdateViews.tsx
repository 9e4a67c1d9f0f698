// The update banner of the sidebar, the settings dialog's version and
// early-access rows, and the What's new dialog.

import { motion } from "motion/react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { create } from "zustand";
import { getAppVersion, invoke } from "../../shell";
import { isBusy, useUpdateStore, whatsNewContent, type WhatsNew } from "../../stores/updates";
import * as G from "../glyphs";
import { Dialog } from "../shared/Dialog";
import { ReleaseNotes } from "./ReleaseNotes";

const TITLES: Record<string, string> = {
  downloading: "Downloading update",
  installing: "Installing update",
  ready: "Restart to update",
  restarting: "Restarting…",
};

function Bar({ progress, indeterminate }: { progress: number | null; indeterminate: boolean }) {
  return (
    <div className="relative mt-2 h-[6px] overflow-hidden rounded-full bg-white/10">
      {indeterminate ? (
        <motion.div className="absolute inset-y-0 w-1/3 rounded-full bg-[rgb(var(--hl-accent-rgb))]" animate={{ left: ["-110%", "320%"] }} transition={{ duration: 1.15, repeat: Infinity, ease: "linear" }} />
      ) : (
        <div className="h-full rounded-full bg-[rgb(var(--hl-accent-rgb))]" style={{ width: `${Math.max(2, Math.round((progress ?? 0) * 100))}%` }} />
      )}
    </div>
  );
}

/** Notes that scroll through by themselves when they do not fit. */
function ScrollingNotes({ notes }: { notes: string }) {
  const boxRef = useRef<HTMLDivElement>(null);
  const innerRef = useRef<HTMLDivElement>(null);
  const [over, setOver] = useState(0);
  useLayoutEffect(() => {
    const b = boxRef.current;
    const i = innerRef.current;
    if (b && i) setOver(Math.max(0, i.scrollHeight - b.clientHeight));
  }, [notes]);
  const reduce = typeof matchMedia !== "undefined" && matchMedia("(prefers-reduced-motion: reduce)").matches;
  const down = over / 26;
  const total = 1.8 + down + 1.8 + 1;
  return (
    <div
      ref={boxRef}
      className="max-h-64 overflow-hidden"
      style={over > 0 ? { maskImage: "linear-gradient(transparent 0, #000 7%, #000 93%, transparent 100%)" } : undefined}
    >
      <motion.div
        ref={innerRef}
        animate={over > 0 && !reduce ? { y: [0, 0, -over, -over, 0] } : { y: 0 }}
        transition={over > 0 && !reduce ? { duration: total, times: [0, 1.8 / total, (1.8 + down) / total, (3.6 + down) / total, 1], repeat: Infinity, ease: ["linear", "linear", "linear", "easeInOut"] } : undefined}
      >
        <ReleaseNotes text={notes} />
      </motion.div>
    </div>
  );
}

export function UpdateBanner({ compact }: { compact: boolean }) {
  const status = useUpdateStore((s) => s.status);
  const progress = useUpdateStore((s) => s.progress);
  const version = useUpdateStore((s) => s.version);
  const notes = useUpdateStore((s) => s.notes);
  const [hover, setHover] = useState<DOMRect | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  if (!(status in TITLES)) return null;
  const title = TITLES[status];
  const pct = status === "downloading" && progress !== null ? Math.round(progress * 100) : null;
  const Icon = status === "restarting" ? G.Loader : status === "downloading" ? G.Download : G.Refresh;
  const spin = status === "restarting" || status === "installing";
  const body = (
    <>
      <div className="flex items-center gap-2">
        <Icon size={16} className={`shrink-0 text-[rgb(var(--hl-accent-rgb))] ${spin ? "animate-spin" : ""}`} />
        <span className="flex-1 truncate text-sm font-semibold text-white">{title}</span>
        {pct !== null && <span className="text-xs tabular-nums text-gray-300">{pct}%</span>}
      </div>
      {(status === "downloading" || status === "installing") && <Bar progress={progress} indeterminate={status === "installing" || progress === null} />}
    </>
  );
  const heading = (status === "downloading" ? `Downloading Harborlume ${version ?? ""}` : status === "installing" ? `Installing Harborlume ${version ?? ""}` : `Harborlume ${version ?? ""} is ready`).replace(/\s+/g, " ").trim();
  const footer = status === "downloading" ? "Downloads in the background, keep working." : status === "installing" ? "Almost there." : "Restarts in a few seconds and picks up right where you left off.";
  return (
    <div
      ref={ref}
      // The notes open on focus as on hover, and close on Escape.
      onMouseEnter={() => setHover(ref.current?.getBoundingClientRect() ?? null)}
      onMouseLeave={() => ref.current?.contains(document.activeElement) || setHover(null)}
      onFocus={() => setHover(ref.current?.getBoundingClientRect() ?? null)}
      onBlur={(e) => ref.current?.contains(e.relatedTarget as Node | null) || setHover(null)}
      onKeyDown={(e) => {
        if (e.key === "Escape" && hover) {
          e.stopPropagation();
          setHover(null);
        }
      }}
      data-testid="update-banner"
    >
      {status === "ready" ? (
        <button type="button" aria-label={title} aria-describedby={hover ? "hl-update-notes" : undefined} onClick={() => void useUpdateStore.getState().install()} className={`glass hl-lift w-full rounded-xl text-left ${compact ? "p-2" : "p-3"}`}>
          {body}
        </button>
      ) : (
        <div role="status" aria-label={pct !== null ? `${title}, ${pct}%` : title} className={`glass rounded-xl ${compact ? "p-2" : "p-3"}`}>{body}</div>
      )}
      {hover && status !== "restarting" && createPortal(
        // On the panel's own colour, not see-through glass: what lies behind must not show through its text.
        <div
          id="hl-update-notes"
          role="tooltip"
          className="pointer-events-none fixed z-[300] w-80 max-w-[calc(100vw-16px)] rounded-xl border border-white/15 p-4 shadow-2xl backdrop-blur-[24px]"
          style={{ left: Math.max(Math.min(hover.right + 12, window.innerWidth - 328), 8), top: Math.max(Math.min(hover.top, window.innerHeight - 340), 8), background: "var(--hl-panel)" }}
          data-testid="update-hover"
        >
          <div className="mb-2 text-sm font-semibold text-white">{heading}</div>
          <ScrollingNotes notes={notes} />
          <div className="mt-3 text-xs text-gray-400">{footer}</div>
        </div>,
        // Above everything: the sidebar's own layers would clip a fixed panel.
        document.body,
      )}
    </div>
  );
}

/** The version and update row of the settings dialog's About section. */
export function VersionRow() {
  const status = useUpdateStore((s) => s.status);
  const version = useUpdateStore((s) => s.version);
  const progress = useUpdateStore((s) => s.progress);
  const error = useUpdateStore((s) => s.error);
  const [appVersion, setAppVersion] = useState<string | null>(null);
  const [lastAnswer, setLastAnswer] = useState<string | null>(null);
  useEffect(() => {
    void getAppVersion().then(setAppVersion).catch(() => undefined);
  }, []);
  const shown = status === "ready" ? "available" : status === "idle" && lastAnswer === "latest" ? "latest" : status;
  const pct = progress !== null ? Math.round(progress * 100) : null;
  let line: React.ReactNode;
  if (shown === "available") line = `Version ${version} is downloaded and ready`;
  else if (shown === "downloading") line = `Downloading version ${version}${pct !== null ? ` (${pct}%)` : ""}`;
  else if (shown === "installing") line = `Installing version ${version}`;
  else if (shown === "latest") line = `You're on the latest version (v${appVersion ?? ""})`;
  else if (shown === "error") line = <span className="text-red-400">{error || "Update check failed"}</span>;
  else line = `Version ${appVersion ?? "…"}`;
  const busy = isBusy(status);
  const label = { checking: "Checking…", downloading: "Downloading…", installing: "Installing…", restarting: "Restarting…" }[status as string] ?? "Check for updates";
  return (
    <div className="flex items-center gap-3 py-2" data-testid="version-row">
      <div className="min-w-0 flex-1">
        <div className="text-sm font-medium text-white">Harborlume Desktop</div>
        <div className="text-xs text-gray-400">{line}</div>
      </div>
      {shown === "available" ? (
        <button type="button" onClick={() => void useUpdateStore.getState().install()} className="rounded-lg bg-[rgb(var(--hl-accent-rgb))] px-3 py-1.5 text-sm font-medium text-white">Restart to update</button>
      ) : (
        <button
          type="button"
          disabled={busy}
          onClick={async () => setLastAnswer(await useUpdateStore.getState().check(true))}
          className="inline-flex items-center gap-1.5 rounded-lg border border-white/10 bg-white/5 px-3 py-1.5 text-sm text-gray-200 hover:bg-white/10 disabled:opacity-60"
        >
          {busy && <G.Loader size={14} className="animate-spin" />}
          {shown === "latest" && <G.Check size={14} className="text-green-400" />}
          {label}
        </button>
      )}
    </div>
  );
}

/** The early-access switch of the settings dialog. */
export function EarlyAccessRow() {
  const [on, setOn] = useState<boolean | null>(null);
  const [saving, setSaving] = useState(false);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    void invoke<boolean>("get_early_access_updates").then((v) => setOn(v === true)).catch(() => undefined);
  }, []);
  if (on === null) return null;
  return (
    <div className="py-2" data-testid="early-access-row">
      <div className="flex items-center gap-3">
        <div className="min-w-0 flex-1">
          <div className="text-sm font-medium text-white">Early access updates</div>
          <div className="text-xs text-gray-400">Get new versions a few days before everyone else. Turning it off keeps your version until the next regular release passes it.</div>
        </div>
        {saving && <G.Loader size={14} className="animate-spin text-gray-400" />}
        <button
          type="button"
          role="switch"
          aria-checked={on}
          aria-label="Early access updates"
          disabled={saving}
          onClick={async () => {
            setSaving(true);
            setFailed(false);
            try {
              const v = await invoke<boolean>("set_early_access_updates", { on: !on });
              setOn(v === true);
              if (v === true) void useUpdateStore.getState().check();
            } catch {
              setFailed(true);
            } finally {
              setSaving(false);
            }
          }}
          className={`relative h-6 w-11 shrink-0 rounded-full transition-colors ${on ? "bg-[rgb(var(--hl-accent-rgb))]" : "bg-white/15"}`}
        >
          <span className={`absolute top-0.5 h-5 w-5 rounded-full bg-white transition-all ${on ? "left-[22px]" : "left-0.5"}`} />
        </button>
      </div>
      {failed && <div className="mt-1 text-xs text-red-400">Couldn't save that, try again in a moment.</div>}
    </div>
  );
}

const useWhatsNewStore = create<{ content: WhatsNew | null }>()(() => ({ content: null }));

/** Run once each time the signed-in window is shown: fills the What's new dialog when there is news. */
export function runWhatsNewCheck(): void {
  void whatsNewContent().then((content) => {
    if (content) useWhatsNewStore.setState({ content });
  });
}

export function WhatsNewDialog() {
  const content = useWhatsNewStore((s) => s.content);
  const dismiss = () => useWhatsNewStore.setState({ content: null });
  if (!content) return null;
  return (
    <Dialog label="What's new" onClose={dismiss} className="glass relative flex max-h-[86vh] w-full max-w-[576px] flex-col rounded-2xl p-6">
      <button type="button" aria-label="Close" onClick={dismiss} className="absolute right-4 top-4 rounded-lg p-1 text-gray-400 hover:bg-white/10"><G.Cross size={16} /></button>
      <div className="mb-3 flex h-11 w-11 items-center justify-center rounded-xl bg-[rgba(var(--hl-accent-rgb),.2)] text-[rgb(var(--hl-accent-rgb))]"><G.Sparkles size={22} /></div>
      <h2 className="text-xl font-bold text-white">You're on Harborlume {content.version}</h2>
      <p className="mb-3 text-sm text-gray-400">Here's what changed.</p>
      <div className="min-h-0 flex-1 overflow-y-auto pr-1"><ReleaseNotes text={content.notes} /></div>
      <button type="button" onClick={dismiss} className="mt-5 w-full rounded-xl bg-[rgb(var(--hl-accent-rgb))] py-2.5 text-sm font-semibold text-white">Got it</button>
    </Dialog>
  );
}
