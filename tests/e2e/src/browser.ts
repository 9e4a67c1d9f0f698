// Headless Chromium (Debian's, no browser download) for the page tests: a
// fresh profile folder, no background traffic, and every request to an
// address other than 127.0.0.1 aborted. The page carries the backend address
// it was built with; requests to it are sent on to this test's stand-in.

import { mkdtemp, mkdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import type { TestContext } from "node:test";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import WebSocket from "ws";
import { buildDir } from "./harness.js";

export const CHROMIUM = process.env.HL_CHROMIUM ?? "/usr/bin/chromium";
export const ARTIFACTS = path.join(buildDir, "artifacts", "page");
/** The backend address the page was built with (the build's VITE_SUPABASE_URL). */
export const BUILT_BACKEND = process.env.HL_PAGE_BACKEND_URL ?? "http://127.0.0.1:54321";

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
