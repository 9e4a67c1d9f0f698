// The signed-in page's views against the real program, in headless Chromium
// with every request off 127.0.0.1 aborted: notification mirroring driven by
// the BlueZ stand-in's phone, the mirror viewer decoding a real H.264 stream
// from the phone tool, the iPhone Showcase, the account panel (a picture
// into the pfp bucket, a password change with a mailed code), an update
// offered by the loopback feed with its banner, install and What's new, and
// Diagnostics (helper repair, test push).

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createServer } from "node:http";
import { readFile, writeFile } from "node:fs/promises";
import type { AddressInfo } from "node:net";
import path from "node:path";
import { test, type TestContext } from "node:test";
import { promisify } from "node:util";
import type { Page } from "playwright-core";
import { connect, waitForBridgeInfo } from "harborlume-bridge";
import { ffmpegAvailable, makeH264Clip } from "../../../tools/phone/dist/testing/clips.js";
import { startBluezPhone } from "./bluez.js";
import { boxFaults, measuredContrastFaults, startBrowser } from "./browser.js";
import { pairPhoneWithState } from "./phone_state.js";
import { eventually, freePort, INSPECT_KEY, makeHome, PUBLISHABLE_KEY, repoRoot, startBackend, startDesktop, type Backend, type Desktop } from "./harness.js";
import { installerBytes, makeReleaseKey, startUpdateSite } from "./update_site.js";

const run = promisify(execFile);
const phoneCli = path.join(repoRoot, "tools", "phone", "bin", "phone.js");
const noFfmpeg = ffmpegAvailable() ? false : "ffmpeg is not installed (scripts/install-deps.sh installs it)";
// A 2 × 2 PNG.
const PNG = Buffer.from("89504e470d0a1a0a0000000d4948445200000002000000020802000000fdd49a730000001649444154789c63f8cfc0f09f81e13f03c3ff0c0c0c00001ef204fd8ae1c7a60000000049454e44ae426082", "hex");

async function pageUrl(desktop: Desktop): Promise<string> {
  const info = await waitForBridgeInfo(path.join(desktop.dataDir, "page-bridge.json"));
  return `http://127.0.0.1:${info.port}/?token=${info.token}`;
}

async function signIn(page: Page, url: string, email: string, password: string, before?: Record<string, string>): Promise<void> {
  // Seeded once, before the page's first start; later loads keep what the page wrote.
  if (before) {
    await page.addInitScript((kv) => {
      if (sessionStorage.getItem("hl-test-seeded")) return;
      sessionStorage.setItem("hl-test-seeded", "1");
      for (const [k, v] of Object.entries(kv)) localStorage.setItem(k, v);
    }, before);
  }
  await page.goto(url);
  await page.getByLabel("Email").fill(email);
  await page.getByLabel("Password", { exact: true }).fill(password);
  await page.getByRole("button", { name: "Sign In", exact: true }).click();
  await page.getByTestId("signed-in-shell").waitFor();
}

async function pairPhone(backend: Backend, desktop: Desktop, account: { access_token: string; user: { id: string } }, email: string, home: string) {
  const bridge = await connect({ file: path.join(desktop.dataDir, "page-bridge.json") });
  const server: any = await bridge.invoke("get_server_status");
  await bridge.close();
  const qr = { pc_ip: "127.0.0.1", port: server.port, pc_uuid: server.pc_uuid, pc_device_name: "", token: "", session_token: "", expires_at: 0 };
  const { identity, state } = await pairPhoneWithState(backend, home, qr, account, email, {
    name: "Page iPhone",
    seqStart: 700_000,
  });
  await desktop.proc.waitFor(/Mutual paired_to reference set/);
  return { identity, state };
}

/** Whether the canvas shows a picture: enough lit pixels of more than one colour. */
async function canvasPainted(page: Page, scope = "body"): Promise<{ lit: number; colours: number } | null> {
  return page.evaluate((sel) => {
    const c = document.querySelector(`${sel} [data-testid="mirror-canvas"]`) as HTMLCanvasElement | null;
    if (!c || c.width < 2 || c.height < 2) return null;
    const d = c.getContext("2d")!.getImageData(0, 0, c.width, c.height).data;
    let lit = 0;
    const colours = new Set<number>();
    for (let i = 0; i < d.length; i += 4 * 97) {
      if (d[i] + d[i + 1] + d[i + 2] > 60) lit++;
      colours.add(((d[i] >> 5) << 6) | ((d[i + 1] >> 5) << 3) | (d[i + 2] >> 5));
    }
    return { lit, colours: colours.size };
  }, scope);
}

