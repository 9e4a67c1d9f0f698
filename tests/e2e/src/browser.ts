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

/**
 * Every box and every run of text the page shows that does not lie wholly
 * inside the window, inside each box that clips it and inside each card
 * around it, as lines of text.
 * Allowed: what a box scrolls to vertically, a text cut with an ellipsis by a
 * box whose tooltip (its title, or its chip's) holds the whole text, and what lies inside a box
 * marked `data-clip` (a box made to show part of its content: a marquee, a
 * cover-scaled picture). Hidden boxes and those inside `aria-hidden` ones
 * (decoration, inactive tabs) are not looked at.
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
