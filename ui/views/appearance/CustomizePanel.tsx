// The Customize panel over the iPhone Showcase: wallpaper, frame, notch,
// clock font, date format and card style.

import { AnimatePresence, motion } from "motion/react";
import { useState, type ReactNode } from "react";
import { useSettingsStore } from "../../stores/settings";
import * as G from "../glyphs";
import {
  CARD_STYLES, CLOCK_FONTS, DATE_FORMATS, FRAME_COLORS, NOTCH_KINDS, WALLPAPER_GROUPS,
  autoNotchKind, dateText, frameGradient, notchInEffect, storedName, wallpaperById,
} from "./catalogue";

type Section = "wallpaper" | "frame" | "notch" | "clock" | "date" | "card";
const SPRING = { type: "spring" as const, damping: 30, stiffness: 320 };

function ScaleSlider({ label, value, onChange }: { label: string; value: number; onChange(v: number): void }) {
  return (
    <label className="mt-3 block text-xs text-gray-300">
      <div className="flex justify-between"><span>{label}</span><span>{Math.round(value * 100)}%</span></div>
      <input type="range" min={0.6} max={1.6} step={0.05} value={value} onChange={(e) => onChange(Number(e.target.value))} className="w-full accent-indigo-500" aria-label={label} />
    </label>
  );
}

function Row({ active, onClick, children }: { active: boolean; onClick(): void; children: ReactNode }) {
  return (
    <button type="button" onClick={onClick} className={`flex w-full items-center gap-3 rounded-lg px-2.5 py-2 text-left text-sm ${active ? "bg-white/15 text-white" : "text-gray-300 hover:bg-white/5"}`}>
      <span className="min-w-0 flex-1">{children}</span>
      {active && <G.Check size={14} />}
    </button>
  );
}

interface FoldProps {
  id: Section;
  title: string;
  summary: string;
  section: Section | null;
  setSection(v: Section | null): void;
  children: ReactNode;
}

/** One section of the panel: its title and summary, opening to its choices; one is open at a time. */
function Fold({ id, title, summary, section, setSection, children }: FoldProps) {
  return (
    <div className="border-t border-white/10 py-2">
      <button type="button" onClick={() => setSection(section === id ? null : id)} className="flex w-full items-center gap-2 text-left">
        <span className="flex-1">
          <span className="block text-sm font-semibold text-white">{title}</span>
          <span className="block truncate text-xs text-gray-400">{summary}</span>
        </span>
        <G.ChevronDown size={16} className="text-gray-400 transition-transform" style={{ transform: section === id ? "rotate(180deg)" : undefined }} />
      </button>
      <AnimatePresence initial={false}>
        {section === id && (
          <motion.div initial={{ height: 0, opacity: 0 }} animate={{ height: "auto", opacity: 1 }} exit={{ height: 0, opacity: 0 }} transition={{ opacity: { duration: 0.16 } }} className="overflow-hidden">
            <div className="pt-3">{children}</div>
          </motion.div>
        )}
      </AnimatePresence>
    </div>
  );
}

type Settings = ReturnType<typeof useSettingsStore.getState>;

/** The wallpapers, by group. */
function WallpaperPicker({ s }: { s: Settings }) {
  return (
    <div className="space-y-3">
      {WALLPAPER_GROUPS.map((g) => (
        <div key={g.id}>
          <div className="mb-1.5 text-xs font-semibold text-gray-300">{g.name}</div>
          <div className="grid grid-cols-3 gap-[10px]">
            {g.items.map((w) => (
              <button key={w.id} type="button" title={w.name} onClick={() => void s.setWallpaper(w.id)} className="text-center">
                <div className="rounded-lg" style={{ aspectRatio: "9 / 19.5", background: `${w.thumb}, ${w.base}`, boxShadow: s.wallpaper_id === w.id ? "inset 0 0 0 2px rgba(255,255,255,.95)" : "inset 0 0 0 1px rgba(255,255,255,.1)" }} />
                <div className={`mt-1 truncate text-[10px] ${s.wallpaper_id === w.id ? "font-semibold text-white" : "text-gray-400"}`}>{w.label}</div>
              </button>
            ))}
          </div>
        </div>
      ))}
    </div>
  );
}

