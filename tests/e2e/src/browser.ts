// Headless Chromium (Debian's, no browser download) for the page tests: a
// fresh profile folder, no background traffic, and every request to an
// address other than 127.0.0.1 aborted. The page carries the backend address
// it was built with; requests to it are sent on to this test's stand-in. The
// page is drawn with the fonts install-deps installs and no others, so that
// another machine's fonts can neither make a size test pass nor fail.

import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { mkdtemp, mkdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import type { TestContext } from "node:test";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { PNG } from "pngjs";
import WebSocket from "ws";
import { buildDir, repoRoot } from "./harness.js";

export const CHROMIUM = process.env.HL_CHROMIUM ?? "/usr/bin/chromium";
export const ARTIFACTS = path.join(buildDir, "artifacts", "page");
/** The backend address the page was built with (the build's VITE_SUPABASE_URL). */
export const BUILT_BACKEND = process.env.HL_PAGE_BACKEND_URL ?? "http://127.0.0.1:54321";

/** The Debian packages of the page's fonts (scripts/page-fonts.txt, which install-deps installs). */
export function pageFontPackages(): string[] {
  return readFileSync(path.join(repoRoot, "scripts", "page-fonts.txt"), "utf8")
    .split("\n")
    .map((l) => l.replace(/#.*/, "").trim())
    .filter(Boolean);
}

/** The folders that hold those packages' font files. */
export function pageFontFolders(): string[] {
  const folders = new Set<string>();
  for (const pkg of pageFontPackages()) {
    let files: string;
    try {
      files = execFileSync("dpkg", ["-L", pkg], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
    } catch {
      throw new Error(`the page's font package ${pkg} is not installed (scripts/install-deps.sh installs it)`);
    }
    for (const f of files.split("\n")) if (/\.(otf|ttf)$/i.test(f)) folders.add(path.dirname(f));
  }
  return [...folders].sort();
}

const xml = (s: string) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;");

/**
 * A font configuration naming only the page's fonts, its cache in `folder`:
 * the generic families resolve as on a Debian machine (DejaVu Sans), the same
 * as in the user's window.
 */
export async function writeFontConfig(folder: string): Promise<string> {
  const file = path.join(folder, "fonts.conf");
  const alias = (family: string, ...prefer: string[]) =>
    `  <alias binding="same"><family>${family}</family><prefer>${prefer.map((f) => `<family>${f}</family>`).join("")}</prefer></alias>`;
  await writeFile(
    file,
    [
      `<?xml version="1.0"?>`,
      `<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">`,
      `<fontconfig>`,
      ...pageFontFolders().map((d) => `  <dir>${xml(d)}</dir>`),
      `  <cachedir>${xml(path.join(folder, "fontconfig-cache"))}</cachedir>`,
      // As a Debian machine with these fonts has them: the page names its
      // own fonts, so these decide only what it leaves to the generic families.
      alias("sans-serif", "DejaVu Sans"),
      alias("sans", "DejaVu Sans"),
      alias("system-ui", "DejaVu Sans"),
      alias("serif", "DejaVu Serif", "DejaVu Sans"),
      alias("monospace", "DejaVu Sans Mono"),
      `</fontconfig>`,
      ``,
    ].join("\n"),
  );
  return file;
}

export interface Browser {
  context: BrowserContext;
  /** Every request the test aborted because it left loopback. */
  aborted: string[];
  newPage(): Promise<Page>;
  shot(page: Page, name: string): Promise<void>;
}

export async function startBrowser(t: TestContext, backendUrl: string): Promise<Browser> {
  const profile = await mkdtemp(path.join(tmpdir(), "hl-chromium-"));
  await mkdir(ARTIFACTS, { recursive: true });
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    // The browser keeps its crash reports under the account's own folder
    // (~/.config/chromium) whatever the profile is, unless told where.
    env: { ...process.env, FONTCONFIG_FILE: await writeFontConfig(profile), BREAKPAD_DUMP_LOCATION: path.join(profile, "Crash Reports") },
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 1100, height: 820 },
    reducedMotion: "reduce",
  });
  t.after(async () => {
    await context.close();
    await rm(profile, { recursive: true, force: true });
  });
  const aborted: string[] = [];
  const built = new URL(BUILT_BACKEND);
  const target = new URL(backendUrl);
  await context.route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.hostname !== "127.0.0.1") {
      aborted.push(url.href);
      return route.abort();
    }
    if (url.host === built.host && built.host !== target.host) {
      url.host = target.host;
      return route.continue({ url: url.href });
    }
    return route.continue();
  });
  // The backend's realtime socket goes to this test's stand-in too, and a
  // socket to any other host is closed unopened; the page bridge's own
  // socket is left alone.
  await context.routeWebSocket(
    (url) => url.hostname !== "127.0.0.1" || (url.host === built.host && built.host !== target.host),
    (route) => {
      const url = new URL(route.url());
      if (url.hostname !== "127.0.0.1") {
        aborted.push(url.href);
        return route.close();
      }
      url.host = target.host;
      const upstream = new WebSocket(url.href);
      const early: (string | Buffer)[] = [];
      upstream.on("open", () => early.splice(0).forEach((m) => upstream.send(m)));
      route.onMessage((m) => (upstream.readyState === WebSocket.OPEN ? upstream.send(m) : early.push(m)));
      upstream.on("message", (data, binary) => route.send(binary ? (data as Buffer) : data.toString()));
      upstream.on("close", () => route.close());
      upstream.on("error", () => route.close());
      route.onClose(() => upstream.close());
    },
  );
  return {
    context,
    aborted,
    newPage: () => context.newPage(),
    shot: async (page, name) => {
      // Reduced motion still runs every transition for 0.01 ms, and it ends
      // only with a later frame (slow ones, drawn without a GPU): the picture
      // waits until no transition or one-off animation is still running.
      await page
        .waitForFunction(
          () => document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().endTime === Infinity),
          undefined,
          { timeout: 5_000, polling: 50 },
        )
        .catch(() => undefined);
      await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
    },
  };
}

