// Every dialog and question of the page, walked by keyboard in headless
// Chromium against the real program: each opens with the focus in it, Tab and
// Shift+Tab never leave it (the window behind is inert, to the pointer too),
// Escape closes it, and the focus goes back to the control that opened it.
// The Account panel's Tab reaches its fields and its password button.

import assert from "node:assert/strict";
import path from "node:path";
import { test, type TestContext } from "node:test";
import type { Locator, Page } from "playwright-core";
import { connect, waitForBridgeInfo } from "harborlume-bridge";
import { startBluezPhone } from "./bluez.js";
import { signInWithCards, startBrowser, type Browser } from "./browser.js";
import { pairPhoneWithState } from "./phone_state.js";
import { eventually, makeHome, PUBLISHABLE_KEY, startBackend, startDesktop } from "./harness.js";

const EMAIL = "dina@example.test";
const PASSWORD = "dina-password-1";

/** The name a person hears for the focused control: its label, else its text. */
const focusedName = (page: Page) =>
  page.evaluate(() => {
    const e = document.activeElement as HTMLElement | null;
    if (!e || e === document.body) return "";
    return (e.getAttribute("aria-label") ?? e.textContent ?? "").trim().replace(/\s+/g, " ");
  });

/** Whether the focus is inside the open dialog named `name`. */
const focusIn = (page: Page, name: string) =>
  page.evaluate((n) => {
    const d = [...document.querySelectorAll("dialog[open]")].find((x) => x.getAttribute("aria-label") === n);
    return !!d && d.contains(document.activeElement) && document.activeElement !== d;
  }, name);

interface Walk {
  /** The dialog's name. */
  name: string;
  /** Opens it from the keyboard, the focus on its opener. */
  open(): Promise<void>;
  /** Where the focus goes back to once it closed; none for a dialog that opened by itself. */
  opener: Locator | null;
  /** Controls that Tab must reach inside it. */
  reach?: string[];
  /** How often Tab is pressed, at least once round every control. */
  tabs?: number;
}

/**
 * Opens a dialog, walks it with Tab and Shift+Tab, checks that a press on the
 * window behind lands on the dialog, takes its picture, closes it with Escape
 * and checks where the focus went.
 */
async function walk(page: Page, browser: Browser, shot: string, w: Walk): Promise<void> {
  await w.open();
  const dialog = page.locator(`dialog[open][aria-label="${w.name}"]`);
  await dialog.waitFor();
  await page.waitForFunction((n) => {
    const d = [...document.querySelectorAll("dialog[open]")].find((x) => x.getAttribute("aria-label") === n);
    return !!d && d.contains(document.activeElement);
  }, w.name);
  assert.equal(await focusIn(page, w.name), true, `${w.name}: the focus is in it once it opens`);
  const reached = new Set<string>([await focusedName(page)]);
  for (let i = 0; i < (w.tabs ?? 12); i++) {
    await page.keyboard.press("Tab");
    assert.equal(await focusIn(page, w.name), true, `${w.name}: Tab ${i + 1} stays in it (focus on "${await focusedName(page)}")`);
    reached.add(await focusedName(page));
  }
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focusIn(page, w.name), true, `${w.name}: Shift+Tab ${i + 1} stays in it`);
  }
  for (const r of w.reach ?? []) assert.ok([...reached].some((n) => n.includes(r)), `${w.name}: Tab reaches "${r}" (reached: ${[...reached].join(" | ")})`);
  // The window behind is inert: a press on the sidebar's tabs lands on the dialog.
  const behind = await page.evaluate(() => {
    const tab = document.querySelector("[data-tab]") ?? document.querySelector("header, [data-testid=title-bar]");
    if (!tab) return "no sidebar";
    const r = tab.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit?.closest("dialog") ? "dialog" : `${hit?.tagName} ${hit?.textContent?.trim().slice(0, 30)}`;
  });
  assert.equal(behind, "dialog", `${w.name}: a press behind it lands on the dialog`);
  await browser.shot(page, shot);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  if (w.opener) assert.equal(await w.opener.evaluate((e) => e === document.activeElement), true, `${w.name}: the focus is back on its opener, not on "${await focusedName(page)}"`);
}