/** The frame's colour, its polish and the bezel. */
function FramePicker({ s }: { s: Settings }) {
  return (
    <div>
      <div className="grid grid-cols-6 gap-2">
        {FRAME_COLORS.map((f) => (
          <button key={f.id} type="button" title={f.name} onClick={() => void s.setFrameColor(f.id)} className="aspect-square rounded-full"
            style={{ background: frameGradient(f), boxShadow: s.frame_color === f.id ? "inset 0 0 0 2px rgba(255,255,255,.95)" : "inset 0 0 0 1px rgba(255,255,255,.15)" }} />
        ))}
      </div>
      <div className="mt-2 text-xs text-gray-300">{storedName(FRAME_COLORS, s.frame_color)}</div>
      <label className="mt-2 flex items-center gap-2 text-xs text-gray-300">
        <input type="checkbox" checked={s.frame_shine} onChange={(e) => void s.setFrameShine(e.target.checked)} /> Polished metal
      </label>
      <label className="mt-2 block text-xs text-gray-300">
        <div className="flex justify-between"><span>Bezel</span><span>{s.bezel_width}px</span></div>
        <input type="range" min={0} max={12} step={0.5} value={s.bezel_width} onChange={(e) => void s.setBezelWidth(Number(e.target.value))} className="w-full accent-indigo-500" aria-label="Bezel" />
      </label>
    </div>
  );
}

/** Island or notch, or what the paired model has. */
function NotchPicker({ s, deviceModel }: { s: Settings; deviceModel: string | null }) {
  const auto = autoNotchKind(deviceModel);
  return (
    <div>
      {NOTCH_KINDS.map((k) => (
        <Row key={k.id} active={s.notch_kind === k.id} onClick={() => void s.setNotchKind(k.id)}>
          <span className="block">{k.name}{!s.notch_kind && auto === k.id ? " · auto" : ""}</span>
          <span className="block text-xs text-gray-400">{k.blurb}</span>
        </Row>
      ))}
      <p className="mt-2 text-xs text-gray-400">{deviceModel ? `Detected ${deviceModel} → ${auto === "island" ? "Island" : "Notch"}.` : "Waiting for the paired iPhone to report its model."}</p>
    </div>
  );
}

/** The clock's font and size. */
function ClockPicker({ s }: { s: Settings }) {
  return (
    <div>
      {CLOCK_FONTS.map((f) => (
        <Row key={f.id} active={s.clock_font === f.id} onClick={() => void s.setClockFont(f.id)}>
          <span className={`${f.cls} mr-3 text-[19px]`}>12:45</span>
          <span className="text-xs text-gray-300">{f.name}</span>
        </Row>
      ))}
      <ScaleSlider label="Clock size" value={s.clock_scale} onChange={(v) => void s.setClockScale(v)} />
    </div>
  );
}

/** The date's format and size. */
function DatePicker({ s }: { s: Settings }) {
  const today = new Date();
  return (
    <div>
      {DATE_FORMATS.map((f) => (
        <Row key={f.id} active={s.date_format === f.id} onClick={() => void s.setDateFormat(f.id)}>
          {dateText(today, f.id, s.use_system_locale)}
        </Row>
      ))}
      <ScaleSlider label="Date size" value={s.date_scale} onChange={(v) => void s.setDateScale(v)} />
    </div>
  );
}