test("mirrored notifications, the mirror viewer and the iPhone Showcase in the page", { skip: noFfmpeg }, async (t: TestContext) => {
  const backend = await startBackend(t);
  const bluez = await startBluezPhone(t);
  // The App Store lookup's stand-in, and the artwork it names.
  const lookups: string[] = [];
  const store = createServer((req, res) => {
    if (req.url?.startsWith("/art/")) {
      res.setHeader("content-type", "image/png");
      return res.end(PNG);
    }
    lookups.push(req.url ?? "");
    res.setHeader("content-type", "application/json");
    const port = (store.address() as AddressInfo).port;
    res.end(JSON.stringify(req.url?.includes("com.example.notes") ? { resultCount: 1, results: [{ artworkUrl512: `http://127.0.0.1:${port}/art/notes.png` }] } : { resultCount: 0, results: [] }));
  });
  await new Promise<void>((r) => store.listen(0, "127.0.0.1", r));
  t.after(() => new Promise<void>((r) => store.close(() => r())));
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home, {
    DBUS_SYSTEM_BUS_ADDRESS: bluez.busAddress,
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home, "no-session-bus")}`,
    HL_APP_STORE_URL: `http://127.0.0.1:${(store.address() as AddressInfo).port}`,
    HL_AUDIO_OUTPUT: "null",
  });
  const url = await pageUrl(desktop);
  const email = "nora@example.test";
  const account = await backend.signUp(email, "nora-password-1");
  const browser = await startBrowser(t, backend.url);
  const page = await browser.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  // The plain Notifications tab first: the Showcase would take its place.
  await signIn(page, url, email, "nora-password-1", { harborlume_phone_showcase: "false" });

  await t.test("notification mirroring is set up from the Notifications tab", async () => {
    await page.locator('[data-tab="notifications"]').click();
    const view = page.getByTestId("notifications-view");
    await view.getByText("Mirror iPhone Notifications").waitFor();
    await browser.shot(page, "20-notifications-setup");
    await view.getByRole("button", { name: "Start Pairing" }).click();
    await bluez.waitFor("pair", { capability: "KeyboardDisplay", result: "paired" });
    await view.getByTestId("mirroring-status").getByText("Connected").waitFor({ timeout: 20_000 });
    await view.getByText("All caught up").waitFor();
    // The preference reached the account.
    await eventually(async () => (await backend.rows("user_settings")).find((r: any) => r.notification_mirroring_enabled === true), "notification_mirroring_enabled");
    await browser.shot(page, "21-notifications-caught-up");
  });

  await t.test("the phone's notifications show grouped by app, and swipes and clears reach the phone", async () => {
    const view = page.getByTestId("notifications-view");
    bluez.send({ cmd: "notify", event: 0, category: 4, uid: 7, attrs: { app_id: "com.apple.MobileSMS", title: "Anna", message: "Lunch at noon?", negative: "Clear" } });
    bluez.send({ cmd: "notify", event: 0, category: 4, uid: 8, attrs: { app_id: "com.apple.MobileSMS", title: "Ben", message: "On my way" } });
    bluez.send({ cmd: "notify", event: 0, category: 0, uid: 9, attrs: { app_id: "com.example.notes", title: "Shopping", message: "Milk, eggs" } });
    await view.locator('[data-testid="group-stack"][data-app="com.apple.MobileSMS"] [data-testid="stack-count"]').getByText("2").waitFor();
    await view.locator('[data-testid="group-stack"][data-app="com.example.notes"]').getByText("Milk, eggs").waitFor();
    // The newest group comes first.
    assert.deepEqual(await view.locator('[data-testid="group-stack"]').evaluateAll((els) => els.map((e) => e.getAttribute("data-app"))), ["com.example.notes", "com.apple.MobileSMS"]);
    // The artwork is looked up, but the page's policy refuses pictures from
    // the loopback stand-in: the card keeps its letter tile, never the
    // broken-image mark. Messages keeps its built-in tile.
    await eventually(async () => lookups.some((l) => l.includes("bundleId=com.example.notes")), "the artwork lookup");
    await page.waitForTimeout(1_000);
    assert.equal(await view.locator('[data-app="com.example.notes"] [data-testid="app-icon-image"]').count(), 0);
    assert.ok((await view.getByTestId("notification-list").boundingBox())!.width <= 576, "the list keeps to 36 rem");
    await browser.shot(page, "22-notifications-groups");

    // A swipe to the left clears the notes card: the phone gets the negative action for uid 9.
    const card = view.locator('[data-testid="group-stack"][data-app="com.example.notes"] [data-testid="notification-card"]');
    const box = (await card.boundingBox())!;
    await page.mouse.move(box.x + box.width - 30, box.y + box.height / 2);
    await page.mouse.down();
    for (let i = 1; i <= 8; i++) await page.mouse.move(box.x + box.width - 30 - i * 25, box.y + box.height / 2);
    await page.mouse.up();
    await bluez.waitFor("cp_write", { hex: "020900000001" });
    await card.waitFor({ state: "detached" });

    // Tap the Messages stack open, then clear the group.
    await view.locator('[data-testid="group-stack"][data-app="com.apple.MobileSMS"] [data-testid="notification-card"]').click();
    await view.getByText("Messages · 2").waitFor();
    await browser.shot(page, "23-notifications-expanded");
    await view.getByRole("button", { name: "Clear all", exact: true }).click();
    await bluez.waitFor("cp_write", { hex: "020700000001" });
    await bluez.waitFor("cp_write", { hex: "020800000001" });
    await view.getByText("All caught up").waitFor({ timeout: 10_000 });
  });

  await t.test("Pause keeps the last list, Resume picks up again", async () => {
    const view = page.getByTestId("notifications-view");
    bluez.send({ cmd: "notify", event: 0, category: 4, uid: 11, attrs: { app_id: "com.apple.mobilemail", title: "Invoice", message: "Your invoice is ready" } });
    await view.getByText("Your invoice is ready").waitFor();
    await view.getByRole("button", { name: "Pause" }).click();
    await view.getByText("Mirroring paused - these are your last synced notifications. Resume to keep syncing.").waitFor();
    await view.getByText("Your invoice is ready").waitFor();
    await view.getByTestId("mirroring-status").getByText("Paused").waitFor();
    await browser.shot(page, "24-notifications-paused");
    await view.getByRole("button", { name: "Resume" }).click();
    await view.getByTestId("mirroring-status").getByText("Connected").waitFor({ timeout: 20_000 });
  });

  let phoneState = "";
  await t.test("the mirror viewer decodes the phone's H.264 stream and paints it", async () => {
    const paired = await pairPhone(backend, desktop, account, email, home);
    phoneState = paired.state;
    await page.locator('[data-tab="devices"]').click();
    await page.getByTestId("paired-card").waitFor({ timeout: 20_000 });
    const clip = makeH264Clip({ width: 320, height: 240, fps: 30, frames: 240, gop: 15 });
    const clipFile = path.join(home, "clip.h264");
    await writeFile(clipFile, clip);
    const streaming = run(process.execPath, [phoneCli, "--state", phoneState, "--json", "mirror", clipFile]).catch((e) => e);
    const viewer = page.getByTestId("devices-view").getByTestId("mirror-viewer");
    await viewer.waitFor({ timeout: 15_000 });
    const painted = await eventually(async () => {
      const p = await canvasPainted(page, '[data-testid="devices-view"]');
      return p && p.lit > 20 && p.colours > 4 ? p : null;
    }, "a painted frame", 15_000);
    assert.ok(painted.lit > 20, JSON.stringify(painted));
    await viewer.getByRole("button", { name: "Stats" }).click();
    await viewer.getByTestId("mirror-stats").getByText(/decoded [1-9]/).waitFor();
    await page.getByTestId("mirror-audio").waitFor();
    await browser.shot(page, "25-mirror-viewer");
    const outcome = await streaming;
    assert.ok(!(outcome instanceof Error), String(outcome?.stderr ?? outcome));
    await viewer.waitFor({ state: "detached", timeout: 15_000 });
  });

  await t.test("the iPhone Showcase draws the lock screen with the notifications and the stream", async () => {
    bluez.send({ cmd: "notify", event: 0, category: 4, uid: 12, attrs: { app_id: "com.apple.MobileSMS", title: "Anna", message: "See you at eight" } });
    await page.evaluate(() => localStorage.setItem("harborlume_phone_showcase", "true"));
    await page.reload();
    await page.getByTestId("signed-in-shell").waitFor();
    await page.locator('[data-tab="devices"]').click();
    // The Showcase takes over the notifications: the tab steps aside.
    await page.getByTestId("showcase-layout").waitFor({ timeout: 15_000 });
    assert.equal(await page.locator('[data-tab="notifications"]').count(), 0);
    const phone = page.getByTestId("phone-showcase");
    await phone.getByText("See you at eight").waitFor({ timeout: 15_000 });
    await phone.getByText("Notification Center").waitFor();
    bluez.send({ cmd: "battery", level: 18 });
    await eventually(async () => (await phone.getByTestId("battery").getAttribute("data-level")) === "18", "battery 18");
    await browser.shot(page, "26-showcase");
    await page.getByRole("button", { name: "Customize" }).click();
    const panel = page.getByTestId("customize-panel");
    await panel.getByTitle("Arc Ember").click();
    await eventually(async () => (await backend.rows("user_settings")).find((r: any) => r.wallpaper_id === "arc-ember"), "wallpaper_id synced");
    await browser.shot(page, "27-showcase-customize");
    await panel.getByRole("button", { name: "Close" }).click();

    // A longer stream, ended from the desktop once the picture is taken. It is
    // upright, as a phone held upright streams: a wide one turns the phone and
    // opens its lock screen by itself, with nothing to swipe.
    const longClip = path.join(home, "long.h264");
    await writeFile(longClip, makeH264Clip({ width: 240, height: 320, fps: 30, frames: 900, gop: 15 }));
    const streaming = run(process.execPath, [phoneCli, "--state", phoneState, "--json", "mirror", longClip]).catch((e) => e);
    await phone.getByTestId("mirror-viewer").waitFor({ timeout: 15_000 });
    await phone.getByText("Swipe up to watch").waitFor();
    // Swipe the lock screen up to watch.
    const frame = (await phone.getByTestId("phone-frame").boundingBox())!;
    await page.mouse.move(frame.x + frame.width / 2, frame.y + frame.height * 0.8);
    await page.mouse.down();
    for (let i = 1; i <= 10; i++) await page.mouse.move(frame.x + frame.width / 2, frame.y + frame.height * 0.8 - i * 30);
    await page.mouse.up();
    await eventually(async () => {
      const p = await canvasPainted(page, '[data-testid="phone-showcase"]');
      return p && p.lit > 20 && p.colours > 4 ? p : null;
    }, "a painted frame in the phone", 15_000);
    await phone.getByText("Swipe up to watch").waitFor({ state: "detached" });
    await browser.shot(page, "28-showcase-streaming");
    // The device card beside the phone ends the stream.
    const layout = page.getByTestId("showcase-layout");
    if (!(await layout.getByTestId("device-card").isVisible())) await layout.getByRole("button", { name: "Device", exact: true }).click();
    const card = layout.getByTestId("device-card");
    await card.getByText("Page iPhone").waitFor();
    await browser.shot(page, "29-showcase-device-card");
    await card.getByRole("button", { name: "Stop Mirroring" }).click();
    const outcome = await streaming;
    assert.ok(!(outcome instanceof Error), String(outcome?.stderr ?? outcome));
    const ended = JSON.parse(String(outcome.stdout).trim().split("\n").pop()!);
    assert.ok(ended.videoFrames < 900 && (ended.stoppedByDesktop || ended.closedByDesktop), JSON.stringify(ended));
    await card.getByRole("button", { name: "Stop Mirroring" }).waitFor({ state: "detached", timeout: 15_000 });
  });

  await t.test("Unpair in the Showcase asks, then unpairs the phone", async () => {
    const layout = page.getByTestId("showcase-layout");
    if (!(await layout.getByTestId("device-card").isVisible())) await layout.getByRole("button", { name: "Device", exact: true }).click();
    await layout.getByTestId("device-card").getByRole("button", { name: "Unpair" }).click();
    const dialog = page.getByRole("dialog", { name: "Unpair Device" });
    await dialog.getByText("This unpairs Page iPhone everywhere", { exact: false }).waitFor();
    await browser.shot(page, "30-showcase-unpair");
    await dialog.getByRole("button", { name: "Unpair", exact: true }).click();
    await page.getByTestId("pairing-screen").waitFor({ timeout: 20_000 });
    const bridge = await connect({ file: path.join(desktop.dataDir, "page-bridge.json") });
    assert.deepEqual(await bridge.invoke("get_paired_devices"), []);
    await bridge.close();
  });

  assert.deepEqual(errors, []);
  assert.deepEqual(browser.aborted, []);
});