const AXE_SOURCE = readFileSync(path.join(repoRoot, "tests", "e2e", "node_modules", "axe-core", "axe.min.js"), "utf8");

/**
 * Puts axe-core into the page once. The page's policy admits no inline
 * script, so it goes in as the test's own evaluation (which the policy does
 * not judge) rather than as a script element.
 */
async function injectAxe(page: Page): Promise<void> {
  if (await page.evaluate(() => "axe" in window)) return;
  await page.evaluate(`${AXE_SOURCE}\n;void 0`);
}

/**
 * What axe-core finds wrong in the page as it shows now, as lines of text:
 * every critical or serious violation and every contrast it found failing.
 * A text whose backing it cannot judge (a gradient, a picture, glass over
 * moving light) is measured here instead, against the pixels drawn behind
 * it (measuredContrastFaults). Hidden tabs (inert, aria-hidden) are skipped
 * as a screen reader skips them.
 */
export async function axeFaults(page: Page): Promise<string[]> {
  await injectAxe(page);
  const r = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: any }).axe;
    const r = await axe.run(document, { resultTypes: ["violations", "incomplete"] });
    const lines: string[] = [];
    const nodes = (v: any) => v.nodes.map((n: any) => `${n.target.join(" ")}: ${(n.failureSummary ?? n.any?.[0]?.message ?? "").replace(/\s+/g, " ").slice(0, 160)}`);
    for (const v of r.violations) {
      if (v.impact === "critical" || v.impact === "serious" || v.id === "color-contrast") for (const n of nodes(v)) lines.push(`${v.impact} ${v.id}: ${n}`);
    }
    // Left unmeasured for what lies behind the text; an empty field or a
    // single character is left for what it is, not for its backing.
    const unmeasured: string[] = [];
    for (const v of r.incomplete) {
      if (v.id !== "color-contrast") continue;
      for (const n of v.nodes) if (!/has no value|too short/.test(n.any?.[0]?.message ?? "") && n.target.length === 1) unmeasured.push(n.target[0]);
    }
    return { lines, unmeasured };
  });
  // The page lives on while it is measured (a view polls, a banner comes and
  // goes): a text found short is measured once more, and only a text short
  // both times counts.
  const first = await measuredContrastFaults(page, r.unmeasured);
  const again = first.length === 0 ? [] : await measuredContrastFaults(page, r.unmeasured.filter((sel) => first.some((f) => f.startsWith(`measured color-contrast: ${sel}: `))));
  const twice = again.map((f) => f.slice(0, f.indexOf(": ", "measured color-contrast: ".length)));
  return [...r.lines, ...first.filter((f) => twice.some((t) => f.startsWith(`${t}: `)))];
}

