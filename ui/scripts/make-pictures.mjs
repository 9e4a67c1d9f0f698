// Makes the page's pictures at build time, from code alone: the logo (hl.png),
// the noise texture (noise.png) and the 56 wallpapers with their two thumbnail
// sizes (WebP, encoded by Debian's cwebp). Output goes to ui/public, which Vite
// copies into the built page. A stamp holding the digest of this script lets
// a second run skip the work.
//
//   node scripts/make-pictures.mjs [--out <dir>]

import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { cpus, tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { encodePng } from "./png.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const outArg = process.argv.indexOf("--out");
const out = outArg > 0 ? path.resolve(process.argv[outArg + 1]) : path.join(here, "..", "public");

export const WALLPAPERS = [
  "amber-halo", "arc-amber", "arc-cyan", "arc-ember", "arc-lime", "arc-magenta", "arc-violet", "brushed-gold",
  "capsule", "carbon", "cobalt-halo", "copper-rose", "cube-brass", "cube-coral", "cube-green", "cube-jade",
  "cube-magenta", "cube-teal", "cube-violet", "dune-clay", "dune-lilac", "dune-olive", "dune-sage", "dune-slate",
  "eclipse-ice", "eclipse-lavender", "eclipse-mauve", "eclipse-moss", "eclipse-sage", "eclipse-taupe", "emerald-weave",
  "facet-indigo", "facet-plum", "facet-slate", "facet-umber", "forge-plate", "forge-redline", "forge-rose",
  "horizon-blue", "horizon-gold", "horizon-indigo", "horizon-lime", "horizon-magenta", "horizon-teal", "sage-halo",
  "shard-brass", "shard-coral", "shard-green", "shard-jade", "shard-magenta", "shard-teal", "shard-violet",
  "silver-halo", "teal-drift", "teal-ribbon", "violet-ribbon",
];

const W = 966;
const H = 2100;
const THUMBS = [
  { suffix: "", w: 80, h: 173 },
  { suffix: "@2x", w: 160, h: 346 },
];

// Accent colours by the word in the name.
const COLOURS = {
  amber: [245, 158, 11], cobalt: [37, 99, 235], sage: [132, 169, 140], silver: [203, 213, 225], cyan: [34, 211, 238],
  ember: [234, 88, 12], lime: [132, 204, 22], magenta: [217, 70, 239], violet: [139, 92, 246], gold: [212, 175, 55],
  brass: [181, 148, 80], coral: [251, 113, 133], green: [34, 197, 94], jade: [16, 185, 129], teal: [20, 184, 166],
  clay: [194, 120, 92], lilac: [196, 160, 230], olive: [128, 128, 60], slate: [100, 116, 139], ice: [165, 243, 252],
  lavender: [167, 139, 250], mauve: [190, 130, 170], moss: [101, 130, 70], taupe: [150, 130, 115], emerald: [16, 185, 129],
  indigo: [99, 102, 241], plum: [142, 69, 133], umber: [130, 90, 60], rose: [244, 63, 94], blue: [59, 130, 246],
  copper: [200, 117, 76], red: [220, 38, 38], plate: [148, 163, 184], capsule: [99, 102, 241], carbon: [82, 82, 91],
};

function colourOf(name) {
  const words = name.split("-");
  for (let i = words.length - 1; i >= 0; i--) if (COLOURS[words[i]]) return COLOURS[words[i]];
  return [99, 102, 241];
}

function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const seedOf = (text) => createHash("sha256").update(text).digest().readUInt32LE(0);
const clamp01 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);
const smooth = (e0, e1, x) => {
  const t = clamp01((x - e0) / (e1 - e0));
  return t * t * (3 - 2 * t);
};