test("the account panel, an update with its banner and What's new, and Diagnostics", async (t: TestContext) => {
  const backend = await startBackend(t, ":memory:", { HL_DEV_REQUIRE_REAUTH: "1" });
  const home = await makeHome(t);
  const site = await startUpdateSite(t, home);
  const key = await makeReleaseKey(path.join(home, "keys"), "release");
  await site.publish("latest", { version: "1.0.1" });
  // The helper installs under this test's own folders (the harness stops it by its process id).
  const helperSettings = { HL_HELPER_IPC_PORT: String(await freePort()), HL_HELPER_API_BASE: backend.url };
  const desktop = await startDesktop(t, backend, home, { HL_UPDATE_SITE: site.url, HL_UPDATER_PUBKEY: key.publicKey, ...helperSettings });
  const url = await pageUrl(desktop);
  const email = "owen@example.test";
  const account = await backend.signUp(email, "owen-password-1");
  const browser = await startBrowser(t, backend.url);
  const page = await browser.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await signIn(page, url, email, "owen-password-1", { "hl.seenVersion": "1.0.1" });

  await t.test("a picture goes into the pfp bucket and onto the profile", async () => {
    await page.getByRole("button", { name: "Account", exact: true }).click();
    await page.getByRole("menuitem", { name: "Manage Account" }).click();
    const panel = page.getByTestId("account-panel");
    await panel.getByRole("button", { name: "Add photo" }).waitFor();
    await panel.getByTestId("picture-input").setInputFiles({ name: "Me.PNG", mimeType: "image/png", buffer: PNG });
    await panel.getByText("Profile picture updated.").waitFor();
    // The page's policy lets pictures come only from the hosted backend's https origin,
    // so here the panel names the stored picture but the web view does not load it.
    const src = await panel.locator("[data-picture-url]").getAttribute("data-picture-url");
    assert.match(src ?? "", new RegExp(`/storage/v1/object/public/pfp/${account.user.id}-\\d+\\.png$`));
    const stored = await fetch(src!.replace(/^http:\/\/127\.0\.0\.1:\d+/, backend.url));
    assert.deepEqual(Buffer.from(await stored.arrayBuffer()), PNG);
    const profile = (await backend.rows("profiles")).find((p: any) => p.id === account.user.id);
    assert.equal(profile.profile_picture, src);
    await browser.shot(page, "30-account-panel");
  });

  await t.test("the password changes after the mailed code", async () => {
    const panel = page.getByTestId("account-panel");
    await panel.getByRole("button", { name: "Change password" }).click();
    const view = page.getByTestId("password-view");
    await view.getByLabel("Current password").fill("owen-password-1");
    await view.getByLabel("New password", { exact: true }).fill("owen-password-2");
    await view.getByLabel("Confirm new password").fill("owen-password-2");
    await view.getByRole("button", { name: "Update password" }).click();
    await view.getByText(`To keep your account safe, we emailed a 6-digit code to ${email}. Enter it below and save again. It can take a minute to arrive.`).waitFor();
    assert.equal(await view.getByRole("button", { name: "Update password" }).isDisabled(), true);
    const mail = await (await fetch(`${backend.url}/__inspect/reauth-mail?to=${email}`, { headers: { "x-hl-inspect-key": INSPECT_KEY } })).json();
    await view.getByLabel("Code from the email").fill(`${mail.code}x`);
    await browser.shot(page, "31-password-code");
    await view.getByRole("button", { name: "Update password" }).click();
    await view.getByText("Password updated.").waitFor();
    const signin = await fetch(`${backend.url}/auth/v1/token?grant_type=password`, {
      method: "POST",
      headers: { apikey: PUBLISHABLE_KEY, "content-type": "application/json" },
      body: JSON.stringify({ email, password: "owen-password-2" }),
    });
    assert.equal(signin.status, 200);
    await page.getByTestId("account-panel").waitFor({ timeout: 5_000 });
    await page.mouse.click(5, 400);
    await page.getByTestId("account-panel").waitFor({ state: "detached" });
  });

  await t.test("Diagnostics repairs the helper and sends a test push", async (st) => {
    await pairPhone(backend, desktop, account, email, home);
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const diag = page.getByTestId("diagnostics");
    await diag.waitFor();
    await diag.getByRole("button", { name: "Test Push" }).click();
    await diag.getByTestId("push-report").getByText("❌ no token stored - open the iOS app while signed in", { exact: true }).waitFor({ timeout: 20_000 });
    const bridge = await connect({ file: path.join(desktop.dataDir, "page-bridge.json") });
    const helperMissing = await bridge.invoke("helper_status").then(() => false, (e: Error) => /not found|not available in this build/.test(e.message));
    await bridge.close();
    if (helperMissing) {
      st.diagnostic("this build has no helper client (helper_status is not a command here): the repair is not tried");
    } else {
      await diag.getByRole("button", { name: "Repair" }).click();
      await diag.getByTestId("helper-pill").getByText("Alive").waitFor({ timeout: 40_000 });
    }
    await browser.shot(page, "32-diagnostics");
  });

  await t.test("an update from the feed shows its banner and installs on request", async () => {
    const file = await site.addInstaller("Harborlume-1.0.2-setup.bin", installerBytes(64 * 1024, 9));
    await site.publish("latest", {
      version: "1.0.2",
      notes: "## Faster sync\n- **Clipboard** pictures arrive sooner\n- Fixed a `*stuck*` transfer\nSee [the notes](https://harborlume.app/notes).",
      file: "Harborlume-1.0.2-setup.bin",
      query: "?piece=8192&pause=30",
      signature: await key.sign(file, "1.0.2"),
    });
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.getByRole("button", { name: "Check for updates" }).click();
    await dialog.getByTestId("version-row").getByText("Version 1.0.2 is downloaded and ready").waitFor({ timeout: 20_000 });
    await browser.shot(page, "33-settings-update-ready");
    await dialog.getByRole("button", { name: "Done" }).click();
    const banner = page.getByTestId("update-banner");
    await banner.getByText("Restart to update").waitFor();
    await banner.hover();
    await page.getByTestId("update-hover").getByText("Harborlume 1.0.2 is ready").waitFor();
    await page.getByTestId("update-hover").getByText("pictures arrive sooner").waitFor();
    await browser.shot(page, "34-update-banner");
    // The notes open on focus too, on a backing that keeps their text readable, and close on Escape.
    await page.mouse.move(600, 5);
    await page.getByTestId("update-hover").waitFor({ state: "detached" });
    await banner.getByRole("button", { name: "Restart to update" }).focus();
    await page.getByTestId("update-hover").getByText("Harborlume 1.0.2 is ready").waitFor();
    assert.deepEqual(await measuredContrastFaults(page, ['[data-testid="update-hover"] > div:first-child', '[data-testid="update-hover"] > div:last-child']), []);
    await page.keyboard.press("Escape");
    await page.getByTestId("update-hover").waitFor({ state: "detached" });
    await banner.getByRole("button", { name: "Restart to update" }).click();
    assert.equal(await desktop.proc.exited, 0);
    const journal = await readFile(path.join(home, "data", "Harborlume", "host-actions.log"), "utf8");
    assert.match(journal, /run installer .*Harborlume-1\.0\.2-setup\.bin/);
    const saved = JSON.parse((await page.evaluate(() => localStorage.getItem("hl.whatsnew"))) ?? "null");
    assert.equal(saved.version, "1.0.2");
    assert.match(saved.notes, /Faster sync/);
  });

  await t.test("What's new shows the feed's notes once after the version changed", async () => {
    // The program comes back as the version it is (the stand-in installer replaces nothing);
    // this PC last ran an older one.
    await site.publish("latest", { version: "1.0.1", notes: "## What changed\n- **Bold** news and a [link](https://harborlume.app/x)\n- `a*b*c` stays as typed" } as any);
    const again = await startDesktop(t, backend, home, { HL_UPDATE_SITE: site.url, HL_UPDATER_PUBKEY: key.publicKey, ...helperSettings });
    const next = await browser.newPage();
    next.on("pageerror", (e) => errors.push(e.message));
    await next.addInitScript(() => {
      if (!sessionStorage.getItem("seeded")) {
        sessionStorage.setItem("seeded", "1");
        localStorage.setItem("hl.seenVersion", "1.0.0");
      }
    });
    await next.goto(await pageUrl(again));
    await next.getByTestId("signed-in-shell").waitFor({ timeout: 20_000 }).catch(async () => {
      await next.getByLabel("Email").fill(email);
      await next.getByLabel("Password", { exact: true }).fill("owen-password-2");
      await next.getByRole("button", { name: "Sign In", exact: true }).click();
      await next.getByTestId("signed-in-shell").waitFor();
    });
    const news = next.getByRole("dialog", { name: "What's new" });
    await news.getByText("You're on Harborlume 1.0.1").waitFor({ timeout: 15_000 });
    await news.locator("strong").getByText("Bold").waitFor();
    await news.locator("code").getByText("a*b*c").waitFor();
    assert.ok((await news.boundingBox())!.width <= 576, "What's new keeps to 576 px");
    await browser.shot(next, "35-whats-new");
    await news.getByRole("button", { name: "Got it" }).click();
    await news.waitFor({ state: "detached" });
    await next.reload();
    await next.getByTestId("signed-in-shell").waitFor();
    await next.waitForTimeout(1_500);
    assert.equal(await next.getByRole("dialog", { name: "What's new" }).count(), 0);
  });

  assert.deepEqual(errors, []);
  assert.deepEqual(browser.aborted, []);
});

