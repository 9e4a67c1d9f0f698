// The iPhone Showcase: the paired iPhone drawn as its lock screen, with the
// user's wallpaper, clock and the mirrored notifications, and the phone's
// screen stream behind the lock screen, which swipes up to watch.

import { AnimatePresence, animate, motion, useMotionValue, useReducedMotion, type PanInfo } from "motion/react";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useAncsStore } from "../../stores/ancs";
import { useMirrorStore } from "../../stores/mirror";
import { useSettingsStore } from "../../stores/settings";
import { clockFontById, dateText, frameColorById, frameGradient, notchInEffect, wallpaperById } from "../appearance/catalogue";
import { CustomizePanel } from "../appearance/CustomizePanel";
import * as G from "../glyphs";
import { MirrorViewer } from "../mirror/MirrorViewer";
import { CompactMirroringCard } from "../notifications/CompactMirroringCard";
import { groupByApp } from "../notifications/grouping";
import { GroupStack, NotificationCard } from "../notifications/NotificationCard";
import { cardStyleById } from "../appearance/catalogue";
import { FRAME_PAD, PHONE_H, batteryFill, clockText, cutOuts, phoneWidth, zoomFor } from "./geometry";

export interface PhoneInputs {
  deviceName: string;
  batteryLevel: number | null;
  wifiConnected: boolean;
  btState: "active" | "off";
  serverPort: number;
  mirrorActive: boolean;
  reserveLeft: number;
  deviceModel: string | null;
}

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

