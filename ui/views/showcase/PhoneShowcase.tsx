// The iPhone Showcase: the paired iPhone drawn as its lock screen, with the
// user's wallpaper, clock and the mirrored notifications, and the phone's
// screen stream behind the lock screen, which swipes up to watch.

import { AnimatePresence, animate, motion, useMotionValue, type PanInfo } from "motion/react";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useAncsStore } from "../../stores/ancs";
import { useMirrorStore } from "../../stores/mirror";
import { useSettingsStore } from "../../stores/settings";
import { clockFontById, frameColorById, frameGradient, notchInEffect, wallpaperById } from "../appearance/catalogue";
import { CustomizePanel } from "../appearance/CustomizePanel";
import * as G from "../glyphs";
import { MirrorViewer } from "../mirror/MirrorViewer";
import { CompactMirroringCard } from "../notifications/CompactMirroringCard";
import { groupByApp } from "../notifications/grouping";
import { cardStyleById } from "../appearance/catalogue";
import { FRAME_PAD, PHONE_H, clockText, cutOuts, phoneWidth, zoomFor } from "./geometry";
import { LockClock, NotificationCenter, StatusBar, SwipeHint } from "./LockScreen";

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

/**
 * The phone's stage: the clock's second, the stream's orientation and size
 * (a wide stream turns the phone), and the lock screen's swipe, which a
 * turned phone opens and a stream hints at once.
 */
function usePhoneStage(mirrorActive: boolean) {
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
  const lockY = useMotionValue(unlocked && mirrorActive ? -PHONE_H : 0);

  useEffect(() => {
    const t = setInterval(() => setNow(new Date()), 1_000);
    return () => clearInterval(t);
  }, []);
  const turned = mirrorActive && orientation !== "portrait";
  useEffect(() => {
    setLandscape(turned);
    return () => setLandscape(false);
  }, [turned, setLandscape]);
  useEffect(() => {
    if (!mirrorActive) {
      setOrientation("portrait");
      setFrameSize(null);
    }
  }, [mirrorActive]);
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
    if (!mirrorActive) return;
    const t = setTimeout(() => {
      if (!useMirrorStore.getState().unlocked) void animate(lockY, [0, -22, 0], { duration: 0.55 });
    }, 1_500);
    return () => clearTimeout(t);
  }, [mirrorActive, lockY]);
  return { unlocked, setUnlocked, now, orientation, setOrientation, wide, aspect, setFrameSize, turned, lockY };
}

/** The frame's side buttons: silent switch, volume up and down, and the side button. */
function SideButtons({ frame }: { frame: ReturnType<typeof frameColorById> }) {
  return (
    <>
      {[["left", 132, 26], ["left", 184, 44], ["left", 240, 44], ["right", 204, 70]].map(([side, top, h], i) => (
        <div key={i} className="absolute" style={{ [side as string]: -2.5, top: top as number, width: 2.5, height: h as number, background: frameGradient(frame), borderRadius: side === "left" ? "2px 0 0 2px" : "0 2px 2px 0", boxShadow: "inset 0 3px 3px -2px rgba(0,0,0,.6), inset 0 -3px 3px -2px rgba(0,0,0,.6), inset 0 0 0 0.5px rgba(255,255,255,.15)" }} />
      ))}
    </>
  );
}

/** The Dynamic Island (faded out over a watched stream) or the notch. */
function CutOut({ notch, cut, hidden }: { notch: ReturnType<typeof notchInEffect>; cut: ReturnType<typeof cutOuts>; hidden: boolean }) {
  return notch === "island" ? (
    <motion.div className="absolute left-1/2 -translate-x-1/2 rounded-full bg-black" animate={{ opacity: hidden ? 0 : 1 }} transition={{ duration: 0.3 }}
      style={{ top: cut.islandTop, width: cut.islandW, height: cut.islandH }} data-testid="island">
      <span className="absolute top-1/2 -translate-y-1/2 rounded-full bg-[#1a1a24]" style={{ right: 10, width: 8, height: 8 }} />
    </motion.div>
  ) : (
    <div className="absolute left-1/2 top-0 -translate-x-1/2 bg-black" style={{ width: cut.notchW, height: cut.notchH, borderBottomLeftRadius: 14, borderBottomRightRadius: 14 }} data-testid="notch">
      <span className="absolute top-1/2 -translate-y-1/2 rounded-full bg-[#1a1a24]" style={{ left: 16, width: 7, height: 7 }} />
    </div>
  );
}

