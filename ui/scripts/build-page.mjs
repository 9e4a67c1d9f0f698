// Builds the page from nothing into <out>: the pictures, the Vite build into
// <out>/dist, and the asset table that the desktop program compiles in.
//
//   node scripts/build-page.mjs [--out <dir>]     (default: ui/dist and no table)

import { spawnSync } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const i = process.argv.indexOf("--out");
const out = i > 0 ? path.resolve(process.argv[i + 1]) : null;
const dist = out ? path.join(out, "dist") : path.join(ui, "dist");

function step(what, args, env = {}) {
  const r = spawnSync(process.execPath, args, { cwd: ui, stdio: "inherit", env: { ...process.env, ...env } });
  if (r.status !== 0) {
    process.stderr.write(`❌ page build: ${what} failed\n`);
    process.exit(1);
  }
}

step("pictures", ["scripts/make-pictures.mjs"]);
step("vite build", ["node_modules/vite/bin/vite.js", "build", "--logLevel", "warn"], { HL_UI_OUT_DIR: dist });
if (out) step("asset table", ["scripts/embed-assets.mjs", dist, out]);
