// The five colour themes and the background particles each one draws.

export type ThemeId = "aurora" | "seafloor" | "graphite" | "windows" | "light";

export interface ThemeEntry {
  id: ThemeId;
  name: string;
  blurb: string;
  swatch: [string, string, string];
}

export const THEMES: ThemeEntry[] = [
  { id: "aurora", name: "Aurora", blurb: "The original indigo and violet", swatch: ["#6366f1", "#8b5cf6", "#0e0b1c"] },
  { id: "seafloor", name: "Seafloor", blurb: "Pitch black with a deep blue glow, like the iPhone app", swatch: ["#3b82f6", "#2563eb", "#000000"] },
  { id: "graphite", name: "Graphite", blurb: "Dark to light grays, no color at all", swatch: ["#d4d4d8", "#a1a1aa", "#1d1d20"] },
  { id: "windows", name: "Windows", blurb: "Solid Fluent grays and accent blue, like Settings", swatch: ["#60cdff", "#4cc2ff", "#202020"] },
  { id: "light", name: "Light", blurb: "Bright and clean for daytime", swatch: ["#6366f1", "#8b5cf6", "#f2f3f7"] },
];

export const DEFAULT_THEME: ThemeId = "aurora";
const LEGACY: Record<string, ThemeId> = { midnight: "seafloor" };

export function normaliseTheme(value: unknown): ThemeId | null {
  if (typeof value !== "string") return null;
  const id = LEGACY[value] ?? value;
  return THEMES.some((t) => t.id === id) ? (id as ThemeId) : null;
}

export interface Tier {
  n: number;
  size: [number, number];
  travel: [number, number];
  sway: number;
  duration: [number, number];
  peak: [number, number];
  fills: string[];
}

export interface ParticleConfig {
  blobs: [string, string, string] | null;
  blobAlpha: number;
  tiers: Tier[];
}

const VIOLET = [
  "radial-gradient(circle, rgba(233, 213, 255, 0.85) 0%, rgba(168, 85, 247, 0.45) 45%, transparent 72%)",
  "radial-gradient(circle, rgba(240, 215, 245, 0.8) 0%, rgba(192, 80, 200, 0.35) 45%, transparent 72%)",
  "radial-gradient(circle, rgba(199, 210, 254, 0.85) 0%, rgba(99, 102, 241, 0.45) 45%, transparent 72%)",
];
const BLUE_SMALL = ["radial-gradient(circle, rgba(191, 219, 254, 0.95) 0%, rgba(59, 130, 246, 0.6) 50%, transparent 74%)"];
const BLUE_LARGE = ["radial-gradient(circle, rgba(147, 197, 253, 0.7) 0%, rgba(59, 130, 246, 0.32) 42%, transparent 72%)"];
const GREY = ["radial-gradient(circle, rgba(244, 244, 245, 0.95) 0%, rgba(161, 161, 170, 0.5) 50%, transparent 74%)"];
const INDIGO = ["radial-gradient(circle, rgba(99, 102, 241, 0.6) 0%, rgba(139, 92, 246, 0.28) 50%, transparent 74%)"];

const tier = (n: number, size: [number, number], travel: [number, number], sway: number, duration: [number, number], peak: [number, number], fills: string[]): Tier => ({
  n, size, travel, sway, duration, peak, fills,
});

export const PARTICLES: Record<ThemeId, ParticleConfig> = {
  aurora: {
    blobs: ["99, 72, 230", "139, 80, 235", "150, 72, 215"],
    blobAlpha: 0.13,
    tiers: [
      tier(16, [2, 3.5], [-45, -20], 16, [20, 32], [0.4, 0.72], VIOLET),
      tier(10, [5, 9], [-60, -30], 30, [22, 34], [0.32, 0.58], VIOLET),
      tier(6, [16, 28], [-50, -25], 44, [24, 38], [0.14, 0.28], VIOLET),
    ],
  },
  seafloor: {
    blobs: ["37, 99, 235", "29, 78, 216", "30, 90, 225"],
    blobAlpha: 0.13,
    tiers: [
      tier(20, [1.5, 3], [15, 35], 14, [26, 44], [0.45, 0.85], BLUE_SMALL),
      tier(8, [2, 4], [-30, -12], 18, [28, 46], [0.35, 0.7], BLUE_SMALL),
      tier(12, [6, 11], [20, 45], 20, [28, 44], [0.3, 0.6], BLUE_LARGE),
      tier(6, [14, 24], [25, 50], 30, [30, 48], [0.18, 0.38], BLUE_LARGE),
    ],
  },
  graphite: {
    blobs: null,
    blobAlpha: 0,
    tiers: [
      tier(18, [1.5, 3], [-40, -15], 14, [24, 38], [0.35, 0.7], GREY),
      tier(8, [4, 7], [-50, -25], 26, [26, 40], [0.25, 0.5], GREY),
    ],
  },
  windows: { blobs: null, blobAlpha: 0, tiers: [] },
  light: {
    blobs: ["99, 102, 241", "139, 92, 246", "56, 189, 248"],
    blobAlpha: 0.2,
    tiers: [
      tier(14, [2, 4], [-40, -15], 14, [24, 38], [0.4, 0.75], INDIGO),
      tier(8, [6, 11], [-50, -25], 28, [26, 40], [0.3, 0.55], INDIGO),
    ],
  },
};

export interface Particle {
  left: number;
  top: number;
  size: number;
  fill: string;
  duration: number;
  sway: number;
  delay: number;
  swayDelay: number;
  dx: number;
  dy: number;
  peak: number;
}

/** The particles of a theme, spread evenly across the width tier by tier. */
export function makeParticles(config: ParticleConfig, random: () => number = Math.random): Particle[] {
  const out: Particle[] = [];
  const between = ([a, b]: [number, number]) => a + random() * (b - a);
  for (const t of config.tiers) {
    for (let i = 0; i < t.n; i++) {
      const size = between(t.size);
      const travel = between(t.travel);
      const duration = between(t.duration);
      const sway = 3 + 4 * random();
      const left = (i * 100 / t.n + random() * 100 / t.n) % 100;
      const top = (travel < 0 ? 40 : -15) + random() * 75;
      const fill = t.fills[Math.floor(random() * t.fills.length)];
      const delay = -random() * duration;
      const swayDelay = -random() * sway;
      const dx = (random() < 0.5 ? -1 : 1) * t.sway * (0.5 + 0.5 * random());
      const peak = between(t.peak);
      out.push({ left, top, size, fill, duration, sway, delay, swayDelay, dx, dy: travel, peak });
    }
  }
  return out;
}