const SIZES = [[800, 600], [1280, 720], [1920, 1080]] as const;

test("every view at 800 × 600, 1280 × 720 and 1920 × 1080, signed out, signed in, paired, offline and streaming: every box stays in the window", { skip: noFfmpeg }, async (t: TestContext) => {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  // The pairing address is loopback, so the code is made on any machine, a loopback-only one too.
  const desktop = await startDesktop(t, backend, home, { HL_AUDIO_OUTPUT: "null", HL_LAN_IP: "127.0.0.1" });
  const url = await pageUrl(desktop);
  const email = "ruth@example.test";
  const account = await backend.signUp(email, "ruth-password-1");
  const browser = await startBrowser(t, backend.url);
  const errors: string[] = [];

  /** Boxes whose own max-width class lost to another rule. */
  const lostWidths = (page: Page) =>
    page.evaluate(() =>
      [...document.querySelectorAll('[class*="max-w-"]')]
        .filter((e) => {
          const r = e.getBoundingClientRect();
          return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== "hidden";
        })
        .filter((e) => !/max-w-(full|none)/.test(e.getAttribute("class") ?? "") && getComputedStyle(e).maxWidth === "100%")
        .map((e) => e.getAttribute("class")),
    );
  /** The picture to look at, and every box of it inside the window. */
  const look = async (page: Page, name: string, size: string) => {
    await browser.shot(page, `${name}-${size}`);
    assert.deepEqual({ lost: await lostWidths(page), out: await boxFaults(page) }, { lost: [], out: [] }, `${name} ${size}`);
  };
  const atEachSize = async (page: Page, fn: (size: string) => Promise<void>) => {
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      await fn(`${width}x${height}`);
    }
  };

  // Signed out: the sign-in card.
  const out = await browser.newPage();
  out.on("pageerror", (e) => errors.push(e.message));
  await out.goto(url);
  await out.getByText("Welcome Back").waitFor();
  await atEachSize(out, (size) => look(out, "39-sign-in", size));
  await out.close();

  const page = await browser.newPage();
  page.on("pageerror", (e) => errors.push(e.message));
  // The page's first look at the pairing finds none and tells the program
  // so; the phone pairs only after that, so the two do not cross.
  const firstLook = page.waitForResponse((r) => r.url().includes("/rest/v1/devices") && r.url().includes("paired_to"), { timeout: 30_000 });
  await signIn(page, url, email, "ruth-password-1", { "hl.seenVersion": "1.0.1" });
  await firstLook;

  // Signed in, nothing paired: the Dashboard and the pairing screen with its code.
  await atEachSize(page, async (size) => {
    await page.locator('[data-tab="dashboard"]').click();
    await page.getByTestId("dashboard-view").getByText("No Device Paired").waitFor({ timeout: 15_000 });
    await look(page, "39-dashboard-unpaired", size);
    await page.locator('[data-tab="devices"]').click();
    const screen = page.getByTestId("pairing-screen");
    await screen.waitFor();
    // Unfolded once, the code stays unfolded.
    if ((await screen.getByRole("button", { name: "Hide QR code" }).count()) === 0) {
      await screen.getByRole("button", { name: "PC doesn't appear? Pair with a QR code" }).click();
    }
    await screen.getByTestId("pairing-qr").waitFor({ timeout: 15_000 });
    await look(page, "39-devices-pairing", size);
  });

  await eventually(async () => (await backend.rows("devices")).find((d: any) => d.device_type === "desktop" && d.public_key), "the PC key published", 20_000);
  const { state: phoneState } = await pairPhone(backend, desktop, account, email, home);
  const rows = await backend.rows("devices");
  const phoneId = rows.find((d: any) => d.device_type === "phone")?.device_uuid;
  const pcId = rows.find((d: any) => d.device_type === "desktop")?.device_uuid;
  const history = [
    { type: "file_transfer", filename: "photo.jpg", folder_name: "EdinburghSummerHolidayPicturesFromTheHighlands", status: "successful", sender_device: phoneId, receiver_device: pcId, filesize_bytes: 48_213 },
    { type: "file_transfer", filename: "notes.txt", status: "successful", sender_device: pcId, receiver_device: phoneId, filesize_bytes: 1_024 },
    { type: "clipboard", filename: null, status: "successful", sender_device: phoneId, receiver_device: pcId },
  ];
  const put = await fetch(`${backend.url}/rest/v1/transfer_history`, {
    method: "POST",
    headers: { apikey: PUBLISHABLE_KEY, authorization: `Bearer ${account.access_token}`, "content-type": "application/json" },
    body: JSON.stringify(history),
  });
  assert.equal(put.status, 201, await put.text());
  const named = await fetch(`${backend.url}/rest/v1/devices?device_uuid=eq.${phoneId}`, {
    method: "PATCH",
    headers: { apikey: PUBLISHABLE_KEY, authorization: `Bearer ${account.access_token}`, "content-type": "application/json" },
    body: JSON.stringify({ device_name: "Ruth Llewellyn's iPhone 15 Pro" }),
  });
  assert.equal(named.status, 204, await named.text());
  // The page starts again with the pairing, the name and the rows in place.
  await page.reload();
  await page.getByTestId("signed-in-shell").waitFor();

  // The header's link chip: the phone's name may give way to an ellipsis (the
  // whole name its tooltip), the state after it never does. Read in one step:
  // the next status poll can change the state, and a span taken before it and
  // measured after it would be one no longer shown. `offline` waits for the
  // state first, so that the state itself is measured at every size.
  const linkChip = async (size: string, { offline = false } = {}) => {
    const read = () => {
      const link = document.querySelector('[data-testid="link-indicator"]');
      const chip = link?.querySelector("[data-state]");
      if (!link || !chip) return null;
      const state = link.querySelector('[data-testid="link-state"]');
      let whole = false;
      if (state) {
        // The text inside its own box, and the box inside the chip's border.
        const box = state.getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(state);
        const text = range.getBoundingClientRect();
        const inner = chip.getBoundingClientRect().right - parseFloat(getComputedStyle(chip).borderRightWidth);
        whole = box.width > 0 && text.left >= box.left - 0.5 && text.right <= box.right + 0.5 && box.right <= inner + 0.5;
      }
      return {
        title: link.querySelector('[data-testid="link-name"]')?.getAttribute("title"),
        state: chip.getAttribute("data-state"),
        text: state?.textContent ?? null,
        whole,
      };
    };
    if (offline) {
      await page.waitForFunction(() => document.querySelector('[data-testid="link-indicator"] [data-state]')?.getAttribute("data-state") === "offline", undefined, { timeout: 30_000 });
    }
    const chip = (await page.evaluate(read))!;
    assert.equal(chip.title, "Ruth Llewellyn's iPhone 15 Pro", size);
    if (offline) assert.equal(chip.state, "offline", size);
    if (chip.state === "offline") {
      assert.equal(chip.text, " (offline)", size);
      assert.ok(chip.whole, `the link's state is cut at ${size}`);
    }
  };
  // Every request to the backend the program runs with, refused.
  const backendHost = (u: URL) => u.host === new URL(backend.url).host;
  const health = () => page.waitForResponse((r) => r.url().includes("/auth/v1/health"), { timeout: 10_000 });

  // Paired; the phone itself has gone quiet, so the link reads offline.
  await atEachSize(page, async (size) => {
    await page.locator('[data-tab="dashboard"]').click();
    await page.waitForFunction(() => document.querySelector('[data-testid="link-indicator"] [data-state]')?.getAttribute("data-state") !== "none", undefined, { timeout: 30_000 });
    await page.getByTestId("dashboard-view").getByText("photo.jpg").waitFor();
    await linkChip(size, { offline: true });
    await look(page, "40-dashboard", size);

    await page.locator('[data-tab="devices"]').click();
    await page.getByTestId("showcase-layout").waitFor({ timeout: 20_000 });
    const layout = page.getByTestId("showcase-layout");
    if (!(await layout.getByTestId("device-card").isVisible())) await layout.getByRole("button", { name: "Device", exact: true }).click();
    await layout.getByTestId("device-card").waitFor();
    await look(page, "41-devices", size);
    // The browser reports itself offline, as on a LAN without internet: the
    // backend still answers, so the Showcase stays as it was, no banner.
    const setOnline = (on: boolean) =>
      page.evaluate((v) => {
        Object.defineProperty(navigator, "onLine", { get: () => v, configurable: true });
        window.dispatchEvent(new Event(v ? "online" : "offline"));
      }, on);
    const answered = health();
    await setOnline(false);
    await answered;
    assert.equal(await layout.getByTestId("showcase-banner").count(), 0, `a banner while the backend answers at ${size}`);
    await layout.getByTestId("device-card").waitFor();
    // The backend stops answering: the window's one notice says so, the Showcase adds none.
    await page.route(backendHost, (route) => route.abort("connectionrefused"));
    await page.evaluate(() => window.dispatchEvent(new Event("offline")));
    await page.getByTestId("backend-down").waitFor();
    assert.equal(await page.getByText(/server isn't answering|No Internet Connection/).count(), 1, `one notice per outage at ${size}`);
    assert.equal(await layout.getByTestId("showcase-banner").count(), 0);
    await look(page, "41-devices-offline", size);
    await page.unroute(backendHost);
    await setOnline(true);
    await page.getByTestId("backend-down").waitFor({ state: "detached" });

    await page.locator('[data-tab="send"]').click();
    await look(page, "42-send", size);

    await page.locator('[data-tab="history"]').click();
    await page.getByTestId("history-name").getByText("photo.jpg").waitFor();
    const chip = page.getByTestId("folder-chip");
    assert.ok((await chip.boundingBox())!.width <= 96, `folder chip ${size}`);
    await look(page, "43-history", size);
    // The clipboard row reached the sidebar's line.
    assert.notEqual(await page.getByText(/Clipboard Synced/).first().textContent(), "Clipboard Synced: Never");

    await page.locator('[data-tab="notifications"]').click();
    const start = page.getByTestId("notifications-view").getByRole("button", { name: "Start Pairing" });
    if (await start.isVisible()) {
      const bg = await start.evaluate((e) => getComputedStyle(e).backgroundColor);
      assert.match(bg, /oklab|oklch|rgba?\((?!255, 255, 255)/, `Start Pairing background ${bg}`);
      assert.doesNotMatch(bg, /0\.05\)$/, `Start Pairing background ${bg}`);
    }
    assert.equal(await page.getByText("ⓘ").count(), 0);
    await look(page, "44-notifications", size);

    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.getByRole("button", { name: "Done" }).waitFor();
    assert.ok((await dialog.boundingBox())!.width <= 672, `settings dialog ${size}`);
    await look(page, "45-settings", size);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });

    await page.getByRole("button", { name: "Account", exact: true }).click();
    await page.getByTestId("account-menu").getByText(email).waitFor();
    await look(page, "46-account-menu", size);
    // The menu is a modal dialog: Escape closes it.
    await page.keyboard.press("Escape");
    await page.getByTestId("account-menu").waitFor({ state: "detached" });
  });

  // Streaming: the header's chip beside the window buttons, the lock screen
  // with the stream behind it, then the classic viewer.
  const clipFile = path.join(home, "long.h264");
  await writeFile(clipFile, makeH264Clip({ width: 320, height: 240, fps: 30, frames: 2_400, gop: 15 }));
  const streaming = run(process.execPath, [phoneCli, "--state", phoneState, "--json", "mirror", clipFile]).catch((e) => e);
  await page.getByTestId("streaming-chip").waitFor({ timeout: 15_000 });
  await atEachSize(page, async (size) => {
    await page.locator('[data-tab="dashboard"]').click();
    await look(page, "47-streaming-dashboard", size);
    await linkChip(size);
    await page.locator('[data-tab="devices"]').click();
    await page.getByTestId("phone-showcase").getByTestId("mirror-viewer").waitFor({ timeout: 15_000 });
    await look(page, "47-streaming-showcase", size);
  });
  await page.evaluate(() => localStorage.setItem("harborlume_phone_showcase", "false"));
  await page.reload();
  await page.getByTestId("signed-in-shell").waitFor();
  await page.locator('[data-tab="devices"]').click();
  await atEachSize(page, async (size) => {
    const viewer = page.getByTestId("devices-view").getByTestId("mirror-viewer");
    await viewer.waitFor({ timeout: 15_000 });
    await eventually(async () => {
      const p = await canvasPainted(page, '[data-testid="devices-view"]');
      return p && p.lit > 20 ? p : null;
    }, `a painted frame at ${size}`, 15_000);
    await look(page, "48-streaming-viewer", size);
  });
  const bridge = await connect({ file: path.join(desktop.dataDir, "page-bridge.json") });
  await bridge.invoke("stop_mirror");
  await bridge.close();
  const ended = await streaming;
  assert.ok(!(ended instanceof Error), String(ended?.stderr ?? ended));
  assert.deepEqual(errors, []);
});
