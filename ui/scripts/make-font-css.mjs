// Writes styles/fonts.css: the page's typefaces, from the font packages in
// node_modules/@fontsource, so that they travel with the page and a page load
// asks nothing of another machine. Only the WOFF2 files are named (the
// window's browser reads them; a WOFF copy would only add files), each
// subset with its Unicode range, so a text loads the files its characters
// need. Run it again after a change of the families or of the packages; its
// output is kept in the tree.

import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.join(here, "..");

// Family package, the weights the style sheet uses.
const FAMILIES = [
  ["audiowide", [400]],
  ["bebas-neue", [400]],
  ["major-mono-display", [400]],
  ["monoton", [400]],
  ["montserrat", [500, 600, 700]],
  ["orbitron", [500, 700]],
  ["rubik-glitch", [400]],
  ["six-caps", [400]],
];

let css = "/* Made by scripts/make-font-css.mjs from the @fontsource packages; do not edit by hand. */\n";
for (const [pkg, weights] of FAMILIES) {
  for (const weight of weights) {
    const source = readFileSync(path.join(ui, "node_modules", "@fontsource", pkg, `${weight}.css`), "utf8");
    const faces = [...source.matchAll(/@font-face\s*{([^}]*)}/g)].map((m) => m[1]);
    if (faces.length === 0) throw new Error(`@fontsource/${pkg}/${weight}.css has no @font-face`);
    for (const face of faces) {
      const prop = (name) => new RegExp(`${name}:\\s*([^;]+);`).exec(face)?.[1].trim();
      const woff2 = /url\(\.\/files\/([^)]+\.woff2)\)/.exec(face)?.[1];
      if (!woff2) throw new Error(`@fontsource/${pkg}/${weight}.css: a face without a WOFF2 file`);
      const range = prop("unicode-range");
      css += `\n@font-face {\n  font-family: ${prop("font-family")};\n  font-style: ${prop("font-style")};\n  font-display: swap;\n  font-weight: ${prop("font-weight")};\n`;
      css += `  src: url("../node_modules/@fontsource/${pkg}/files/${woff2}") format("woff2");\n`;
      if (range) css += `  unicode-range: ${range};\n`;
      css += "}\n";
    }
  }
}
writeFileSync(path.join(ui, "styles", "fonts.css"), css);
