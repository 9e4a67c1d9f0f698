// The Notifications tab: the mirroring status, its setup and progress
// screens, and the mirrored notifications grouped by app.

import { InfoMark } from "../icons";
import { AnimatePresence, motion } from "motion/react";
import { useEffect, useRef, useState } from "react";
import { isLive, isPaused, useAncsStore, type AncsStatus } from "../../stores/ancs";
import { usePhoneName } from "../../stores/connection";
import { useCardClass } from "../appearance/useAppearance";
import * as G from "../glyphs";
import { groupByApp } from "./grouping";
import { GroupStack, NotificationCard } from "./NotificationCard";
import { ConfirmDialog } from "../shared/ConfirmDialog";
import { Btn, SetupScreens } from "./SetupScreens";

export { pairingCode } from "./SetupScreens";

export const WHEEL_COLLAPSE = 300;

const PHASES: Record<string, { label: string; tone: string; pulse: boolean }> = {
  off: { label: "Off", tone: "gray", pulse: false },
  bluetooth_off: { label: "Bluetooth off", tone: "amber", pulse: false },
  scanning: { label: "Searching…", tone: "indigo", pulse: true },
  pairing: { label: "Pairing…", tone: "indigo", pulse: true },
  connecting: { label: "Connecting…", tone: "indigo", pulse: true },
  connected: { label: "Connected", tone: "green", pulse: false },
  reconnecting: { label: "Reconnecting…", tone: "amber", pulse: true },
  error: { label: "Error", tone: "red", pulse: false },
};
const TONE: Record<string, [string, string]> = {
  gray: ["bg-gray-400", "text-gray-400"],
  amber: ["bg-amber-400", "text-amber-300"],
  indigo: ["bg-indigo-400", "text-indigo-300"],
  lightindigo: ["bg-indigo-300", "text-indigo-200"],
  green: ["bg-green-400", "text-green-300"],
  red: ["bg-red-400", "text-red-300"],
};

export function headerLabel(s: AncsStatus): { label: string; tone: string; pulse: boolean } {
  if (isPaused(s)) return { label: "Paused", tone: "gray", pulse: false };
  return PHASES[s.phase] ?? PHASES.off;
}

function Dot({ tone, pulse }: { tone: string; pulse: boolean }) {
  return <span className={`inline-block h-2 w-2 rounded-full ${TONE[tone][0]} ${pulse ? "animate-pulse" : ""}`} />;
}

export function ForgetDialog({ open, onClose, onForget, phoneName }: { open: boolean; onClose(): void; onForget(): void; phoneName: string }) {
  if (!open) return null;
  return (
    <ConfirmDialog title="Forget iPhone" action="Forget" icon={<G.Unlink size={22} />} onCancel={onClose} onConfirm={() => { onClose(); onForget(); }}>
      <p>
        This removes the Bluetooth pairing with <span className="text-white">{phoneName}</span>. You'll need to pair again to mirror notifications.
      </p>
    </ConfirmDialog>
  );
}

interface HeaderProps {
  status: AncsStatus;
  phoneName: string;
  live: boolean;
  paused: boolean;
  toasts: boolean;
  count: number;
  onForget(): void;
}

