// The page for everyone, in headless Chromium against the real program: every
// view and dialog, signed out, signed in and with a phone paired (its Devices
// view, the mirror viewer showing the phone's stream and the iPhone Showcase's
// lock screen on its default wallpaper and its brightest), at 1280 × 800,
// 800 × 600 and at 200 % zoom (a 1280 × 800 window shows 640 × 400 CSS
// pixels), judged by axe-core (no critical or serious violation, all content
// inside landmarks, every contrast measured and met) and by the page's own
// box check (nothing clipped, the phone's name whole).

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { writeFile } from "node:fs/promises";
import { test } from "node:test";
import path from "node:path";
import { promisify } from "node:util";
import type { Page } from "playwright-core";
import { connect, waitForBridgeInfo } from "harborlume-bridge";
import { ffmpegAvailable, makeH264Clip } from "../../../tools/phone/dist/testing/clips.js";
import { axeFaults, axeHints, boxFaults, signInWithCards, startBrowser, type Browser } from "./browser.js";
import { makeHome, repoRoot, startBackend, startDesktop } from "./harness.js";
import { pairPhoneWithState } from "./phone_state.js";

const run = promisify(execFile);
const phoneCli = path.join(repoRoot, "tools", "phone", "bin", "phone.js");

const EMAIL = "iris@example.test";
const PASSWORD = "iris-password-1";
const PHONE = "Page8 iPhone 15 Pro";

const SIZES = [
  { name: "1280x800", width: 1280, height: 800 },
  { name: "800x600", width: 800, height: 600 },
  { name: "zoom200", width: 640, height: 400 },
] as const;

/** Content outside every landmark (axe-core's `region`), which a screen reader's landmark list never reaches. */
async function regionFaults(page: Page): Promise<string[]> {
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: any }).axe;
    const r = await axe.run(document, { runOnly: { type: "rule", values: ["region"] } });
    return r.violations.flatMap((v: any) => v.nodes.map((n: any) => `${v.id}: ${n.target.join(" ")}`));
  });
}

/**
 * Where the phone's name is drawn cut (an ellipsis, or clipped by its box) rather than whole: the header,
 * the sidebar and the views. A box made to show part of it (a marquee, `data-clip`) is left alone.
 */
async function cutNames(page: Page, name: string): Promise<string[]> {
  return page.evaluate((name) => {
    const cut: string[] = [];
    for (const e of document.querySelectorAll<HTMLElement>('[data-testid="signed-in-shell"] *')) {
      if (e.closest('[aria-hidden="true"], [data-clip]') || e.offsetParent === null) continue;
      const own = [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && (n.textContent ?? "").includes(name));
      if (own && e.scrollWidth > e.clientWidth + 1) cut.push(`<${e.tagName.toLowerCase()} ${e.getAttribute("data-testid") ?? e.className.slice(0, 40)}> ${e.clientWidth} of ${e.scrollWidth} px`);
    }
    return cut;
  }, name);
}