// The light (0..1) that a family's shape gives a point; x across 0..1, y down 0..H/W.
function shapeFor(family, name) {
  const r = rng(seedOf(name));
  const cx = 0.35 + r() * 0.3;
  const cy = 0.55 + r() * 0.9;
  switch (family) {
    case "halo": {
      const rad = 0.33 + r() * 0.08;
      return (x, y) => {
        const d = Math.hypot(x - 0.5, y - 0.8);
        return Math.exp(-Math.pow((d - rad) / 0.035, 2)) + 0.45 * Math.exp(-Math.pow((d - rad) / 0.16, 2));
      };
    }
    case "arc": {
      const rad = 0.9 + r() * 0.3;
      return (x, y) => {
        const d = Math.hypot(x - cx, y - (2.17 + 0.3));
        const rim = Math.exp(-Math.pow((d - rad) / 0.012, 2));
        return rim + 0.5 * Math.exp(-Math.pow((d - rad) / 0.12, 2)) * (d < rad ? 1 : 0.4);
      };
    }
    case "cube": {
      const s = 0.28 + r() * 0.06;
      return (x, y) => {
        const px = (x - 0.5) / s;
        const py = (y - 1.05) / s;
        // An isometric cube: three rhombic faces inside a hexagon.
        const ax = Math.abs(px);
        const inside = ax <= 0.866 && Math.abs(py) + ax * 0.577 <= 1;
        if (!inside) return 0.12 * Math.exp(-(px * px + py * py) / 3);
        if (py < 0 && py + ax * 0.577 < 0 + 1e-9 && py <= -ax * 0.577 + 0) return 0.95; // top face
        return px < 0 ? 0.55 : 0.3;
      };
    }
    case "dune": {
      const f = 5 + r() * 3;
      const ph = r() * 6;
      return (x, y) => {
        const wave = Math.sin(x * f + ph + Math.sin(y * 2.1) * 1.4) * 0.06;
        const band = (y * 4.2 + wave * 8) % 1;
        return 0.25 + 0.55 * smooth(0, 0.9, band) * (0.4 + 0.6 * (y / 2.17));
      };
    }
    case "eclipse": {
      const rad = 0.3 + r() * 0.05;
      return (x, y) => {
        const d = Math.hypot(x - 0.5, y - 0.9);
        if (d < rad) return 0.02;
        return Math.exp(-(d - rad) / 0.05) * 1.1 + 0.25 * Math.exp(-(d - rad) / 0.4);
      };
    }
    case "facet":
    case "shard": {
      const pts = Array.from({ length: 34 }, () => [r(), r() * 2.17, 0.15 + r() * 0.85]);
      const sharp = family === "shard";
      return (x, y) => {
        let best = 9;
        let second = 9;
        let light = 0;
        for (const [px, py, l] of pts) {
          const d = Math.abs(x - px) + Math.abs(y - py) * (sharp ? 0.35 : 1);
          if (d < best) {
            second = best;
            best = d;
            light = l;
          } else if (d < second) second = d;
        }
        const edge = Math.exp(-Math.pow((second - best) / 0.006, 2));
        return light * 0.6 + edge * 0.5;
      };
    }
    case "horizon": {
      const hy = 1.25 + r() * 0.3;
      return (x, y) => {
        const dy = y - hy;
        const sky = dy < 0 ? Math.exp(dy / 0.35) : 0.15 * Math.exp(-dy / 0.2);
        return sky + 0.9 * Math.exp(-Math.pow(dy / 0.01, 2)) * (1 - Math.abs(x - 0.5));
      };
    }
    case "forge": {
      const redline = name.endsWith("redline");
      return (x, y) => {
        const u = x * 0.8 + y * 0.45;
        const plate = Math.floor(u * 4);
        const inPlate = (u * 4) % 1;
        const seam = Math.exp(-Math.pow((inPlate - 0.5) / 0.49, 40));
        const base = 0.2 + ((plate * 37) % 10) / 30 + 0.1 * Math.sin(y * 300) * 0.1;
        const line = redline ? Math.exp(-Math.pow((y - 1.5) / 0.006, 2)) * 1.4 : 0;
        return base * (1 - seam * 0.5) + line;
      };
    }
    case "ribbon":
    case "drift":
    case "weave": {
      const k = family === "weave" ? 3 : 1;
      return (x, y) => {
        let v = 0;
        for (let i = 0; i < k + 1; i++) {
          const mid = 0.5 + 0.3 * Math.sin(y * (2.2 + i) + i * 2.1 + cx * 6);
          v += Math.exp(-Math.pow((x - mid) / (0.06 + 0.03 * i), 2)) * (0.9 - i * 0.2);
        }
        return v;
      };
    }
    case "brushed":
      return (x, y) => 0.45 + 0.25 * Math.sin(y * 1.3 + x * 0.4) + 0.08 * Math.sin(y * 900 + Math.sin(x * 40) * 3);
    case "capsule":
      return (x, y) => {
        const dx = Math.max(Math.abs(x - 0.5) - 0.0, 0);
        const dy = Math.max(Math.abs(y - 1.05) - 0.45, 0);
        const d = Math.hypot(dx, dy) - 0.22;
        return d < 0 ? 0.35 + 0.5 * smooth(-0.22, 0, d) : Math.exp(-d / 0.04) * 0.9;
      };
    case "carbon":
      return (x, y) => {
        const gx = Math.floor(x * 120);
        const gy = Math.floor(y * 120);
        const checker = (gx + gy) % 2 === 0;
        const t = checker ? (x * 120) % 1 : (y * 120) % 1;
        return 0.25 + 0.2 * Math.sin(t * Math.PI) + 0.15 * (1 - y / 2.17);
      };
    default:
      return (x, y) => Math.exp(-Math.hypot(x - cx, y - cy) / 0.4);
  }
}