/** Every moderate or minor violation axe-core finds, by rule, as lines of text. */
export async function axeHints(page: Page): Promise<string[]> {
  await injectAxe(page);
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: any }).axe;
    const r = await axe.run(document, { resultTypes: ["violations"] });
    return r.violations.filter((v: any) => v.impact === "moderate" || v.impact === "minor").map((v: any) => `${v.impact} ${v.id}: ${v.nodes.map((n: any) => n.target.join(" ")).join(", ")}`);
  });
}

interface TextBox {
  selector: string;
  /** The boxes of its text's lines in the window, in CSS pixels. */
  boxes: Array<{ left: number; top: number; right: number; bottom: number }>;
  /** Its colour as drawn: r, g, b (0..255) and alpha, the opacity of its boxes included. */
  color: [number, number, number, number];
  large: boolean;
}

/** The first line box of a text, as measured before the picture was taken. */
const firstBox = (t: TextBox) => t.boxes[0];

const luminance = ([r, g, b]: number[]) => {
  const c = (v: number) => {
    const x = v / 255;
    return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * c(r) + 0.7152 * c(g) + 0.0722 * c(b);
};
const contrast = (a: number[], b: number[]) => {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
};

/**
 * The contrast of each text named (by a selector) against every pixel the
 * page draws behind it, that text alone made transparent (another text seen
 * through glass behind it counts against it): the worst pixel must give
 * 4.5:1, 3:1 for large text. A text below the fold is scrolled to.
 */
export async function measuredContrastFaults(page: Page, selectors: string[]): Promise<string[]> {
  const faults: string[] = [];
  let left = [...new Set(selectors)];
  for (let round = 0; left.length > 0 && round < 8; round++) {
    const boxes: Array<TextBox | { selector: string; outside: true }> = await page.evaluate((sels) => {
      const W = document.documentElement.clientWidth;
      const H = document.documentElement.clientHeight;
      const parse = (c: string): [number, number, number, number] => {
        const ctx = document.createElement("canvas").getContext("2d")!;
        ctx.fillStyle = c;
        ctx.fillRect(0, 0, 1, 1);
        const d = ctx.getImageData(0, 0, 1, 1).data;
        return [d[0], d[1], d[2], d[3] / 255];
      };
      const out: Array<TextBox | { selector: string; outside: true }> = [];
      // What lies over a text is found by hit testing, a card that ignores the pointer included.
      const hits = document.createElement("style");
      hits.textContent = "* { pointer-events: auto !important; }";
      document.head.append(hits);
      for (const selector of sels) {
        const e = document.querySelector(selector);
        // Gone since, or in a part that is not shown (an inactive tab).
        if (!(e instanceof HTMLElement) || e.closest('[aria-hidden="true"], [inert]')) continue;
        // Behind its own text only (a dot or an icon beside it is no backing).
        const range = document.createRange();
        const own = [...e.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && (n.textContent ?? "").trim());
        const rects: DOMRect[] = [];
        for (const n of own.length ? own : [e]) {
          range.selectNodeContents(n);
          rects.push(...range.getClientRects());
        }
        const boxes = rects
          .map((r) => ({ left: Math.max(r.left, 0), top: Math.max(r.top, 0), right: Math.min(r.right, W), bottom: Math.min(r.bottom, H) }))
          .filter((b) => b.right - b.left >= 2 && b.bottom - b.top >= 2);
        if (boxes.length === 0) {
          out.push({ selector, outside: true });
          continue;
        }
        // A text another box lies over (an open list above it) is not shown, so not judged.
        const mid = boxes[0];
        const top = document.elementFromPoint((mid.left + mid.right) / 2, (mid.top + mid.bottom) / 2);
        if (top && !e.contains(top) && !top.contains(e)) continue;
        const cs = getComputedStyle(e);
        const color = parse(cs.color);
        for (let a: Element | null = e; a; a = a.parentElement) color[3] *= Number(getComputedStyle(a).opacity);
        // Faded out (a part leaving or not yet in): not shown, so not judged.
        if (color[3] < 0.1) continue;
        const px = parseFloat(cs.fontSize);
        const bold = Number(cs.fontWeight) >= 700;
        out.push({ selector, boxes, color, large: px >= 24 || (bold && px >= 18.66) });
      }
      hits.remove();
      return out;
    }, left);
    const judged = boxes.filter((b): b is TextBox => !("outside" in b));
    let moved = new Set<string>();
    if (judged.length > 0) {
      // The page as drawn without the measured texts (everything else, other text seen through glass too, stays).
      // By selector, not by a mark on the element: a part drawn anew meanwhile (a view that polls) is hidden all the same.
      // One rule per text: a selector the style sheet cannot take spoils only its own.
      const hide = await page.addStyleTag({ content: judged.map((t) => `${t.selector} { color: transparent !important; -webkit-text-fill-color: transparent !important; text-shadow: none !important; }`).join("\n") });
      const png = PNG.sync.read(await page.screenshot({ animations: "disabled", caret: "hide" }));
      // A text that moved meanwhile (a banner came or went above it) is measured again in the next round.
      const now = await page.evaluate((sels) => sels.map((sel) => {
        const e = document.querySelector(sel);
        const n = e && [...e.childNodes].find((c) => c.nodeType === Node.TEXT_NODE && (c.textContent ?? "").trim());
        const r = document.createRange();
        r.selectNodeContents(n ?? e ?? document.body);
        const W = document.documentElement.clientWidth;
        const H = document.documentElement.clientHeight;
        const b = [...r.getClientRects()].find((x) => Math.min(x.right, W) - Math.max(x.left, 0) >= 2 && Math.min(x.bottom, H) - Math.max(x.top, 0) >= 2);
        return b ? [Math.max(b.left, 0), Math.max(b.top, 0)] : null;
      }), judged.map((t) => t.selector));
      await hide.evaluate((e) => (e as Element).remove());
      moved = new Set(judged.filter((t, i) => !now[i] || Math.abs(now[i]![0] - firstBox(t).left) > 1 || Math.abs(now[i]![1] - firstBox(t).top) > 1).map((t) => t.selector));
      const scale = png.width / (await page.evaluate(() => document.documentElement.clientWidth));
      for (const t of judged) {
        if (moved.has(t.selector)) continue;
        let worst = Infinity;
        const [cr, cg, cb, ca] = t.color;
        for (const box of t.boxes) {
          for (let y = Math.floor(box.top * scale); y < Math.ceil(box.bottom * scale) && y < png.height; y++) {
            for (let x = Math.floor(box.left * scale); x < Math.ceil(box.right * scale) && x < png.width; x++) {
              const i = (y * png.width + x) * 4;
              const bg = [png.data[i], png.data[i + 1], png.data[i + 2]];
              const fg = [cr * ca + bg[0] * (1 - ca), cg * ca + bg[1] * (1 - ca), cb * ca + bg[2] * (1 - ca)];
              worst = Math.min(worst, contrast(fg, bg));
            }
          }
        }
        const need = t.large ? 3 : 4.5;
        if (worst < need) faults.push(`measured color-contrast: ${t.selector}: ${worst.toFixed(2)}:1 against what is drawn behind it (the text drawn at ${Math.round(ca * 100)} % opacity), below ${need}:1`);
      }
    }
    left = [...boxes.filter((b) => "outside" in b).map((b) => b.selector), ...judged.filter((t) => moved.has(t.selector)).map((t) => t.selector)];
    if (left.length === 0) break;
    if (boxes.every((b) => !("outside" in b))) continue;
    // The next text below the fold is scrolled to, and those around it measured with it.
    const scrolled = await page.evaluate((sel) => {
      const e = document.querySelector(sel);
      if (!e) return false;
      // Every box it scrolls (a clipping one too) is put back once all is measured.
      const kept = ((window as unknown as { hlScrolled?: Array<[Element, number, number]> }).hlScrolled ??= []);
      for (let a = e.parentElement; a; a = a.parentElement) kept.push([a, a.scrollTop, a.scrollLeft]);
      e.scrollIntoView({ block: "center", inline: "nearest", behavior: "instant" });
      return true;
    }, boxes.find((b) => "outside" in b)!.selector);
    if (!scrolled) break;
    // Drawn where it scrolled to before it is measured.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }
  await page.evaluate(() => {
    const w = window as unknown as { hlScrolled?: Array<[Element, number, number]> };
    for (const [a, top, left] of (w.hlScrolled ?? []).reverse()) {
      a.scrollTop = top;
      a.scrollLeft = left;
    }
    delete w.hlScrolled;
  });
  for (const sel of left) faults.push(`measured color-contrast: ${sel}: never shown in the window to be measured`);
  return faults;
}

/**
 * Every box and every run of text the page shows that does not lie wholly
 * inside the window, inside each box that clips it and inside each card
 * around it, as lines of text.
 * Allowed: what a box scrolls to vertically, a text cut with an ellipsis by a
 * box whose tooltip (its title, or its chip's) holds the whole text, and what lies inside a box
 * marked `data-clip` (a box made to show part of its content: a marquee, a
 * cover-scaled picture). Hidden boxes, those inside `aria-hidden` ones
 * (decoration, inactive tabs) and text for screen readers alone are not looked at.
 */
export async function boxFaults(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const W = document.documentElement.clientWidth;
    const H = document.documentElement.clientHeight;
    const styles = new Map<Element, CSSStyleDeclaration>();
    const style = (e: Element) => styles.get(e) ?? styles.set(e, getComputedStyle(e)).get(e)!;
    const name = (e: Element) => {
      const id = e.getAttribute("data-testid");
      const text = (e.textContent ?? "").trim().replace(/\s+/g, " ").slice(0, 40);
      return `<${e.tagName.toLowerCase()}${id ? ` ${id}` : ""}${text ? ` "${text}"` : ""}>`;
    };
    const px = (r: DOMRect) => `[${Math.round(r.left)}..${Math.round(r.right)} × ${Math.round(r.top)}..${Math.round(r.bottom)}]`;
    const looked = (e: Element): boolean => {
      for (let a: Element | null = e; a; a = a.parentElement) {
        if (a.getAttribute("aria-hidden") === "true" || a.hasAttribute("data-clip")) return false;
        const s = style(a);
        if (s.display === "none" || s.opacity === "0") return false;
        // Text for screen readers alone (a 1 px box that hides what it holds) is not drawn.
        if (s.position === "absolute" && s.overflow === "hidden" && a.getBoundingClientRect().width <= 1 && a.getBoundingClientRect().height <= 1) return false;
      }
      return style(e).visibility !== "hidden";
    };
    // A card (the page's glass surfaces) holds its content as a clipping box would: nothing may hang out of it.
    const cards = new Set(document.querySelectorAll(".glass, .glass-dark"));
    const clips = (s: CSSStyleDeclaration, axis: "x" | "y", a?: Element) => (a !== undefined && cards.has(a)) || (axis === "x" ? s.overflowX : s.overflowY) !== "visible";
    const scrolls = (s: CSSStyleDeclaration) => s.overflowY === "auto" || s.overflowY === "scroll";
    const faults: string[] = [];
    // `r` against the boxes from `start` up that clip it, then the window; a fixed box is clipped by the window
    // alone. Inside a box that scrolls up and down, only that box's own place is judged vertically further up.
    const check = (what: string, r: DOMRect, start: Element | null, fixed: boolean) => {
      if (r.width < 1 || r.height < 1) return;
      let reachedByScroll = false;
      for (let a = start; a && !fixed; a = a.parentElement) {
        const s = style(a);
        if (clips(s, "x", a) || clips(s, "y", a)) {
          const b = a.getBoundingClientRect();
          // Its inside, in the window's pixels (a zoomed or scaled box measures itself in its own).
          const kx = a instanceof HTMLElement && a.offsetWidth ? b.width / a.offsetWidth : 1;
          const ky = a instanceof HTMLElement && a.offsetHeight ? b.height / a.offsetHeight : 1;
          const left = b.left + a.clientLeft * kx, top = b.top + a.clientTop * ky;
          const out = (clips(s, "x", a) && (r.left < left - 1 || r.right > left + a.clientWidth * kx + 1)) ||
            (clips(s, "y", a) && !scrolls(s) && !reachedByScroll && (r.top < top - 1 || r.bottom > top + a.clientHeight * ky + 1));
          if (out) return void faults.push(`${what} ${px(r)} is cut by ${name(a)} ${px(b)}`);
          if (scrolls(s)) reachedByScroll = true;
        }
        if (s.position === "fixed") fixed = true;
      }
      if (r.left < -1 || r.right > W + 1 || (!reachedByScroll && (r.top < -1 || r.bottom > H + 1))) faults.push(`${what} ${px(r)} leaves the window ${W}×${H}`);
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n instanceof Element) {
        if (looked(n)) check(name(n), n.getBoundingClientRect(), n.parentElement, style(n).position === "fixed");
        continue;
      }
      const parent = n.parentElement;
      if (!parent || !(n.textContent ?? "").trim() || !looked(parent)) continue;
      // A deliberate ellipsis: the text is cut by its own box, whose tooltip (its own or its chip's) names it whole.
      const text = (n.textContent ?? "").trim();
      if (style(parent).textOverflow === "ellipsis" && (parent.closest("[title]")?.getAttribute("title") ?? "").includes(text)) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      check(`the text "${text.slice(0, 40)}" in ${name(parent)}`, range.getBoundingClientRect(), parent, false);
    }
    return faults;
  });
}

