// The iPhone Showcase's lock screen: the status bar with the phone's name,
// the clock and date, the Notification Center and the swipe hint.

import { AnimatePresence, motion, useReducedMotion } from "motion/react";
import { useLayoutEffect, useRef, useState } from "react";
import type { useAncsStore } from "../../stores/ancs";
import { dateText, type clockFontById } from "../appearance/catalogue";
import * as G from "../glyphs";
import { groupByApp } from "../notifications/grouping";
import { GroupStack, NotificationCard } from "../notifications/NotificationCard";
import { batteryFill } from "./geometry";

function Battery({ level }: { level: number | null }) {
  const b = batteryFill(level);
  const num = b.known ? Math.round(b.pct) : null;
  const style = { fontSize: 12, fontWeight: 800, letterSpacing: "-0.04em", fontVariantNumeric: "tabular-nums" as const, fontFamily: "'Inter', 'DejaVu Sans', system-ui, -apple-system, 'Segoe UI', sans-serif" };
  return (
    <div className="relative flex items-center" style={{ width: 32, height: 14 }} data-testid="battery" data-level={num ?? ""}>
      <div className="relative h-full overflow-hidden" style={{ width: 27, borderRadius: 3.5, border: "1px solid rgba(255,255,255,.8)", background: "rgba(255,255,255,.25)" }}>
        <div className="absolute inset-y-0 left-0" style={{ width: `${b.pct}%`, background: b.color }} />
        {num !== null && (
          <>
            <div className="absolute inset-0 flex items-center justify-center text-white" style={{ ...style, textShadow: "0 0 1px rgba(0,0,0,.35)" }}>{num}</div>
            <div className="absolute inset-0 flex items-center justify-center" style={{ ...style, color: b.color === "#ffffff" ? "#000" : "#fff", clipPath: `inset(0 ${100 - b.pct}% 0 0)` }}>{num}</div>
          </>
        )}
      </div>
      <div style={{ width: 2, height: 5, marginLeft: 1, borderRadius: 1, background: `rgba(255,255,255,${b.pct >= 100 ? 0.8 : 0.4})` }} />
    </div>
  );
}

/**
 * The phone's name in its slot beside the notch: a name too long for it runs
 * to its end and back. Where the user asked for less motion it stands still,
 * cut with an ellipsis, the whole name as its tooltip.
 */
function Marquee({ text, width }: { text: string; width: number }) {
  const box = useRef<HTMLDivElement>(null);
  const inner = useRef<HTMLSpanElement>(null);
  const [over, setOver] = useState(0);
  const still = useReducedMotion() === true;
  useLayoutEffect(() => {
    const measure = () => setOver((inner.current?.scrollWidth ?? 0) - (box.current?.clientWidth ?? 0));
    measure();
    void document.fonts?.ready.then(measure);
  }, [text, width]);
  const a = over + 5;
  const total = 0.9 + a / 10 + 1.5 + a / 24;
  if (still) {
    return (
      <div className="truncate text-[13px] font-semibold text-white" style={{ width }} title={text} data-testid="phone-name">
        {text}
      </div>
    );
  }
  return (
    <div ref={box} className="overflow-hidden whitespace-nowrap" style={{ width }} title={text} data-clip="" data-testid="phone-name">
      <motion.span
        ref={inner}
        className="inline-block text-[13px] font-semibold text-white"
        animate={over > 1 ? { x: [0, 0, -a, -a, 0] } : { x: 0 }}
        transition={over > 1 ? { duration: total, times: [0, 0.9 / total, (0.9 + a / 10) / total, (2.4 + a / 10) / total, 1], ease: "linear", repeat: Infinity, repeatDelay: 0.5 } : undefined}
      >
        {text}
      </motion.span>
    </div>
  );
}