function familyOf(name) {
  const words = name.split("-");
  const known = ["halo", "arc", "cube", "dune", "eclipse", "facet", "shard", "horizon", "forge", "ribbon", "drift", "weave", "brushed", "capsule", "carbon"];
  for (const w of words) if (known.includes(w)) return w;
  if (name === "copper-rose") return "ribbon";
  return "halo";
}

/** A wallpaper as a binary PPM (P6), W x H. */
function wallpaperPpm(name) {
  const [cr, cg, cb] = colourOf(name);
  const shape = shapeFor(familyOf(name), name);
  const header = Buffer.from(`P6\n${W} ${H}\n255\n`, "ascii");
  const px = Buffer.alloc(W * H * 3);
  const r = rng(seedOf(name + "/grain"));
  let o = 0;
  for (let j = 0; j < H; j++) {
    const y = j / W;
    const vignette = 0.55 + 0.45 * (1 - Math.abs(j / H - 0.45));
    for (let i = 0; i < W; i++) {
      const x = i / W;
      const light = Math.min(1.4, shape(x, y)) * vignette;
      const g = (r() - 0.5) * 3;
      // A near-black base tinted toward the accent, lifted by the shape's light.
      px[o++] = Math.max(0, Math.min(255, 6 + cr * light * 0.85 + 40 * light * light + g));
      px[o++] = Math.max(0, Math.min(255, 6 + cg * light * 0.85 + 40 * light * light + g));
      px[o++] = Math.max(0, Math.min(255, 12 + cb * light * 0.85 + 40 * light * light + g));
    }
  }
  return Buffer.concat([header, px]);
}

function noisePng() {
  const n = 128;
  const r = rng(0x5eed);
  const rgba = new Uint8Array(n * n * 4);
  for (let i = 0; i < n * n; i++) {
    const v = Math.floor(r() * 256);
    rgba[i * 4] = v;
    rgba[i * 4 + 1] = v;
    rgba[i * 4 + 2] = v;
    rgba[i * 4 + 3] = 5 + Math.floor(r() * 8);
  }
  return encodePng(n, n, rgba);
}