/** The title with the mirroring status, and the toasts, clear, pause, resume and forget buttons. */
function NotificationsHeader({ status, phoneName, live, paused, toasts, count, onForget }: HeaderProps) {
  const a = useAncsStore.getState();
  const head = headerLabel(status);
  return (
    <div className="mb-6 flex flex-wrap items-center gap-4">
      <div className="flex h-11 w-11 items-center justify-center rounded-xl bg-indigo-500/20 text-indigo-300"><G.Bell size={22} /></div>
      <div className="min-w-0 flex-1">
        <h1 className="text-2xl font-bold text-white">Notifications</h1>
        <div className={`flex items-center gap-1.5 text-sm ${TONE[head.tone][1]}`} data-testid="mirroring-status">
          <Dot tone={head.tone} pulse={head.pulse} /> {head.label}
          {(status.paired || live) && <span className="text-gray-400"> · {phoneName}</span>}
        </div>
      </div>
      <div className="flex flex-wrap gap-2">
        {live && (
          <Btn
            onClick={() => void a.setWindowsToasts(!toasts)}
            title={toasts ? "Windows notifications ON - mirrored notifications also pop as native Windows toasts" : "Windows notifications OFF - mirrored notifications appear only in this tab"}
            className={toasts ? "text-indigo-300" : "text-gray-400"}
          >
            {toasts ? <G.BellRing size={16} /> : <G.BellOff size={16} />} Windows Toasts
          </Btn>
        )}
        {live && count > 0 && <Btn title="Clear every notification (also on the iPhone)" onClick={() => void a.clearAll()}><G.Trash size={16} /> Clear All</Btn>}
        {status.enabled && status.paired && <Btn title="Pause mirroring (keeps the Bluetooth pairing)" onClick={() => void a.disable()}><G.Pause size={14} /> Pause</Btn>}
        {paused && <Btn className="text-green-300" onClick={() => void a.enable()}><G.Play size={14} /> Resume</Btn>}
        {status.paired && <Btn title="Unpair Bluetooth and forget this iPhone" className="border-red-500/40 text-red-300" onClick={onForget}><G.Unlink size={16} /> Forget</Btn>}
      </div>
    </div>
  );
}

/** The empty list: all caught up, or waiting for the phone to come back in range. */
function CaughtUp({ status, phoneName }: { status: AncsStatus; phoneName: string }) {
  return (
    <div className="glass mx-auto max-w-lg rounded-2xl p-8 text-center">
      {status.phase === "reconnecting" ? (
        <>
          <G.BluetoothSearching size={36} className="mx-auto mb-3 text-amber-400" />
          <h2 className="text-lg font-semibold text-white">Waiting for your iPhone</h2>
          <p className="mt-1 text-sm text-gray-300">Bring {phoneName} back in Bluetooth range - mirroring resumes by itself.</p>
        </>
      ) : (
        <>
          <G.Bell size={36} className="mx-auto mb-3 text-indigo-300" />
          <h2 className="text-lg font-semibold text-white">All caught up</h2>
          <p className="mt-1 text-sm text-gray-300">New iPhone notifications will appear here instantly - even when the Harborlume app on the phone is closed.</p>
        </>
      )}
      {status.message && <p className="mt-2 text-xs text-amber-300">{status.message}</p>}
      {status.phase === "connected" && (
        <p className="mt-3 text-xs text-gray-400">Not seeing anything? On the iPhone open Settings → Bluetooth → tap <InfoMark /> next to this PC → enable “Share System Notifications”.</p>
      )}
    </div>
  );
}

type Group = ReturnType<typeof groupByApp>[number];
interface EntryProps {
  expanded: Set<string>;
  now: number;
  cardClass: string;
  toggle(id: string, on: boolean): void;
}

/**
 * One app's entries in the list: its stack, or opened out, a header with
 * "Show less" and "Clear all" and then each card. They are the list's own
 * children, so each enters and leaves with its own animation.
 */