export function PhoneMockup(p: PhoneInputs & { area: { w: number; h: number } }) {
  const st = useSettingsStore();
  const list = useAncsStore((s) => s.notifications);
  const unlocked = useMirrorStore((s) => s.unlocked);
  const { setUnlocked, setLandscape } = useMirrorStore.getState();
  const [now, setNow] = useState(() => new Date());
  const [announced, setOrientation] = useState("portrait");
  const [frameSize, setFrameSize] = useState<{ w: number; h: number } | null>(null);
  const aspect = frameSize ? Math.min(frameSize.w, frameSize.h) / Math.max(frameSize.w, frameSize.h) : null;
  // A wide stream is a landscape picture whatever its orientation says: the
  // phone turns, so it shows whole instead of its middle cut out.
  const wide = frameSize !== null && frameSize.w > frameSize.h;
  const orientation = announced === "portrait" && wide ? "landscape_left" : announced;
  const [scroll, setScroll] = useState(0);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const lockY = useMotionValue(unlocked && p.mirrorActive ? -PHONE_H : 0);

  useEffect(() => {
    const t = setInterval(() => setNow(new Date()), 1_000);
    return () => clearInterval(t);
  }, []);
  const turned = p.mirrorActive && orientation !== "portrait";
  useEffect(() => {
    setLandscape(turned);
    return () => setLandscape(false);
  }, [turned, setLandscape]);
  useEffect(() => {
    if (!p.mirrorActive) {
      setOrientation("portrait");
      setFrameSize(null);
    }
  }, [p.mirrorActive]);
  useEffect(() => {
    if (!unlocked) void animate(lockY, 0, { type: "spring", damping: 26, stiffness: 260 });
  }, [unlocked, lockY]);
  useEffect(() => {
    if (turned) {
      void animate(lockY, -PHONE_H, { type: "spring", damping: 26, stiffness: 260 });
      setUnlocked(true);
    }
  }, [turned, lockY, setUnlocked]);
  useEffect(() => {
    if (!p.mirrorActive) return;
    const t = setTimeout(() => {
      if (!useMirrorStore.getState().unlocked) void animate(lockY, [0, -22, 0], { duration: 0.55 });
    }, 1_500);
    return () => clearTimeout(t);
  }, [p.mirrorActive, lockY]);
  useEffect(() => {
    if (list.length === 0) setScroll(0);
  }, [list.length]);

  const bezel = st.bezel_width;
  const width = phoneWidth(bezel, p.mirrorActive ? aspect : null);
  const cut = cutOuts(bezel, p.mirrorActive ? aspect : null, p.deviceModel);
  const notch = notchInEffect(st.notch_kind, p.deviceModel);
  const cutW = notch === "island" ? cut.islandW : cut.notchW;
  const nameW = Math.max(40, (width - cutW) / 2 - 24);
  const reserve = turned ? p.reserveLeft + 24 : 0;
  const zoom = zoomFor(p.area.w, p.area.h, reserve, width, turned);
  const wall = wallpaperById(st.wallpaper_id);
  const frame = frameColorById(st.frame_color);
  const font = clockFontById(st.clock_font);
  const cardClass = cardStyleById(st.card_style).cls;
  const time = clockText(now, st.clock_24h, st.use_system_locale);
  const groups = groupByApp(list);
  const a = useAncsStore.getState();
  const rotate = orientation === "landscape_left" ? -90 : orientation === "landscape_right" ? 90 : 0;
  const clamp = (v: number) => Math.min(1, Math.max(0, v));

  return (
    <div className="hl-keep-dark absolute inset-0 flex items-center justify-center" style={{ paddingLeft: reserve ? p.reserveLeft : 0, paddingRight: reserve ? 24 : 0, transition: "padding 0.55s cubic-bezier(0.4,0,0.2,1)" }} data-testid="phone-showcase">
      <div style={{ transform: `scale(${zoom}) rotate(${rotate}deg)`, transition: "transform 0.55s cubic-bezier(0.4,0,0.2,1)" }}>
        <div className="relative" style={{ width, height: PHONE_H, borderRadius: 54, padding: FRAME_PAD, background: frameGradient(frame), boxShadow: "0 34px 90px rgba(0,0,0,.6)" }} data-testid="phone-frame">
          {[["left", 132, 26], ["left", 184, 44], ["left", 240, 44], ["right", 204, 70]].map(([side, top, h], i) => (
            <div key={i} className="absolute" style={{ [side as string]: -2.5, top: top as number, width: 2.5, height: h as number, background: frameGradient(frame), borderRadius: side === "left" ? "2px 0 0 2px" : "0 2px 2px 0", boxShadow: "inset 0 3px 3px -2px rgba(0,0,0,.6), inset 0 -3px 3px -2px rgba(0,0,0,.6), inset 0 0 0 0.5px rgba(255,255,255,.15)" }} />
          ))}
          {st.frame_shine && <div className="pointer-events-none absolute inset-0" style={{ borderRadius: 54, mixBlendMode: "overlay", background: "linear-gradient(118deg, rgba(255,255,255,0.42) 0%, rgba(255,255,255,0.06) 14%, rgba(255,255,255,0) 30%, rgba(255,255,255,0) 62%, rgba(255,255,255,0.18) 76%, rgba(255,255,255,0.5) 88%, rgba(255,255,255,0.05) 100%)" }} />}
          <div className="relative h-full w-full bg-black" style={{ borderRadius: 48, padding: bezel }}>
            <div className="relative h-full w-full overflow-hidden" style={{ borderRadius: 48 - bezel, background: wall.base || "#07040e" }}>
              {p.mirrorActive && (
                <MirrorViewer serverPort={p.serverPort} fill hideChrome rotateContent={false} onOrientation={setOrientation} onSize={(w, h) => setFrameSize({ w, h })} wideFrameTurn={wide ? -rotate : 0} />
              )}
              <motion.div
                className="absolute inset-0"
                style={{ y: lockY }}
                // Swiped up over a stream, the lock screen lies outside the screen: hidden, not cut.
                aria-hidden={p.mirrorActive && unlocked ? true : undefined}
                drag={p.mirrorActive && !turned ? "y" : false}
                dragConstraints={{ top: -PHONE_H, bottom: 0 }}
                dragElastic={0.05}
                onDragEnd={(_e: unknown, info: PanInfo) => {
                  const open = info.offset.y < -110;
                  setUnlocked(open);
                  void animate(lockY, open ? -PHONE_H : 0, { type: "spring", damping: 26, stiffness: 260 });
                }}
              >
                <AnimatePresence initial={false}>
                  <motion.div key={wall.id} className="absolute inset-0" initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }} transition={{ duration: 0.6 }} style={{ background: `${wall.css}, ${wall.base}` }} />
                </AnimatePresence>
                <div className="absolute left-0 right-0 flex items-center justify-between" style={{ top: 11, height: 25, paddingLeft: 22, paddingRight: 22 }}>
                  <div className="relative" style={{ width: nameW }}>
                    <div style={{ opacity: clamp(1 - (scroll - 40) / 40) }}><Marquee text={p.deviceName} width={nameW} /></div>
                    <div className="absolute top-0 text-[13px] font-semibold text-white" style={{ left: 20, opacity: clamp((scroll - 85) / 35) }}>{time}</div>
                  </div>
                  <div className="flex items-center gap-2">
                    <G.Bluetooth size={13} style={{ color: p.btState === "active" ? "#fff" : "#ff5a5f" }} />
                    <G.Wifi size={14} style={{ color: p.wifiConnected ? "#fff" : "#ff5a5f" }} />
                    <Battery level={p.batteryLevel} />
                  </div>
                </div>
                <div className="absolute left-0 right-0 text-center text-white" style={{ top: 74, opacity: Math.max(0, 1 - scroll / 90), transform: `translateY(${-Math.min(0.6 * scroll, 130)}px)`, transition: "opacity .2s, transform .2s" }}>
                  <div className="font-medium opacity-90" style={{ fontSize: 15 * st.date_scale }}>{dateText(now, st.date_format, st.use_system_locale)}</div>
                  <div className={font.cls} style={{ marginTop: 4, fontSize: font.size * st.clock_scale, letterSpacing: font.tracking, lineHeight: 0.9 }} data-testid="lock-clock">{time}</div>
                </div>
                {list.length === 0 ? (
                  <div className="absolute left-0 right-0 text-center text-xs text-white/45" style={{ top: "90%" }}>No notifications</div>
                ) : (
                  <div
                    className="no-scrollbar absolute overflow-y-auto"
                    style={{ top: 40, bottom: 72, left: 10, right: 10, maskImage: "linear-gradient(transparent 0, #000 14px, #000 calc(100% - 30px), transparent 100%)" }}
                    onScroll={(e) => setScroll((e.target as HTMLDivElement).scrollTop)}
                    data-testid="lock-notifications"
                  >
                    <div style={{ paddingTop: 268, paddingBottom: 16 }}>
                      <div className="flex items-center justify-between" style={{ height: 30, paddingRight: 6 }}>
                        <span className="text-[15px] font-semibold text-white">Notification Center</span>
                        <ClearAllButton cardClass={cardClass} onClear={() => void a.clearAll()} />
                      </div>
                      <div className="flex flex-col gap-[10px]">
                        <AnimatePresence initial={false}>
                          {groups.map((g) => {
                            const uids = g.items.map((i) => i.uid);
                            const open = expanded.has(g.appId) && g.items.length > 1;
                            return (
                              <motion.div key={g.appId} layout initial={{ opacity: 0, y: -14, scale: 0.98 }} animate={{ opacity: 1, y: 0, scale: 1 }} exit={{ opacity: 0, x: -440, transition: { duration: 0.2 } }} className="notif-cull notif-scale">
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
                          })}
                        </AnimatePresence>
                      </div>
                    </div>
                  </div>
                )}
                {p.mirrorActive && !unlocked && (
                  <motion.div className="absolute left-0 right-0 flex flex-col items-center text-[10px] text-white/85" style={{ bottom: 18, textShadow: "0 1px 3px rgba(0,0,0,.8)" }}
                    initial={{ opacity: 0 }} animate={{ opacity: 1, y: [0, -4, 0] }} transition={{ opacity: { duration: 0.3 }, y: { duration: 1.6, repeat: Infinity } }}>
                    <G.ChevronUp size={14} /> Swipe up to watch
                  </motion.div>
                )}
                <div className="absolute left-1/2 -translate-x-1/2 rounded-full bg-white" style={{ bottom: 9, width: 112, height: 5 }} />
              </motion.div>
              {notch === "island" ? (
                <motion.div className="absolute left-1/2 -translate-x-1/2 rounded-full bg-black" animate={{ opacity: p.mirrorActive && unlocked ? 0 : 1 }} transition={{ duration: 0.3 }}
                  style={{ top: cut.islandTop, width: cut.islandW, height: cut.islandH }} data-testid="island">
                  <span className="absolute top-1/2 -translate-y-1/2 rounded-full bg-[#1a1a24]" style={{ right: 10, width: 8, height: 8 }} />
                </motion.div>
              ) : (
                <div className="absolute left-1/2 top-0 -translate-x-1/2 bg-black" style={{ width: cut.notchW, height: cut.notchH, borderBottomLeftRadius: 14, borderBottomRightRadius: 14 }} data-testid="notch">
                  <span className="absolute top-1/2 -translate-y-1/2 rounded-full bg-[#1a1a24]" style={{ left: 16, width: 7, height: 7 }} />
                </div>
              )}
            </div>
          </div>
        </div>
      </div>
    </div>
  );
}