const SHINE = "linear-gradient(118deg, rgba(255,255,255,0.42) 0%, rgba(255,255,255,0.06) 14%, rgba(255,255,255,0) 30%, rgba(255,255,255,0) 62%, rgba(255,255,255,0.18) 76%, rgba(255,255,255,0.5) 88%, rgba(255,255,255,0.05) 100%)";

export function PhoneMockup(p: PhoneInputs & { area: { w: number; h: number } }) {
  const st = useSettingsStore();
  const list = useAncsStore((s) => s.notifications);
  const { unlocked, setUnlocked, now, orientation, setOrientation, wide, aspect, setFrameSize, turned, lockY } = usePhoneStage(p.mirrorActive);
  const [scroll, setScroll] = useState(0);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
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
  const cardClass = cardStyleById(st.card_style).cls;
  const time = clockText(now, st.clock_24h, st.use_system_locale);
  const rotate = orientation === "landscape_left" ? -90 : orientation === "landscape_right" ? 90 : 0;

  return (
    <div className="hl-keep-dark absolute inset-0 flex items-center justify-center" style={{ paddingLeft: reserve ? p.reserveLeft : 0, paddingRight: reserve ? 24 : 0, transition: "padding 0.55s cubic-bezier(0.4,0,0.2,1)" }} data-testid="phone-showcase">
      <div style={{ transform: `scale(${zoom}) rotate(${rotate}deg)`, transition: "transform 0.55s cubic-bezier(0.4,0,0.2,1)" }}>
        <div className="relative" style={{ width, height: PHONE_H, borderRadius: 54, padding: FRAME_PAD, background: frameGradient(frame), boxShadow: "0 34px 90px rgba(0,0,0,.6)" }} data-testid="phone-frame">
          <SideButtons frame={frame} />
          {st.frame_shine && <div className="pointer-events-none absolute inset-0" style={{ borderRadius: 54, mixBlendMode: "overlay", background: SHINE }} />}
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
                {/* Shades where the status bar and the bottom line stand: a wallpaper bright there keeps them readable. */}
                <div aria-hidden="true" className="pointer-events-none absolute inset-x-0 top-0" style={{ height: 64, background: "linear-gradient(rgba(0,0,0,.5), rgba(0,0,0,.5) 38px, rgba(0,0,0,0))" }} />
                <div aria-hidden="true" className="pointer-events-none absolute inset-x-0 bottom-0" style={{ height: 140, background: "linear-gradient(rgba(0,0,0,0), rgba(0,0,0,.5) 60px, rgba(0,0,0,.5))" }} />
                <StatusBar deviceName={p.deviceName} nameW={nameW} scroll={scroll} time={time} btState={p.btState} wifiConnected={p.wifiConnected} batteryLevel={p.batteryLevel} />
                <LockClock now={now} time={time} scroll={scroll} font={clockFontById(st.clock_font)} dateFormat={st.date_format} dateScale={st.date_scale} clockScale={st.clock_scale} useSystemLocale={st.use_system_locale} />
                {list.length === 0 ? (
                  <div className="absolute left-0 right-0 text-center text-xs text-white/80" style={{ top: "90%" }}>No notifications</div>
                ) : (
                  <NotificationCenter groups={groupByApp(list)} expanded={expanded} setExpanded={setExpanded} now={now} cardClass={cardClass} ancs={useAncsStore.getState()} onScroll={setScroll} />
                )}
                {p.mirrorActive && !unlocked && <SwipeHint />}
                <div className="absolute left-1/2 -translate-x-1/2 rounded-full bg-white" style={{ bottom: 9, width: 112, height: 5 }} />
              </motion.div>
              <CutOut notch={notch} cut={cut} hidden={p.mirrorActive && unlocked} />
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
