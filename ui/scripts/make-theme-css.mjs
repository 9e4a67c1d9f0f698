// Writes styles/palette.css: the colour-scale remaps of the themes, from the
// utility palette's own values (node_modules/tailwindcss/theme.css). Run it
// again after a change of the utility library; its output is kept in the tree.

import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const theme = readFileSync(path.join(here, "..", "node_modules", "tailwindcss", "theme.css"), "utf8");
const STEPS = [50, 100, 200, 300, 400, 500, 600, 700, 800, 900, 950];
const SCALES = ["red", "orange", "amber", "yellow", "lime", "green", "emerald", "teal", "cyan", "sky", "blue", "indigo", "violet", "purple", "fuchsia", "pink", "rose", "slate", "gray", "zinc", "neutral", "stone"];
const std = {};
for (const m of theme.matchAll(/--color-([a-z]+)-(\d+):\s*([^;]+);/g)) (std[m[1]] ??= {})[m[2]] = m[3].trim();
const v = (scale, step) => {
  const x = std[scale]?.[step];
  if (!x) throw new Error(`no --color-${scale}-${step} in the utility palette`);
  return x;
};
const WHITEISH = "oklch(98.5% 0 none)";
const block = (selector, lines) => `${selector} {\n${lines.map((l) => `  ${l}`).join("\n")}\n}\n`;
const scale = (name, f) => STEPS.map((s) => `--color-${name}-${s}: ${f(s)};`);
const next = (s) => (s === 50 ? 100 : s >= 900 ? 950 : s + 100);

let css = "/* Made by scripts/make-theme-css.mjs from the utility palette; do not edit by hand. */\n\n";

css += block('html[data-theme="seafloor"]', [
  ...scale("indigo", (s) => v("blue", s)),
  ...["violet", "purple"].flatMap((n) => scale(n, (s) => v("blue", next(s)))),
  ...["fuchsia", "pink", "cyan"].flatMap((n) => scale(n, (s) => v("sky", s))),
  ...scale("gray", (s) => v("neutral", s)),
]);

const greyRamp = { 50: WHITEISH, 100: WHITEISH, 200: v("zinc", 100), 300: v("zinc", 200), 400: v("zinc", 300), 500: v("zinc", 200), 600: v("zinc", 300), 700: v("zinc", 400), 800: v("zinc", 600), 900: v("zinc", 700), 950: v("zinc", 800) };
const violetRamp = { 50: WHITEISH, 100: v("zinc", 100), 200: v("zinc", 200), 300: v("zinc", 300), 400: v("zinc", 400), 500: v("zinc", 300), 600: v("zinc", 400), 700: v("zinc", 500), 800: v("zinc", 700), 900: v("zinc", 800), 950: v("zinc", 900) };
css += "\n" + block('html[data-theme="graphite"]', [
  ...["indigo", "fuchsia", "pink", "cyan"].flatMap((n) => scale(n, (s) => greyRamp[s])),
  ...["violet", "purple"].flatMap((n) => scale(n, (s) => violetRamp[s])),
  ...scale("gray", (s) => v("zinc", s)),
]);

const accent = { 50: "#f0fbff", 100: "#dff6ff", 200: "#bdeeff", 300: "#99ebff", 400: "#60cdff", 500: "#60cdff", 600: "#4cc2ff", 700: "#0091f8", 800: "#0067c0", 900: "#003e92", 950: "#001a68" };
css += "\n" + block('html[data-theme="windows"]', [
  ...["indigo", "violet", "purple", "fuchsia", "pink", "cyan"].flatMap((n) => scale(n, (s) => accent[s])),
  ...scale("gray", (s) => v("neutral", s)),
  "--radius-lg: 0.25rem;",
  "--radius-xl: 0.5rem;",
  "--radius-2xl: 0.5rem;",
  "--radius-3xl: 0.75rem;",
]);

css += "\n" + block('html[data-theme="light"]', [
  ...SCALES.flatMap((n) => scale(n, (s) => v(n, 1000 - s))),
  "--color-white: #111318;",
  "--color-black: #fff;",
]);
css += "\n" + block('html[data-theme="light"] .hl-keep-dark', [
  ...SCALES.flatMap((n) => scale(n, (s) => v(n, s))),
  "--color-white: #fff;",
  "--color-black: #000;",
  "--hl-glass-bg: #ffffff0f;",
  "--hl-glass-border: #ffffff1f;",
  "--hl-glass-dark-bg: #00000073;",
  "--hl-glass-dark-border: #ffffff12;",
  "--hl-hairline: #ffffff1a;",
  "--hl-on-accent: #fff;",
  "--hl-smoked-bg: #0a0c144d;",
  "--hl-solid-bg: #10121abd;",
  "color: #fff;",
]);

writeFileSync(path.join(here, "..", "styles", "palette.css"), css);