function groupEntries(g: Group, { expanded, now, cardClass, toggle }: EntryProps) {
  const a = useAncsStore.getState();
  const uids = g.items.map((i) => i.uid);
  const dismissGroup = () => (uids.length === 1 ? void a.dismiss(uids[0]) : void a.dismissMany(uids));
  const enter = { initial: { opacity: 0, y: -14, scale: 0.98 }, animate: { opacity: 1, y: 0, scale: 1 }, exit: { opacity: 0, x: -440, transition: { duration: 0.2 } } };
  if (!expanded.has(g.appId) || g.items.length < 2) {
    return [
      <motion.div key={`g:${g.appId}`} layout {...enter} className="notif-cull">
        <GroupStack group={g} now={now} cardClass={cardClass} onExpand={() => toggle(g.appId, true)} onDismissAll={dismissGroup} onPositive={(uid) => void a.performPositive(uid)} />
      </motion.div>,
    ];
  }
  return [
    <motion.div key={`h:${g.appId}`} layout {...enter} className="flex items-center gap-2 px-1 text-sm">
      <span className="min-w-0 flex-1 truncate font-semibold text-white">{g.appName} · {g.items.length}</span>
      <button type="button" onClick={() => toggle(g.appId, false)} className="inline-flex items-center gap-1 rounded-full bg-white/10 px-2.5 py-1 text-xs text-gray-200"><G.ChevronUp size={12} /> Show less</button>
      <button type="button" onClick={() => void a.dismissMany(uids)} className="inline-flex items-center gap-1 rounded-full bg-white/10 px-2.5 py-1 text-xs text-gray-200"><G.Cross size={12} /> Clear all</button>
    </motion.div>,
    ...g.items.map((n) => (
      <motion.div key={`n:${n.uid}`} layout {...enter} className="notif-cull">
        <NotificationCard n={n} variant="glass" cardClass={cardClass} now={now} onDismiss={() => void a.dismiss(n.uid)} onPositive={() => void a.performPositive(n.uid)} />
      </motion.div>
    )),
  ];
}

export function NotificationsView() {
  const status = useAncsStore((s) => s.status);
  const list = useAncsStore((s) => s.notifications);
  const toasts = useAncsStore((s) => s.windowsToasts);
  const phoneName = usePhoneName();
  const cardClass = useCardClass();
  const [now, setNow] = useState(() => Date.now());
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [forgetOpen, setForgetOpen] = useState(false);
  const wheel = useRef(0);
  const scroller = useRef<HTMLDivElement>(null);

  useEffect(() => {
    useAncsStore.getState().init();
    const t = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(t);
  }, []);

  const a = useAncsStore.getState();
  const paused = isPaused(status);
  const live = isLive(status);
  const showList = live || (paused && list.length > 0);
  const groups = groupByApp(list);

  const onWheel = (e: React.WheelEvent) => {
    const atTop = (scroller.current?.scrollTop ?? 0) <= 0;
    if (!atTop || e.deltaY >= 0) {
      wheel.current = 0;
      return;
    }
    if (expanded.size === 0) return;
    wheel.current += -e.deltaY;
    if (wheel.current > WHEEL_COLLAPSE) {
      setExpanded(new Set());
      wheel.current = 0;
    }
  };
  const toggle = (id: string, on: boolean) =>
    setExpanded((prev) => {
      const next = new Set(prev);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });

  return (
    <div ref={scroller} onWheel={onWheel} className="h-full overflow-y-auto p-8" data-testid="notifications-view">
      <NotificationsHeader status={status} phoneName={phoneName} live={live} paused={paused} toasts={toasts} count={list.length} onForget={() => setForgetOpen(true)} />

      {showList && list.length === 0 ? (
        <CaughtUp status={status} phoneName={phoneName} />
      ) : showList ? (
        <div className="mx-auto flex max-w-[36rem] flex-col gap-3" data-testid="notification-list">
          {paused && (
            <div className="flex items-center gap-2 rounded-xl border border-amber-400/30 bg-amber-500/10 px-3 py-2 text-sm text-amber-200">
              <G.Pause size={14} /> Mirroring paused - these are your last synced notifications. Resume to keep syncing.
            </div>
          )}
          <AnimatePresence initial={false}>
            {groups.flatMap((g) => groupEntries(g, { expanded, now, cardClass, toggle }))}
          </AnimatePresence>
        </div>
      ) : (
        <div className="glass mx-auto max-w-lg rounded-2xl p-8 text-center" data-testid="mirroring-setup">
          <SetupScreens s={status} paused={paused} phoneName={phoneName} />
        </div>
      )}
      <ForgetDialog open={forgetOpen} onClose={() => setForgetOpen(false)} onForget={() => void a.forget()} phoneName={phoneName} />
    </div>
  );
}
