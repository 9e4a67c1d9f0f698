// The lock-screen look's catalogues: wallpapers, clock fonts, date formats,
// card styles, frame colours and notch kinds, with their lookups and the
// date text and automatic notch rules.

export interface Wallpaper {
  id: string;
  name: string;
  label: string;
  css: string;
  thumb: string;
  base: string;
}
export interface WallpaperGroup {
  id: string;
  name: string;
  items: Wallpaper[];
}

const image = (id: string, name: string, label: string): Wallpaper => ({
  id,
  name,
  label,
  css: `url('/noise.png') repeat, url('/wallpapers/${id}.webp') center / cover no-repeat`,
  thumb: `image-set(url('/wallpapers/thumbs/${id}.webp') 1x, url('/wallpapers/thumbs/${id}@2x.webp') 2x) center / cover no-repeat`,
  base: "#05050a",
});
const gradient = (id: string, name: string, g: string, base: string): Wallpaper => ({
  id, name, label: name, css: `url('/noise.png') repeat, ${g} no-repeat`, thumb: `${g} no-repeat`, base,
});
const themed = (id: string, name: string, variants: Array<[string, string]>): WallpaperGroup => ({
  id, name, items: variants.map(([wid, label]) => image(wid, `${name} ${label}`, label)),
});

export const WALLPAPER_GROUPS: WallpaperGroup[] = [
  { id: "signature", name: "Signature", items: [image("cobalt-halo", "Cobalt Halo", "Cobalt Halo"), image("capsule", "Capsule", "Capsule")] },
  themed("arc", "Arc", [["arc-ember", "Ember"], ["arc-amber", "Amber"], ["arc-lime", "Lime"], ["arc-cyan", "Cyan"], ["arc-violet", "Violet"], ["arc-magenta", "Magenta"]]),
  themed("horizon", "Horizon", [["horizon-gold", "Gold Cyan"], ["horizon-lime", "Lime Violet"], ["horizon-teal", "Teal Rose"], ["horizon-blue", "Blue Ember"], ["horizon-indigo", "Indigo Gold"], ["horizon-magenta", "Magenta Lime"]]),
  themed("droplet", "Droplet", [["copper-rose", "Copper"], ["amber-halo", "Amber"], ["sage-halo", "Sage"], ["teal-drift", "Teal"], ["silver-halo", "Silver"]]),
  themed("dune", "Dune", [["dune-clay", "Clay"], ["dune-olive", "Olive"], ["dune-sage", "Sage"], ["dune-slate", "Slate"], ["dune-lilac", "Lilac"]]),
  themed("eclipse", "Eclipse", [["eclipse-taupe", "Taupe"], ["eclipse-moss", "Moss"], ["eclipse-sage", "Sage"], ["eclipse-ice", "Ice"], ["eclipse-lavender", "Lavender"], ["eclipse-mauve", "Mauve"]]),
  themed("shard", "Shard", [["shard-coral", "Coral"], ["shard-brass", "Brass"], ["shard-green", "Green"], ["shard-jade", "Jade"], ["shard-teal", "Teal"], ["shard-violet", "Violet"], ["shard-magenta", "Magenta"]]),
  themed("cube", "Cube", [["cube-coral", "Coral"], ["cube-brass", "Brass"], ["cube-green", "Green"], ["cube-jade", "Jade"], ["cube-teal", "Teal"], ["cube-violet", "Violet"], ["cube-magenta", "Magenta"]]),
  themed("facet", "Facet", [["facet-umber", "Umber"], ["facet-slate", "Slate"], ["facet-indigo", "Indigo"], ["facet-plum", "Plum"]]),
  themed("ribbon", "Ribbon", [["teal-ribbon", "Teal"], ["violet-ribbon", "Violet"]]),
  themed("patina", "Patina", [["brushed-gold", "Gold"], ["emerald-weave", "Emerald"], ["carbon", "Carbon"]]),
  themed("forge", "Forge", [["forge-plate", "Plate"], ["forge-rose", "Rose"], ["forge-redline", "Redline"]]),
  {
    id: "gradients",
    name: "Gradients",
    items: [
      gradient("ember", "Ember Fade", "radial-gradient(120% 95% at 50% 108%, #b5471e 0%, #6d2412 26%, #2a0f14 58%, #0a0407 100%)", "#0a0407"),
      gradient("forest", "Nightshade", "radial-gradient(120% 90% at 50% 0%, #2f6d4f 0%, #184433 32%, #0c2019 64%, #04090a 100%)", "#04090a"),
      gradient("tide", "Deep Tide", "radial-gradient(125% 90% at 50% -6%, #1f7a8c 0%, #12495b 30%, #0a2436 62%, #04070f 100%)", "#04070f"),
      gradient("aurora", "Aurora Veil", "radial-gradient(125% 90% at 50% -8%, #5a34a0 0%, #331a63 30%, #170c2e 60%, #05030c 100%)", "#05030c"),
      gradient("rosewood", "Rosewood", "radial-gradient(120% 90% at 50% -4%, #a83267 0%, #5f1c46 30%, #290f28 62%, #07040c 100%)", "#07040c"),
      gradient("obsidian", "Obsidian", "radial-gradient(120% 85% at 50% 0%, #23262e 0%, #14161c 34%, #0a0b0f 66%, #050608 100%)", "#050608"),
    ],
  },
];
export const WALLPAPERS: Wallpaper[] = WALLPAPER_GROUPS.flatMap((g) => g.items);