/** The notification cards' style. */
function CardPicker({ s }: { s: Settings }) {
  return (
    <div className="grid grid-cols-2 gap-2">
      {CARD_STYLES.map((c) => (
        <button key={c.id} type="button" title={c.blurb} onClick={() => void s.setCardStyle(c.id)} className="text-center">
          <div className="flex h-16 items-center justify-center rounded-lg" style={{ background: "repeating-linear-gradient(45deg,#3b82f6 0 7px,#1e3a8a 7px 14px)", boxShadow: s.card_style === c.id ? "inset 0 0 0 2px #fff" : undefined }}>
            <div className={`${c.cls} rounded-lg px-3 py-1.5 text-sm font-semibold`}>Aa</div>
          </div>
          <div className="mt-1 text-xs text-gray-300">{c.name}</div>
        </button>
      ))}
    </div>
  );
}

export function CustomizePanel({ open: openProp, onOpenChange, compact, deviceModel }: { open?: boolean; onOpenChange?: (o: boolean) => void; compact: boolean; deviceModel: string | null }) {
  const s = useSettingsStore();
  const [ownOpen, setOwnOpen] = useState(false);
  const open = openProp ?? ownOpen;
  const setOpen = (v: boolean) => (onOpenChange ? onOpenChange(v) : setOwnOpen(v));
  const [section, setSection] = useState<Section | null>("wallpaper");
  const notch = notchInEffect(s.notch_kind, deviceModel);
  if (!open) {
    return (
      <motion.button layoutId="hl-customize" transition={SPRING} type="button" onClick={() => setOpen(true)} whileHover={{ y: -2 }} whileTap={{ scale: 0.97 }}
        className="flex items-center gap-2 rounded-full border border-white/10 bg-black/40 px-4 py-2 text-sm font-medium text-white backdrop-blur-md" aria-label="Customize">
        <G.Paintbrush size={16} /> {!compact && "Customize"}
      </motion.button>
    );
  }
  return (
    <motion.div layoutId="hl-customize" transition={SPRING} className="no-scrollbar w-72 overflow-y-auto rounded-2xl border border-white/10 bg-black/55 p-4 text-white backdrop-blur-xl"
      style={{ maxHeight: "calc(100vh - 8rem)", boxShadow: "0 25px 50px -12px rgba(0, 0, 0, 0.25)" }} data-testid="customize-panel">
      <div className="mb-2 flex items-center gap-2">
        <G.Paintbrush size={16} />
        <span className="flex-1 text-sm font-semibold">Customize</span>
        <motion.button type="button" aria-label="Close" whileHover={{ scale: 1.12 }} whileTap={{ scale: 0.88 }} onClick={() => setOpen(false)} className="rounded-full bg-white/10 p-1.5"><G.Cross size={14} /></motion.button>
      </div>
      <Fold id="wallpaper" title="Wallpaper" summary={wallpaperById(s.wallpaper_id).name} section={section} setSection={setSection}>
        <WallpaperPicker s={s} />
      </Fold>
      <Fold id="frame" title="Frame Color" summary={storedName(FRAME_COLORS, s.frame_color)} section={section} setSection={setSection}>
        <FramePicker s={s} />
      </Fold>
      <Fold id="notch" title="Notch" summary={`${storedName(NOTCH_KINDS, notch)}${!s.notch_kind ? " (auto)" : ""}`} section={section} setSection={setSection}>
        <NotchPicker s={s} deviceModel={deviceModel} />
      </Fold>
      <Fold id="clock" title="Clock Font" summary={storedName(CLOCK_FONTS, s.clock_font)} section={section} setSection={setSection}>
        <ClockPicker s={s} />
      </Fold>
      <Fold id="date" title="Date Format" summary={storedName(DATE_FORMATS, s.date_format)} section={section} setSection={setSection}>
        <DatePicker s={s} />
      </Fold>
      <Fold id="card" title="Card Style" summary={storedName(CARD_STYLES, s.card_style)} section={section} setSection={setSection}>
        <CardPicker s={s} />
      </Fold>
    </motion.div>
  );
}
