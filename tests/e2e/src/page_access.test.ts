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

  await signInWithCards(page, url, EMAIL, PASSWORD);
  for (const tab of ["dashboard", "devices", "send", "notifications", "history"]) {
    await page.locator(`[data-tab="${tab}"]`).click();
    await page.waitForTimeout(300);
    faults.push(...(await judge(page, browser, tab)));
  }
  console.log(faults.join("\n"));
  assert.deepEqual(faults, []);
});