/** The fonts Chromium drew a text of the page with (family names, as the font files name them). */
export async function fontsDrawn(page: Page, text: string): Promise<string[]> {
  const found = await page.evaluate((t) => {
    document.querySelector("[data-hl-font-probe]")?.removeAttribute("data-hl-font-probe");
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.textContent?.includes(t) && n.parentElement) return n.parentElement.setAttribute("data-hl-font-probe", ""), true;
    }
    return false;
  }, text);
  if (!found) throw new Error(`the page shows no text "${text}"`);
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: "[data-hl-font-probe]" });
    const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
    return fonts.map((f) => f.familyName).sort();
  } finally {
    await cdp.detach();
  }
}

/**
 * Opens the page at `url` and signs in from its sign-in card as a person
 * does. The Devices tab shows the classic device cards, not the iPhone
 * Showcase (which has tests of its own).
 */
export async function signInWithCards(page: Page, url: string, email: string, password: string): Promise<void> {
  await page.addInitScript(() => localStorage.setItem("harborlume_phone_showcase", "false"));
  await page.goto(url);
  await page.getByLabel("Email").fill(email);
  await page.getByLabel("Password", { exact: true }).fill(password);
  await page.getByRole("button", { name: "Sign In", exact: true }).click();
  await page.getByTestId("signed-in-shell").waitFor();
}