export interface ClockFont { id: string; name: string; cls: string; size: number; tracking: string }
export const CLOCK_FONTS: ClockFont[] = [
  { id: "monoton", name: "Monoton", cls: "font-clock-monoton", size: 64, tracking: "normal" },
  { id: "system", name: "Classic", cls: "font-clock-system", size: 66, tracking: "-0.03em" },
  { id: "orbitron", name: "Orbitron", cls: "font-clock-orbitron", size: 56, tracking: "normal" },
  { id: "bebas", name: "Bebas", cls: "font-clock-bebas", size: 76, tracking: "0.02em" },
  { id: "audiowide", name: "Audiowide", cls: "font-clock-audiowide", size: 52, tracking: "normal" },
  { id: "majormono", name: "Mono", cls: "font-clock-majormono", size: 54, tracking: "normal" },
  { id: "rubikglitch", name: "Glitch", cls: "font-clock-rubikglitch", size: 52, tracking: "normal" },
  { id: "sixcaps", name: "Tall", cls: "font-clock-sixcaps", size: 96, tracking: "0.04em" },
];

export interface DateFormat { id: string; name: string; options: Intl.DateTimeFormatOptions }
export const DATE_FORMATS: DateFormat[] = [
  { id: "full", name: "Thursday, July 23", options: { weekday: "long", month: "long", day: "numeric" } },
  { id: "short", name: "Thu Jul 23", options: { weekday: "short", month: "short", day: "numeric" } },
  { id: "monthday", name: "July 23", options: { month: "long", day: "numeric" } },
  { id: "weekday", name: "Thursday", options: { weekday: "long" } },
  { id: "numeric", name: "23/07/2026", options: { day: "2-digit", month: "2-digit", year: "numeric" } },
  { id: "withyear", name: "Thu Jul 23 2026", options: { weekday: "short", month: "short", day: "numeric", year: "numeric" } },
];

export interface CardStyle { id: string; name: string; cls: string; blurb: string }
export const CARD_STYLES: CardStyle[] = [
  { id: "prism", name: "Frosted", cls: "card-prism", blurb: "Light bends at the edges" },
  { id: "frosted", name: "Clear Glass", cls: "card-frosted", blurb: "Clean, evenly blurred" },
  { id: "smoked", name: "Smoked", cls: "card-smoked", blurb: "Tinted, easier to read" },
  { id: "solid", name: "Solid", cls: "card-solid", blurb: "Opaque, max contrast" },
];