// The logo: a rounded square in indigo to violet with a beacon: a white disk
// sending two beams over a harbour's arc.
function logoPng() {
  const n = 512;
  const rgba = new Uint8Array(n * n * 4);
  const sdRoundBox = (x, y, half, rad) => {
    const qx = Math.abs(x) - half + rad;
    const qy = Math.abs(y) - half + rad;
    return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - rad;
  };
  for (let j = 0; j < n; j++) {
    for (let i = 0; i < n; i++) {
      const x = (i + 0.5) / n - 0.5;
      const y = (j + 0.5) / n - 0.5;
      const box = sdRoundBox(x, y, 0.47, 0.11);
      const cover = clamp01(0.5 - box * n);
      if (cover <= 0) continue;
      const t = clamp01((x + y) * 0.7 + 0.5);
      let r = 79 + (139 - 79) * t;
      let g = 70 + (92 - 70) * t;
      let b = 229 + (246 - 229) * t;
      // Soft light from the top.
      const sheen = 0.18 * clamp01(1 - Math.hypot(x + 0.15, y + 0.35) / 0.6);
      r += (255 - r) * sheen;
      g += (255 - g) * sheen;
      b += (255 - b) * sheen;
      // Beams: a wedge from the beacon, fading with distance.
      const bx = x;
      const by = y + 0.06;
      const ang = Math.atan2(-by, Math.abs(bx));
      const beam = Math.abs(bx) > 0.02 && ang > -0.05 && ang < 0.32 ? 0.35 * clamp01(1 - Math.hypot(bx, by) / 0.45) : 0;
      // The beacon disk.
      const disk = clamp01(0.5 - (Math.hypot(x, y + 0.06) - 0.085) * n);
      // The harbour arc below it.
      const arcD = Math.abs(Math.hypot(x, y - 0.42) - 0.36) - 0.028;
      const arc = y > 0.02 ? clamp01(0.5 - arcD * n) : 0;
      const white = clamp01(Math.max(disk, arc) + beam);
      r += (255 - r) * white;
      g += (255 - g) * white;
      b += (255 - b) * white;
      const o = (j * n + i) * 4;
      rgba[o] = r;
      rgba[o + 1] = g;
      rgba[o + 2] = b;
      rgba[o + 3] = Math.round(cover * 255);
    }
  }
  return encodePng(n, n, rgba);
}

function run(cmd, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { stdio: ["ignore", "ignore", "pipe"] });
    let err = "";
    child.stderr.on("data", (d) => (err += d));
    child.on("error", (e) => reject(new Error(`${cmd} could not start (is the webp package installed?): ${e.message}`)));
    child.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`${cmd} ${args.join(" ")} failed (${code}): ${err}`))));
  });
}

function writeAtomic(file, bytes) {
  const tmp = `${file}.${process.pid}.tmp`;
  writeFileSync(tmp, bytes);
  renameSync(tmp, file);
}

async function makeWallpaper(name, scratch) {
  const ppm = path.join(scratch, `${name}.ppm`);
  writeFileSync(ppm, wallpaperPpm(name));
  const dest = path.join(out, "wallpapers", `${name}.webp`);
  const jobs = [[ppm, "-q", "80", "-m", "4", "-o", `${dest}.tmp`]];
  for (const t of THUMBS) {
    const thumb = path.join(out, "wallpapers", "thumbs", `${name}${t.suffix}.webp`);
    jobs.push([ppm, "-q", "78", "-resize", String(t.w), String(t.h), "-o", `${thumb}.tmp`]);
  }
  for (const job of jobs) {
    await run("cwebp", ["-quiet", ...job]);
    const tmp = job[job.length - 1];
    renameSync(tmp, tmp.slice(0, -".tmp".length));
  }
  rmSync(ppm, { force: true });
}

async function main() {
  const digest = createHash("sha256")
    .update(readFileSync(fileURLToPath(import.meta.url)))
    .update(readFileSync(path.join(here, "png.mjs")))
    .digest("hex");
  // The stamp lives beside the output, so the page does not carry it.
  const stamp = path.join(path.dirname(out), `.${path.basename(out)}-pictures-stamp`);
  const expected = ["hl.png", "noise.png", ...WALLPAPERS.flatMap((n) => [`wallpapers/${n}.webp`, `wallpapers/thumbs/${n}.webp`, `wallpapers/thumbs/${n}@2x.webp`])];
  if (existsSync(stamp) && readFileSync(stamp, "utf8") === digest && expected.every((f) => existsSync(path.join(out, f)))) return;

  mkdirSync(path.join(out, "wallpapers", "thumbs"), { recursive: true });
  writeAtomic(path.join(out, "hl.png"), logoPng());
  writeAtomic(path.join(out, "noise.png"), noisePng());
  const scratch = path.join(tmpdir(), `hl-pictures-${process.pid}`);
  mkdirSync(scratch, { recursive: true });
  try {
    const queue = [...WALLPAPERS];
    const workers = Array.from({ length: Math.max(1, Math.min(4, cpus().length)) }, async () => {
      while (queue.length) await makeWallpaper(queue.shift(), scratch);
    });
    await Promise.all(workers);
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
  writeAtomic(stamp, digest);
}

main().catch((e) => {
  process.stderr.write(`❌ make-pictures: ${e.message}\n`);
  process.exit(1);
});