/** Focuses `target` and presses Enter on it, as a keyboard user opens something. */
async function pressOn(target: Locator): Promise<void> {
  await target.focus();
  await target.press("Enter");
}

test("every dialog and question of the page holds the keyboard, closes on Escape and gives the focus back", async (t: TestContext) => {
  const backend = await startBackend(t);
  const bluez = await startBluezPhone(t);
  const account = await backend.signUp(EMAIL, PASSWORD);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home, {
    HL_LAN_IP: "127.0.0.1",
    DBUS_SYSTEM_BUS_ADDRESS: bluez.busAddress,
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home, "no-session-bus")}`,
    HL_AUDIO_OUTPUT: "null",
  });
  const bridgeFile = path.join(desktop.dataDir, "page-bridge.json");
  const info = await waitForBridgeInfo(bridgeFile);
  const bridge = await connect({ file: bridgeFile });
  t.after(() => bridge.close());
  const server: any = await bridge.invoke("get_server_status");
  const version = String(await bridge.invoke("plugin:app|version"));

  const browser = await startBrowser(t, backend.url);
  const page = await browser.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  // What's new shows once, at the first start of a version the page was told about.
  await page.addInitScript((v) => {
    if (sessionStorage.getItem("hl-test-seeded")) return;
    sessionStorage.setItem("hl-test-seeded", "1");
    localStorage.setItem("hl.whatsnew", JSON.stringify({ version: v, notes: "- Dialogs that hold the keyboard" }));
  }, version);
  await signInWithCards(page, `http://127.0.0.1:${info.port}/?token=${info.token}`, EMAIL, PASSWORD);
  // Signed in, a phone paired over the LAN, and a row of its history: Unpair, Clear Activity and Clear History have something to act on.
  await eventually(async () => (await backend.rows("devices")).find((d: any) => d.device_type === "desktop" && d.public_key), "the PC key published", 20_000);
  const qr = { pc_ip: "127.0.0.1", port: server.port, pc_uuid: server.pc_uuid, pc_device_name: "", token: "", session_token: "", expires_at: 0 };
  const { identity } = await pairPhoneWithState(backend, home, qr, account, EMAIL, { name: "Dina's iPhone", seqStart: 300_000 });
  await desktop.proc.waitFor(/Mutual paired_to reference set/);
  const r = await fetch(`${backend.url}/rest/v1/transfer_history`, {
    method: "POST",
    headers: { apikey: PUBLISHABLE_KEY, authorization: `Bearer ${account.access_token}`, "content-type": "application/json" },
    body: JSON.stringify({ type: "file_transfer", filename: "notes.txt", filesize_bytes: 12, status: "successful", timestamp: new Date().toISOString(), sender_device: server.pc_uuid, receiver_device: identity.phone_uuid }),
  });
  assert.equal(r.status, 201, await r.text());

  await page.locator('[data-view="dashboard"]').getByText("notes.txt").waitFor({ timeout: 20_000 });
  const accountButton = page.getByRole("button", { name: "Account", exact: true });

  await t.test("What's new, which opens by itself", () =>
    walk(page, browser, "dialogs-01-whats-new", { name: "What's new", open: async () => undefined, opener: null, tabs: 6 }));

  await t.test("Settings", () => {
    const opener = page.getByRole("button", { name: "Settings", exact: true });
    return walk(page, browser, "dialogs-02-settings", { name: "Settings", open: () => pressOn(opener), opener, reach: ["Clipboard Sync", "Done"], tabs: 40 });
  });

  await t.test("the Account menu", () =>
    walk(page, browser, "dialogs-03-account-menu", { name: "Account menu", open: () => pressOn(accountButton), opener: accountButton, reach: ["Manage Account", "Sign Out"], tabs: 6 }));

  await t.test("the Account panel: Tab reaches Full Name, Username and Change password", () =>
    walk(page, browser, "dialogs-04-account-panel", {
      name: "Account",
      open: async () => {
        await pressOn(accountButton);
        await page.getByRole("menuitem", { name: "Manage Account" }).press("Enter");
      },
      opener: accountButton,
      reach: ["Close", "Full Name", "Username", "Change password"],
      tabs: 14,
    }));

  await t.test("the Sign Out question, cancelled", async () => {
    await walk(page, browser, "dialogs-05-sign-out", {
      name: "Sign Out",
      open: async () => {
        await pressOn(accountButton);
        await page.getByRole("menuitem", { name: "Sign Out" }).press("Enter");
      },
      opener: accountButton,
      reach: ["Cancel", "Sign Out"],
      tabs: 5,
    });
    await page.getByTestId("signed-in-shell").waitFor();
  });

  await t.test("Clear Activity, cancelled: the activity stays", async () => {
    const opener = page.locator('[data-view="dashboard"]').getByRole("button", { name: "Clear", exact: true });
    await walk(page, browser, "dialogs-06-clear-activity", { name: "Clear Activity", open: () => pressOn(opener), opener, reach: ["Cancel", "Clear"], tabs: 5 });
    await page.locator('[data-view="dashboard"]').getByText("notes.txt").waitFor();
  });

  await t.test("Clear History, cancelled", async () => {
    await page.locator('[data-tab="history"]').click();
    const opener = page.locator('[data-view="history"]').getByRole("button", { name: "Clear History" });
    await walk(page, browser, "dialogs-07-clear-history", { name: "Clear History", open: () => pressOn(opener), opener, reach: ["Cancel", "Clear"], tabs: 5 });
    await page.locator('[data-view="history"]').getByText("notes.txt").first().waitFor();
  });

  await t.test("Unpair Device, cancelled: still paired", async () => {
    await page.locator('[data-tab="devices"]').click();
    const opener = page.locator('[data-view="devices"]').getByRole("button", { name: "Unpair" }).first();
    await walk(page, browser, "dialogs-08-unpair", { name: "Unpair Device", open: () => pressOn(opener), opener, reach: ["Cancel", "Unpair"], tabs: 5 });
    assert.equal(((await bridge.invoke("get_paired_devices")) as unknown[]).length, 1);
  });

  await t.test("Forget iPhone, cancelled", async () => {
    await page.locator('[data-tab="notifications"]').click();
    const view = page.getByTestId("notifications-view");
    await view.getByRole("button", { name: "Start Pairing" }).click();
    await bluez.waitFor("pair", { capability: "KeyboardDisplay", result: "paired" });
    await view.getByTestId("mirroring-status").getByText("Connected").waitFor({ timeout: 20_000 });
    const opener = view.getByRole("button", { name: "Forget", exact: true });
    await walk(page, browser, "dialogs-09-forget-iphone", { name: "Forget iPhone", open: () => pressOn(opener), opener, reach: ["Cancel", "Forget"], tabs: 5 });
    await view.getByTestId("mirroring-status").getByText("Connected").waitFor();
  });

  await t.test("a link's question, in the page's own dialog: refused, nobody else is signed in", async () => {
    // Tokens of another account, in a link this PC never asked for.
    const other = (await backend.signUp("eve@example.test", "eve-password-1")) as unknown as { access_token: string; refresh_token: string };
    const link = `harborlume://magic-link#access_token=${other.access_token}&refresh_token=${other.refresh_token}&type=magiclink`;
    const focusBefore = page.locator('[data-tab="notifications"]');
    await focusBefore.focus();
    await walk(page, browser, "dialogs-10-link-question", {
      name: "Sign in with this link?",
      open: async () => {
        const res = await fetch(`http://127.0.0.1:${info.port}/deep-link`, {
          method: "POST",
          headers: { "x-hl-bridge-token": info.token, "content-type": "application/json" },
          body: JSON.stringify({ urls: [link] }),
        });
        assert.equal(res.status, 204, await res.text());
      },
      opener: focusBefore,
      reach: ["Cancel", "Continue"],
      tabs: 5,
    });
    await accountButton.click();
    await page.getByTestId("account-menu").getByText(EMAIL).waitFor();
    await page.keyboard.press("Escape");
  });

  assert.deepEqual(errors, []);
});
