// The phone mock-up's measures and small rules: its screen width in points by
// model, its size for a stream, the zoom that fits it, the battery colour and
// the lock-screen clock text.

export const PHONE_W = 322;
export const PHONE_H = 700;
export const FRAME_PAD = 6;

/** The first number in a model text, or null. */
const firstNumber = (m: string) => {
  const d = /\d+/.exec(m);
  return d ? Number(d[0]) : null;
};

export function screenPoints(model: string | null | undefined): number {
  const m = (model ?? "").toLowerCase();
  const n = firstNumber(m) ?? 15;
  if (m.includes("se") || m.includes("mini")) return 375;
  if (m.includes("air")) return 420;
  if (m.includes("max") || m.includes("plus")) {
    if (n >= 16 && !m.includes("plus")) return 440;
    if (n <= 14 && m.includes("plus")) return 428;
    return 430;
  }
  if (m.includes("pro")) return n >= 16 ? 402 : n >= 14 ? 393 : 390;
  return n >= 17 ? 402 : n >= 15 ? 393 : 390;
}

/** The phone's width: fixed without a stream, else shaped so the screen has the stream's proportions. */
export function phoneWidth(bezel: number, aspect: number | null): number {
  const b = FRAME_PAD + bezel;
  return aspect === null ? PHONE_W : Math.round((PHONE_H - 2 * b) * aspect + 2 * b);
}

export interface CutOut {
  islandW: number;
  islandH: number;
  islandTop: number;
  notchW: number;
  notchH: number;
}

export function cutOuts(bezel: number, aspect: number | null, model: string | null | undefined): CutOut {
  if (aspect === null) return { islandW: 84, islandH: 25, islandTop: 11, notchW: 100, notchH: 22 };
  const b = FRAME_PAD + bezel;
  const k = (phoneWidth(bezel, aspect) - 2 * b) / screenPoints(model);
  return { islandW: 126 * k + 2, islandH: 37.33 * k + 2, islandTop: 11 * k - 1, notchW: 162 * k + 2, notchH: 32 * k + 1 };
}

export function zoomFor(areaW: number, areaH: number, reserve: number, width: number, turned: boolean): number {
  const W = areaW - reserve;
  const H = areaH;
  return turned ? Math.max(0.4, Math.min((W * 0.96) / PHONE_H, (H * 0.96) / width)) : Math.max(0.4, Math.min((H * 0.96) / PHONE_H, (W * 0.96) / width));
}

export function batteryFill(level: number | null): { pct: number; color: string; known: boolean } {
  if (level === null || !Number.isFinite(level)) return { pct: 100, color: "#ffffff", known: false };
  const pct = Math.min(100, Math.max(0, level));
  return { pct, color: pct <= 10 ? "#ff5a5f" : pct <= 20 ? "#f5b301" : "#ffffff", known: true };
}

export function clockText(d: Date, h24: boolean, systemLocale: boolean): string {
  const t = d.toLocaleTimeString(systemLocale ? undefined : "en-US", h24 ? { hour: "2-digit", minute: "2-digit", hourCycle: "h23" } : { hour: "numeric", minute: "2-digit", hour12: true });
  return t.replace(/\s*[AaPp][Mm]$/, "").replace(/\s*[AaPp]\.?\s?[Mm]\.?$/, "").trim();
}