/** Judges the page as it shows now at every size; returns the faults found, each with where it was. */
async function judge(page: Page, browser: Browser, what: string, more?: (size: string) => Promise<string[]>): Promise<string[]> {
  const faults: string[] = [];
  for (const s of SIZES) {
    await page.setViewportSize({ width: s.width, height: s.height });
    await page.waitForTimeout(150);
    await browser.shot(page, `access-${what}-${s.name}`);
    for (const f of await axeFaults(page)) faults.push(`${what} @${s.name}: ${f}`);
    for (const f of await regionFaults(page)) faults.push(`${what} @${s.name}: ${f}`);
    for (const f of await boxFaults(page)) faults.push(`${what} @${s.name}: clipped: ${f}`);
    for (const f of (await more?.(s.name)) ?? []) faults.push(`${what} @${s.name}: ${f}`);
    if (process.env.HL_AXE_HINTS) for (const f of await axeHints(page)) console.log(`${what} @${s.name}: ${f}`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  return faults;
}

test("every view and dialog passes axe-core and the box check at every size", async (t) => {
  const backend = await startBackend(t);
  const account = await backend.signUp(EMAIL, PASSWORD);
  const home = await makeHome(t);
  // The QR code offers the loopback address: the pairing screen shows its code, as on a machine with a network.
  const desktop = await startDesktop(t, backend, home, { HL_AUDIO_OUTPUT: "null", HL_LAN_IP: "127.0.0.1" });
  const info = await waitForBridgeInfo(path.join(desktop.dataDir, "page-bridge.json"));
  const url = `http://127.0.0.1:${info.port}/?token=${info.token}`;
  const browser = await startBrowser(t, backend.url);
  const page = await browser.newPage();
  const faults: string[] = [];

  await page.goto(url);
  await page.getByText("Welcome Back").waitFor();
  faults.push(...(await judge(page, browser, "sign-in")));
  await page.getByRole("button", { name: "Sign up" }).click();
  await page.getByText("Create Account", { exact: true }).first().waitFor();
  faults.push(...(await judge(page, browser, "sign-up")));

  // What a signed-in load asks the backend: each table once, shared by the parts that read it.
  const asked: string[] = [];
  const count = (r: { url(): string; method(): string }) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/rest/v1/") && !u.pathname.startsWith("/rest/v1/rpc/") && r.method() === "GET") asked.push(u.pathname.slice("/rest/v1/".length));
  };
  page.on("request", count);
  await signInWithCards(page, url, EMAIL, PASSWORD);
  await page.waitForTimeout(4_000);
  const perTable = new Map<string, number>();
  for (const t of asked) perTable.set(t, (perTable.get(t) ?? 0) + 1);
  assert.deepEqual([...perTable].filter(([, n]) => n > 1), [], `each table read once at sign-in (read: ${asked.join(", ")})`);

  assert.equal(await page.evaluate(() => document.activeElement?.tagName + " " + document.activeElement?.textContent), "H1 Dashboard", "after the sign-in the focus is on the view's heading");

  // The keyboard alone: Tab reaches every control of the header and the sidebar; each header card opens on focus and closes on Escape.
  const reached: string[] = [];
  for (let i = 0; i < 30; i++) {
    await page.keyboard.press("Tab");
    const at = await page.evaluate(() => {
      const e = document.activeElement as HTMLElement | null;
      return e ? e.getAttribute("data-testid") ?? e.getAttribute("data-tab") ?? e.getAttribute("aria-label") ?? (e.textContent ?? "").trim().slice(0, 30) : "";
    });
    reached.push(at);
    if (at === "link-indicator" || at === "bluetooth-indicator") {
      const card = page.getByRole("tooltip");
      await card.waitFor();
      // At every size the card hangs under its indicator, its arrow at the indicator's middle.
      const under = async () => {
        const [chip, arrow] = await Promise.all([page.getByTestId(at).boundingBox(), card.locator("span").first().boundingBox()]);
        const off = chip && arrow ? Math.abs(chip.x + chip.width / 2 - (arrow.x + arrow.width / 2)) : Infinity;
        return off <= 2 ? [] : [`the card's arrow is ${off} px off its indicator`];
      };
      faults.push(...(await judge(page, browser, `card-${at}`, under)));
      await page.keyboard.press("Escape");
      await card.waitFor({ state: "detached" });
    }
  }
  for (const want of ["link-indicator", "bluetooth-indicator", "Settings", "Account", "dashboard", "devices", "send", "notifications", "history"]) {
    assert.ok(reached.includes(want), `Tab reaches ${want} (reached: ${reached.join(" | ")})`);
  }
  await page.locator('[data-tab="history"]').focus();
  await page.keyboard.press("Enter");
  await page.locator('section[data-view="history"][data-active="true"]').waitFor();

  // The History filter by arrow keys: Down opens it on the current choice, Down moves, Enter takes it.
  const filter = page.getByRole("button", { name: "Type filter: All Transfers" });
  await filter.focus();
  await page.keyboard.press("ArrowDown");
  const choices = page.getByRole("listbox", { name: "Type filter" });
  await choices.waitFor();
  faults.push(...(await judge(page, browser, "history-filter")));
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "All Transfers");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Received (from iPhone)");
  await page.keyboard.press("End");
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Commands");
  await page.keyboard.press("Enter");
  await choices.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Type filter: Commands" }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent?.includes("Commands")), true, "the focus is back on the filter");
  await page.keyboard.press("ArrowDown");
  await choices.waitFor();
  await page.keyboard.press("Escape");
  await choices.waitFor({ state: "detached" });

  // The Account menu: Enter opens it, the arrows move among its items.
  const accountButton = page.getByRole("button", { name: "Account", exact: true });
  await accountButton.focus();
  await page.keyboard.press("Enter");
  const menu = page.getByRole("menu", { name: "Account" });
  await menu.waitFor();
  faults.push(...(await judge(page, browser, "account-menu")));
  await page.getByRole("menuitem", { name: "Manage Account" }).focus();
  await page.keyboard.press("ArrowDown");
  assert.match(await page.evaluate(() => document.activeElement?.textContent ?? ""), /Sign Out/);
  await page.keyboard.press("ArrowDown");
  assert.match(await page.evaluate(() => document.activeElement?.textContent ?? ""), /Manage Account/);
  // The window shrinks with the menu open: it stays under the avatar, inside the window.
  await page.setViewportSize({ width: 800, height: 600 });
  await page.waitForTimeout(200);
  const [menuBox, avatarBox] = await Promise.all([page.getByTestId("account-menu").boundingBox(), accountButton.boundingBox()]);
  assert.ok(menuBox && avatarBox && menuBox.x >= 0 && menuBox.x + menuBox.width <= 800 && Math.abs(menuBox.x + menuBox.width - (avatarBox.x + avatarBox.width)) < 24, `the menu follows the avatar (${JSON.stringify({ menuBox, avatarBox })})`);
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.keyboard.press("Enter");
  const panel = page.locator('dialog[open][aria-label="Account"]');
  await panel.waitFor();
  faults.push(...(await judge(page, browser, "account-panel")));
  await page.keyboard.press("Escape");
  await panel.waitFor({ state: "detached" });

  await page.getByRole("button", { name: "Settings", exact: true }).focus();
  await page.keyboard.press("Enter");
  const settings = page.locator('dialog[open][aria-label="Settings"]');
  await settings.waitFor();
  faults.push(...(await judge(page, browser, "settings")));
  await page.keyboard.press("Escape");
  await settings.waitFor({ state: "detached" });

  await accountButton.focus();
  await page.keyboard.press("Enter");
  await page.getByRole("menuitem", { name: "Sign Out" }).press("Enter");
  const question = page.locator('dialog[open][aria-label="Sign Out"]');
  await question.waitFor();
  faults.push(...(await judge(page, browser, "sign-out-question")));
  await page.keyboard.press("Escape");
  await question.waitFor({ state: "detached" });

  for (const tab of ["dashboard", "devices", "send", "notifications", "history"]) {
    await page.locator(`[data-tab="${tab}"]`).click();
    await page.waitForTimeout(300);
    faults.push(...(await judge(page, browser, tab)));
  }
  // Long after its channel joined (a join after the first read would read again 10 s after it), the history was read once.
  page.off("request", count);
  assert.equal(asked.filter((t) => t === "transfer_history").length, 1, `the history read once (read: ${asked.join(", ")})`);

  // A phone paired: its name whole in the header and the views. The classic Devices view first (the sign-in
  // chose it): the paired card's status cells stay two lines (label, value) at every size.
  const bridge = await connect({ file: path.join(desktop.dataDir, "page-bridge.json") });
  t.after(() => bridge.close());
  const server: any = await bridge.invoke("get_server_status");
  const qr = { pc_ip: "127.0.0.1", port: server.port, pc_uuid: server.pc_uuid, pc_device_name: "", token: "", session_token: "", expires_at: 0 };
  const phone = await pairPhoneWithState(backend, home, qr, account, EMAIL, { name: PHONE, seqStart: 800_000 });
  await page.locator('[data-tab="devices"]').click();
  await page.getByTestId("paired-card").waitFor({ timeout: 20_000 });
  await page.getByTestId("link-name").getByText(PHONE).waitFor();
  const names = async () => (await cutNames(page, PHONE)).map((f) => `the phone's name is cut: ${f}`);
  const cells = async () => {
    const lines: number[] = await page.locator('[data-testid="paired-card"] .grid > div').evaluateAll((cs) =>
      cs.map((c) => {
        const tops = new Set<number>();
        const walker = document.createTreeWalker(c, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          const r = document.createRange();
          r.selectNodeContents(n);
          for (const b of r.getClientRects()) if (b.width > 0) tops.add(Math.round(b.top));
        }
        return tops.size;
      }),
    );
    return lines.length === 3 && lines.every((n) => n <= 2) ? [] : [`the status cells take ${lines.join(", ")} lines`];
  };
  faults.push(...(await judge(page, browser, "paired-devices", async () => [...(await names()), ...(await cells())])));

  // The iPhone Showcase, turned on as a user would: its lock screen on the default wallpaper, then on the
  // brightest ones, each chosen in the Customize panel: a white halo and a pale glow behind the clock, a
  // bright top behind the status bar, a bright bottom behind "No notifications".
  // The phone beats its heart meanwhile, as a paired phone does: the header keeps showing it online.
  const beats = setInterval(() => void phone.client.health().catch(() => undefined), 4_000);
  t.after(() => clearInterval(beats));
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const dialog = page.locator('dialog[open][aria-label="Settings"]');
  await dialog.getByRole("switch", { name: "iPhone Showcase" }).click();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  const lock = page.getByTestId("phone-showcase");
  await lock.getByTestId("lock-clock").waitFor({ timeout: 15_000 });
  // The date and the clock are drawn apart: a text's box over the other's is a text drawn over the other.
  const apart = async () => {
    const [date, clock] = await lock.getByTestId("lock-clock").evaluate((c) =>
      [c.previousElementSibling!, c].map((e) => {
        const r = document.createRange();
        r.selectNodeContents(e);
        const b = r.getBoundingClientRect();
        return { top: b.top, bottom: b.bottom };
      }),
    );
    return date.bottom <= clock.top + 0.5 ? [] : [`the date's text (down to ${date.bottom.toFixed(1)}) runs into the clock's (from ${clock.top.toFixed(1)})`];
  };
  for (const wallpaper of ["Cobalt Halo", "Droplet Silver", "Eclipse Ice", "Patina Emerald", "Shard Coral"]) {
    if (wallpaper !== "Cobalt Halo") {
      await page.getByRole("button", { name: "Customize" }).click();
      const panel = page.getByTestId("customize-panel");
      // Clicked where they are: a click that scrolled one into view (the panel still growing out of its
      // button) would scroll the window's boxes too, and the page would be judged shifted.
      if (!(await panel.getByTitle(wallpaper).isVisible())) await panel.getByRole("button", { name: /^Wallpaper/ }).dispatchEvent("click");
      await panel.getByTitle(wallpaper).dispatchEvent("click");
      await panel.getByRole("button", { name: "Close" }).dispatchEvent("click");
      await panel.waitFor({ state: "detached" });
      // The wallpapers cross-fade.
      await page.waitForTimeout(800);
    }
    // The lock screen's status bar has room beside the island for a short name only: a longer one runs to
    // its end and back (with less motion, it stands cut, the whole name its tooltip). Elsewhere it is whole.
    const whole = async () => (await names()).filter((f) => !f.includes("<div phone-name>"));
    faults.push(...(await judge(page, browser, `showcase-${wallpaper.toLowerCase().replace(/ /g, "-")}`, async () => [...(await whole()), ...(await apart())])));
  }
  // Back to the classic view, where the mirror viewer is judged.
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await dialog.getByRole("switch", { name: "iPhone Showcase" }).click();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  await page.getByTestId("paired-card").waitFor();
  clearInterval(beats);

  // The mirror viewer with the phone's stream (a clip the phone tool sends): its toolbar wraps, Stop and Fullscreen stay whole.
  if (ffmpegAvailable()) {
    const clipFile = path.join(home, "clip.h264");
    await writeFile(clipFile, makeH264Clip({ width: 320, height: 240, fps: 30, frames: 60, gop: 15 }));
    const streaming = run(process.execPath, [phoneCli, "--state", phone.state, "--json", "mirror", clipFile, "--loop", "--duration", "60000", "--tone", "0"]).catch((e) => e);
    const viewer = page.getByTestId("devices-view").getByTestId("mirror-viewer");
    await viewer.waitFor({ timeout: 15_000 });
    const toolbar = async () => {
      const missing = [];
      for (const name of ["Stop", "Fullscreen"]) if (!(await viewer.getByRole("button", { name, exact: true }).isVisible())) missing.push(`no ${name} button`);
      return missing;
    };
    faults.push(...(await judge(page, browser, "mirror-viewer", async () => [...(await names()), ...(await toolbar())])));
    assert.equal(await bridge.invoke("stop_mirror"), "Mirror stopped");
    const ended = await streaming;
    assert.ok(!(ended instanceof Error), String(ended?.stderr ?? ended));
  } else {
    t.diagnostic("ffmpeg is not installed (scripts/install-deps.sh installs it): the mirror viewer was not judged");
  }
  await page.locator('[data-tab="dashboard"]').click();
  faults.push(...(await judge(page, browser, "paired-dashboard", names)));

  console.log(faults.join("\n"));
  assert.deepEqual(faults, []);
});