export interface FrameColor { id: string; name: string; stops: [string, string, string, string, string] }
export const FRAME_COLORS: FrameColor[] = [
  { id: "black", name: "Black Titanium", stops: ["#303236", "#141518", "#26282c", "#0d0e10", "#242629"] },
  { id: "natural", name: "Natural Titanium", stops: ["#b9b3ab", "#807a72", "#a8a29a", "#6d675f", "#9d968e"] },
  { id: "white", name: "White Titanium", stops: ["#f2f0ec", "#c9c6c0", "#e8e5e0", "#b4b1ab", "#dedbd6"] },
  { id: "desert", name: "Desert Titanium", stops: ["#d5bfa3", "#a08a6f", "#c4ad91", "#8e7a61", "#b9a288"] },
  { id: "blue", name: "Blue Titanium", stops: ["#5b6b80", "#33404f", "#4b5a6d", "#28323e", "#43515f"] },
  { id: "graphite", name: "Graphite", stops: ["#6b6a67", "#403f3d", "#5a5956", "#333230", "#4e4d4a"] },
  { id: "silver", name: "Silver", stops: ["#eceef0", "#bcc0c4", "#dfe2e5", "#a9adb1", "#d2d5d9"] },
  { id: "gold", name: "Gold", stops: ["#e8d3ad", "#c0a274", "#dcc59c", "#a98d62", "#d0b78c"] },
  { id: "orange", name: "Cosmic Orange", stops: ["#e0895a", "#b25a2c", "#d0743f", "#94481f", "#c26535"] },
  { id: "sierrablue", name: "Sierra Blue", stops: ["#a8c2d8", "#7597b3", "#95b2c9", "#63849f", "#88a6bd"] },
  { id: "midnight", name: "Midnight", stops: ["#3a4048", "#1d2228", "#2e343b", "#141a1f", "#282e35"] },
  { id: "purple", name: "Deep Purple", stops: ["#7d6f85", "#514659", "#6b5d73", "#3f3547", "#5d5065"] },
  { id: "pink", name: "Pink", stops: ["#f0cfd4", "#d09fa9", "#e6bcc3", "#bd8b95", "#dbadb6"] },
  { id: "green", name: "Alpine Green", stops: ["#5c7268", "#374840", "#4e6259", "#293833", "#455850"] },
  { id: "red", name: "Product Red", stops: ["#c94a4c", "#8e2a2e", "#b13c3f", "#752024", "#9f3336"] },
  { id: "yellow", name: "Yellow", stops: ["#f0e0a8", "#d0bb6f", "#e6d296", "#b8a25c", "#dbc788"] },
];
export const frameGradient = (f: FrameColor) =>
  `linear-gradient(150deg, ${f.stops[0]} 0%, ${f.stops[1]} 24%, ${f.stops[2]} 50%, ${f.stops[3]} 76%, ${f.stops[4]} 100%)`;

export type NotchKind = "island" | "notch";
export const NOTCH_KINDS: Array<{ id: NotchKind; name: string; blurb: string }> = [
  { id: "island", name: "Island", blurb: "Rounded pill cutout" },
  { id: "notch", name: "Notch", blurb: "Wide top cutout" },
];

const find = <T extends { id: string }>(list: T[], id: string | null | undefined) => list.find((x) => x.id === id);
export const wallpaperById = (id: string | null | undefined) => find(WALLPAPERS, id) ?? find(WALLPAPERS, "cobalt-halo")!;
export const clockFontById = (id: string | null | undefined) => find(CLOCK_FONTS, id) ?? CLOCK_FONTS[0];
export const dateFormatById = (id: string | null | undefined) => find(DATE_FORMATS, id) ?? DATE_FORMATS[0];
export const cardStyleById = (id: string | null | undefined) => find(CARD_STYLES, id) ?? find(CARD_STYLES, "frosted")!;
export const frameColorById = (id: string | null | undefined) => find(FRAME_COLORS, id) ?? FRAME_COLORS[0];
/** The name of the stored entry itself, or "-" when the catalogue lacks it. */
export const storedName = <T extends { id: string; name: string }>(list: T[], id: string | null | undefined) => find(list, id)?.name ?? "-";
export { find as findById };

export function dateText(d: Date, formatId: string | null | undefined, systemLocale: boolean): string {
  const f = dateFormatById(formatId);
  const text = d.toLocaleDateString(systemLocale ? undefined : "en-US", f.options);
  return f.options.weekday === "short" ? text.replace(/,/g, "") : text;
}

export function autoNotchKind(model: string | null | undefined): NotchKind {
  if (!model) return "island";
  const m = model.toLowerCase();
  if (m.includes("se")) return "notch";
  const digits = /\d+/.exec(m);
  if (!digits) return "island";
  const n = Number(digits[0]);
  if (n === 14) return m.includes("pro") ? "island" : "notch";
  return n >= 15 ? "island" : "notch";
}

export function notchInEffect(stored: string | null | undefined, model: string | null | undefined): NotchKind {
  return stored ? (stored as NotchKind) : autoNotchKind(model);
}
