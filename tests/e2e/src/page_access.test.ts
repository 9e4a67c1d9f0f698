// The page for everyone, in headless Chromium against the real program: every
// view and dialog, signed out and signed in, at 1280 × 800, 800 × 600 and at
// 200 % zoom (a 1280 × 800 window shows 640 × 400 CSS pixels), judged by
// axe-core (no critical or serious violation, every contrast measured and
// met) and by the page's own box check (nothing clipped).

import assert from "node:assert/strict";
import { test } from "node:test";
import path from "node:path";
import type { Page } from "playwright-core";
import { waitForBridgeInfo } from "harborlume-bridge";
import { axeFaults, axeHints, boxFaults, signInWithCards, startBrowser, type Browser } from "./browser.js";
import { makeHome, startBackend, startDesktop } from "./harness.js";

const EMAIL = "iris@example.test";
const PASSWORD = "iris-password-1";

const SIZES = [
  { name: "1280x800", width: 1280, height: 800 },
  { name: "800x600", width: 800, height: 600 },
  { name: "zoom200", width: 640, height: 400 },
] as const;

/** Judges the page as it shows now at every size; returns the faults found, each with where it was. */
async function judge(page: Page, browser: Browser, what: string): Promise<string[]> {
  const faults: string[] = [];
  for (const s of SIZES) {
    await page.setViewportSize({ width: s.width, height: s.height });
    await page.waitForTimeout(150);
    await browser.shot(page, `access-${what}-${s.name}`);
    for (const f of await axeFaults(page)) faults.push(`${what} @${s.name}: ${f}`);
    for (const f of await boxFaults(page)) faults.push(`${what} @${s.name}: clipped: ${f}`);
    if (process.env.HL_AXE_HINTS) for (const f of await axeHints(page)) console.log(`${what} @${s.name}: ${f}`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  return faults;
}

test("every view and dialog passes axe-core and the box check at every size", async (t) => {
  const backend = await startBackend(t);
  await backend.signUp(EMAIL, PASSWORD);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home);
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
  page.off("request", count);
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
      faults.push(...(await judge(page, browser, `card-${at}`)));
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
  console.log(faults.join("\n"));
  assert.deepEqual(faults, []);
});