type Panel = "device" | "mirror" | "customize" | null;
const SPRING = { type: "spring" as const, damping: 30, stiffness: 320 };

/** The Devices tab's Showcase layout: the phone, the floating cards and the Customize panel. */
export function ShowcaseLayout({ deviceCard, banner, ...inputs }: Omit<PhoneInputs, "reserveLeft"> & { deviceCard: ReactNode; banner?: ReactNode }) {
  const area = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ w: 0, h: 0 });
  const [open, setOpen] = useState<Panel>(null);
  const landscape = useMirrorStore((s) => s.landscape);
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setSize({ w: el.clientWidth, h: el.clientHeight }));
    ro.observe(el);
    setSize({ w: el.clientWidth, h: el.clientHeight });
    return () => ro.disconnect();
  }, []);
  const compact = (size.w > 0 && size.w < 1100) || landscape;
  useEffect(() => {
    if (!compact) setOpen((o) => (o === "device" || o === "mirror" ? null : o));
  }, [compact]);
  useEffect(() => {
    if (landscape) setOpen(null);
  }, [landscape]);
  useEffect(() => {
    if (inputs.mirrorActive) setOpen((o) => (o === "mirror" ? null : o));
  }, [inputs.mirrorActive]);
  const card = (id: "device" | "mirror", Icon: typeof G.Bell, content: ReactNode) =>
    open === id ? (
      <motion.div key={id} layoutId={`hl-show-${id}`} transition={SPRING} className="relative w-80 overflow-y-auto rounded-2xl border border-white/10 bg-black/55 p-4 backdrop-blur-xl" style={{ maxHeight: "calc(100vh - 8rem)" }}>
        <button type="button" aria-label="Close" onClick={() => setOpen(null)} className="absolute right-3 top-3 z-10 rounded-full bg-white/10 p-1.5 text-white"><G.Cross size={12} /></button>
        {content}
      </motion.div>
    ) : (
      <motion.button key={id} layoutId={`hl-show-${id}`} transition={SPRING} type="button" aria-label={id === "device" ? "Device" : "Notification Mirroring"} onClick={() => setOpen(id)} className="flex h-12 w-12 items-center justify-center rounded-xl border border-white/10 bg-black/45 text-white backdrop-blur-md">
        <Icon size={20} />
      </motion.button>
    );
  return (
    <div ref={area} className="relative h-full w-full overflow-hidden" data-testid="showcase-layout">
      <PhoneMockup {...inputs} reserveLeft={compact ? 88 : 360} area={size} />
      <div className="absolute z-10 flex flex-col gap-3" style={{ top: 24, left: 24 }}>
        {compact ? (
          <>
            {banner && (
              <div className="flex w-80 flex-col gap-3 [&>*]:mb-0" data-testid="showcase-banner">
                {banner}
              </div>
            )}
            {card("device", G.Smartphone, deviceCard)}
            {!inputs.mirrorActive && card("mirror", G.Bell, <CompactMirroringCard bare />)}
          </>
        ) : (
          <div className="no-scrollbar flex w-80 flex-col gap-3 overflow-y-auto" style={{ maxHeight: "calc(100vh - 6rem)" }}>
            {banner && <div className="[&>*]:mb-0 flex flex-col gap-3" data-testid="showcase-banner">{banner}</div>}
            <div className="glass rounded-2xl p-4">{deviceCard}</div>
            {!inputs.mirrorActive && <CompactMirroringCard />}
          </div>
        )}
      </div>
      <div className="absolute z-10" style={{ top: 24, right: 24 }}>
        <CustomizePanel compact={compact} deviceModel={inputs.deviceModel} open={open === "customize"} onOpenChange={(o) => setOpen(o ? "customize" : null)} />
      </div>
    </div>
  );
}