/** Press for a clear at once; hold a second to see the label, then release on it. */
function ClearAllButton({ cardClass, onClear }: { cardClass: string; onClear(): void }) {
  const [state, setState] = useState<"idle" | "pending" | "confirm" | "aborted">("idle");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const ref = useRef<HTMLButtonElement>(null);
  const stop = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  const inside = (e: React.PointerEvent) => {
    const r = ref.current?.getBoundingClientRect();
    return !!r && e.clientX >= r.left && e.clientX <= r.right && e.clientY >= r.top && e.clientY <= r.bottom;
  };
  return (
    <>
      <motion.button
        ref={ref}
        type="button"
        aria-label="Clear All Notifications"
        whileHover={{ scale: 1.14 }}
        whileTap={{ scale: 0.9 }}
        animate={{ width: state === "confirm" ? 152 : 28 }}
        className={`${cardClass} flex h-7 items-center justify-center overflow-hidden rounded-full text-white`}
        onPointerDown={(e) => {
          ref.current?.setPointerCapture(e.pointerId);
          setState("pending");
          stop();
          timer.current = setTimeout(() => setState((s) => (s === "pending" ? "confirm" : s)), 1_000);
        }}
        onPointerMove={(e) => {
          if (state === "confirm" && !inside(e)) setState("aborted");
        }}
        onPointerUp={(e) => {
          stop();
          if ((state === "confirm" && inside(e)) || state === "pending") onClear();
          setState("idle");
        }}
        onPointerCancel={() => {
          stop();
          setState("aborted");
        }}
        onLostPointerCapture={() => {
          stop();
          setState((s) => (s === "idle" ? s : "aborted"));
        }}
      >
        {state === "confirm" ? <span className="whitespace-nowrap text-[10.5px] font-semibold">Clear All Notifications</span> : <G.Cross size={14} />}
      </motion.button>
      <AnimatePresence>
        {state === "confirm" && (
          <motion.div initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }} transition={{ duration: 0.18 }} className="pointer-events-none fixed inset-0 z-[150]"
            style={{ backdropFilter: "blur(6px)", maskImage: "radial-gradient(circle at center, transparent 0%, #000 55%)" }} />
        )}
      </AnimatePresence>
    </>
  );
}

const clamp = (v: number) => Math.min(1, Math.max(0, v));

interface StatusBarProps {
  deviceName: string;
  nameW: number;
  scroll: number;
  time: string;
  btState: "active" | "off";
  wifiConnected: boolean;
  batteryLevel: number | null;
}

/** The phone's name beside the notch (the time takes its place once the notifications scroll up), Bluetooth, Wi-Fi and the battery. */
export function StatusBar({ deviceName, nameW, scroll, time, btState, wifiConnected, batteryLevel }: StatusBarProps) {
  return (
    <div className="absolute left-0 right-0 flex items-center justify-between" style={{ top: 11, height: 25, paddingLeft: 22, paddingRight: 22 }}>
      <div className="relative" style={{ width: nameW }}>
        <div style={{ opacity: clamp(1 - (scroll - 40) / 40) }}><Marquee text={deviceName} width={nameW} /></div>
        <div className="absolute top-0 text-[13px] font-semibold text-white" style={{ left: 20, opacity: clamp((scroll - 85) / 35) }}>{time}</div>
      </div>
      <div className="flex items-center gap-2">
        <G.Bluetooth size={13} style={{ color: btState === "active" ? "#fff" : "#ff5a5f" }} />
        <G.Wifi size={14} style={{ color: wifiConnected ? "#fff" : "#ff5a5f" }} />
        <Battery level={batteryLevel} />
      </div>
    </div>
  );
}

interface LockClockProps {
  now: Date;
  time: string;
  scroll: number;
  font: ReturnType<typeof clockFontById>;
  dateFormat: Parameters<typeof dateText>[1];
  dateScale: number;
  clockScale: number;
  useSystemLocale: boolean;
}

/**
 * The date and the big clock, fading as the notifications scroll over them.
 * A wallpaper may be bright just where they stand (a white halo behind the
 * clock), so a shade behind them, as tall as they are and fading out below,
 * keeps them readable on any of them. The clock's line is as tall as the
 * box its font draws in (the display fonts reach 1.16 em to 1.56 em above
 * and below the baseline, by how the machine reads their metrics), so the
 * date and the clock never lie over each other, whatever their sizes.
 */
export function LockClock({ now, time, scroll, font, dateFormat, dateScale, clockScale, useSystemLocale }: LockClockProps) {
  return (
    <div className="absolute left-0 right-0 text-center text-white" style={{ top: 74, opacity: Math.max(0, 1 - scroll / 90), transform: `translateY(${-Math.min(0.6 * scroll, 130)}px)`, transition: "opacity .2s, transform .2s" }}>
      <div aria-hidden="true" className="pointer-events-none absolute left-0 right-0" style={{ top: -30, bottom: -80, background: "linear-gradient(to bottom, rgba(0,0,0,0) 0, rgba(0,0,0,.55) 30px, rgba(0,0,0,.55) calc(100% - 80px), rgba(0,0,0,.3) calc(100% - 48px), rgba(0,0,0,0) 100%)" }} />
      <div className="relative font-medium opacity-90" style={{ fontSize: 15 * dateScale, lineHeight: 1.3 }}>{dateText(now, dateFormat, useSystemLocale)}</div>
      <div className={`relative ${font.cls}`} style={{ fontSize: font.size * clockScale, letterSpacing: font.tracking, lineHeight: 1.6 }} data-testid="lock-clock">{time}</div>
    </div>
  );
}

type Group = ReturnType<typeof groupByApp>[number];
type AncsState = ReturnType<typeof useAncsStore.getState>;
type Expanded = (update: (s: Set<string>) => Set<string>) => void;

interface GroupProps {
  g: Group;
  open: boolean;
  now: Date;
  cardClass: string;
  ancs: AncsState;
  setExpanded: Expanded;
}

/** One app's notifications: a stack, or opened out card by card with "Show less". */
function NotificationGroup({ g, open, now, cardClass, ancs: a, setExpanded }: GroupProps) {
  const uids = g.items.map((i) => i.uid);
  return (
    <motion.div layout initial={{ opacity: 0, y: -14, scale: 0.98 }} animate={{ opacity: 1, y: 0, scale: 1 }} exit={{ opacity: 0, x: -440, transition: { duration: 0.2 } }} className="notif-cull notif-scale">
      {open ? (
        <div className="flex flex-col gap-2">
          <div className="flex justify-end">
            <button type="button" onClick={() => setExpanded((s) => { const n = new Set(s); n.delete(g.appId); return n; })} className="inline-flex items-center gap-1 rounded-full bg-white/15 px-2 py-0.5 text-[11px] text-white"><G.ChevronUp size={11} /> Show less</button>
          </div>
          <AnimatePresence initial={false}>
            {g.items.map((n) => (
              <motion.div key={n.uid} initial={{ opacity: 0, y: -18, scale: 0.9 }} animate={{ opacity: 1, y: 0, scale: 1 }} exit={{ opacity: 0, scale: 0.5, transition: { duration: 0.2 } }} transition={{ type: "spring", damping: 24, stiffness: 300 }}>
                <NotificationCard n={n} hideActions cardClass={cardClass} now={now.getTime()} onDismiss={() => void a.dismiss(n.uid)} onPositive={() => void a.performPositive(n.uid)} />
              </motion.div>
            ))}
          </AnimatePresence>
        </div>
      ) : (
        <GroupStack group={g} hideActions now={now.getTime()} cardClass={cardClass}
          onExpand={() => setExpanded((s) => new Set(s).add(g.appId))}
          onDismissAll={() => (uids.length === 1 ? void a.dismiss(uids[0]) : void a.dismissMany(uids))}
          onPositive={(uid) => void a.performPositive(uid)} />
      )}
    </motion.div>
  );
}

interface CenterProps {
  groups: Group[];
  expanded: Set<string>;
  setExpanded: Expanded;
  now: Date;
  cardClass: string;
  ancs: AncsState;
  onScroll(top: number): void;
}

/** The scrolling Notification Center under the clock, with its Clear All button. */
export function NotificationCenter({ groups, expanded, setExpanded, now, cardClass, ancs, onScroll }: CenterProps) {
  return (
    <div
      className="no-scrollbar absolute overflow-y-auto"
      style={{ top: 40, bottom: 72, left: 10, right: 10, maskImage: "linear-gradient(transparent 0, #000 14px, #000 calc(100% - 30px), transparent 100%)" }}
      onScroll={(e) => onScroll((e.target as HTMLDivElement).scrollTop)}
      data-testid="lock-notifications"
    >
      <div style={{ paddingTop: 268, paddingBottom: 16 }}>
        <div className="flex items-center justify-between" style={{ height: 30, paddingRight: 6 }}>
          <span className="text-[15px] font-semibold text-white">Notification Center</span>
          <ClearAllButton cardClass={cardClass} onClear={() => void ancs.clearAll()} />
        </div>
        <div className="flex flex-col gap-[10px]">
          <AnimatePresence initial={false}>
            {groups.map((g) => (
              <NotificationGroup key={g.appId} g={g} open={expanded.has(g.appId) && g.items.length > 1} now={now} cardClass={cardClass} ancs={ancs} setExpanded={setExpanded} />
            ))}
          </AnimatePresence>
        </div>
      </div>
    </div>
  );
}

export function SwipeHint() {
  return (
    <motion.div className="absolute left-0 right-0 flex flex-col items-center text-[10px] text-white/85" style={{ bottom: 18, textShadow: "0 1px 3px rgba(0,0,0,.8)" }}
      initial={{ opacity: 0 }} animate={{ opacity: 1, y: [0, -4, 0] }} transition={{ opacity: { duration: 0.3 }, y: { duration: 1.6, repeat: Infinity } }}>
      <G.ChevronUp size={14} /> Swipe up to watch
    </motion.div>
  );
}
