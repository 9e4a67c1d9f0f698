// The signed-in window as a person uses it, against the real program and the
// backend stand-in: pairing from the Devices view's QR code (decoded from a
// screenshot) with the phone simulator, the link turning connected, a file
// dropped on Send Files downloaded by the phone while its progress shows, the
// History row following realtime changes, a setting changed in one signed-in
// page arriving in a second, and unpairing from the view.

import assert from "node:assert/strict";
import { test } from "node:test";
import { mkdtemp, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import jsQRModule from "jsqr";
import { PNG } from "pngjs";
import type { Page } from "playwright-core";
import { invokeOnce, waitForBridgeInfo } from "harborlume-bridge";
import { PhoneClient, newIdentity } from "../../../tools/phone/dist/lib/index.js";
import { fetchQueue } from "../../../tools/phone/dist/lib/files.js";
import { signInWithCards, startBrowser } from "./browser.js";
import { eventually, makeHome, PUBLISHABLE_KEY, startBackend, startDesktop } from "./harness.js";

const EMAIL = "win@example.test";
const PASSWORD = "window-secret-1";

// This walk-through follows the classic device cards; with a phone paired the
// Devices tab would show the iPhone Showcase, which has a test of its own.
const signIn = (page: Page, url: string) => signInWithCards(page, url, EMAIL, PASSWORD);

const tab = (page: Page, id: string) => page.locator(`[data-tab="${id}"]`).click();
const view = (page: Page, id: string) => page.locator(`[data-view="${id}"]`);

// The package's types name its default export as the module itself.
const jsQR = jsQRModule as unknown as typeof import("jsqr").default;

/** The QR code on screen, read back from a screenshot of it. */
async function readQr(page: Page): Promise<string> {
  const png = PNG.sync.read(await page.getByTestId("pairing-qr").screenshot());
  const code = jsQR(new Uint8ClampedArray(png.data.buffer, png.data.byteOffset, png.data.length), png.width, png.height);
  assert.ok(code, "the QR code decodes");
  return code.data;
}

test("the signed-in window: pair by QR, connect, send, history, settings across pages, unpair", async (t) => {
  const backend = await startBackend(t);
  const account = await backend.signUp(EMAIL, PASSWORD);
  const home = await makeHome(t);
  // The PC's pairing address is loopback, so the phone never leaves the machine.
  const desktop = await startDesktop(t, backend, home, { HL_LAN_IP: "127.0.0.1" });
  const info = await waitForBridgeInfo(path.join(desktop.dataDir, "page-bridge.json"));
  const bridge = { port: info.port, token: info.token };
  const pageUrl = `http://127.0.0.1:${info.port}/?token=${info.token}`;
  const browser = await startBrowser(t, backend.url);
  const page = await browser.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  const phone = new PhoneClient({ identity: newIdentity("Window iPhone"), seqStart: 1 });
  let pcUuid = "";

  await t.test("signed in, the Dashboard and its sidebar", async () => {
    await signIn(page, pageUrl);
    await view(page, "dashboard").getByText("No Device Paired").waitFor();
    assert.equal(await page.getByTestId("link-indicator").getByText("No device paired").count(), 1);
    await browser.shot(page, "window-01-dashboard");
  });

  await t.test("the Devices view shows a QR code of the pairing payload", async () => {
    await tab(page, "devices");
    await page.getByRole("button", { name: "PC doesn't appear? Pair with a QR code" }).click();
    await page.getByTestId("pairing-qr").waitFor();
    const text = await readQr(page);
    const qr = JSON.parse(text);
    // Compact JSON in the command's own key order.
    assert.equal(text, JSON.stringify(qr));
    assert.deepEqual(Object.keys(qr), ["expires_at", "pc_device_name", "pc_ip", "pc_uuid", "port", "session_token", "token"]);
    const status: any = await invokeOnce(bridge, "get_server_status");
    assert.equal(qr.pc_uuid, status.pc_uuid);
    assert.equal(qr.port, status.port);
    assert.equal(qr.pc_ip, "127.0.0.1");
    pcUuid = qr.pc_uuid;
    await browser.shot(page, "window-02-devices-qr");

    const paired = await phone.pair(qr, {
      session: { access_token: account.access_token, refresh_token: "", user_id: account.user.id, email: EMAIL },
      backend: { url: backend.url, apikey: PUBLISHABLE_KEY },
    });
    assert.ok(paired.ok && paired.value.status === 200, JSON.stringify(paired));
  });

  // The phone beats every 2.5 s for the rest of the test, as the app does while open.
  let beating = true;
  const beats = (async () => {
    while (beating) {
      await phone.health({ beat: 2500 }).catch(() => undefined);
      await new Promise((r) => setTimeout(r, 2000));
    }
  })();
  t.after(async () => {
    beating = false;
    await beats;
  });

  await t.test("the view shows the phone connected", async () => {
    await view(page, "devices").getByText("Connected and ready").waitFor({ timeout: 20_000 });
    await page.locator('[data-testid="link-indicator"] [data-state="connected"]').waitFor({ timeout: 15_000 });
    await browser.shot(page, "window-03-devices-paired");
    await tab(page, "send");
    await view(page, "send").getByText("Connected", { exact: true }).waitFor();
    await browser.shot(page, "window-03b-send-files");
  });

  await t.test("History follows its rows through realtime", async () => {
    await tab(page, "history");
    await view(page, "history").getByText("No transfer history yet").waitFor();
    // The phone sends a file to the PC; its row is written as the phone writes it.
    const r = await fetch(`${backend.url}/rest/v1/transfer_history`, {
      method: "POST",
      headers: { apikey: PUBLISHABLE_KEY, authorization: `Bearer ${account.access_token}`, "content-type": "application/json", prefer: "return=representation" },
      body: JSON.stringify({ type: "file_transfer", filename: "holiday.jpg", filesize_bytes: 1_500_000, status: "running", sender_device: phone.phoneUuid, receiver_device: pcUuid }),
    });
    assert.equal(r.status, 201, await r.clone().text());
    const [row] = (await r.json()) as any[];
    const line = view(page, "history").locator(`[data-row-id="${row.id}"]`);
    await line.getByText("In progress").waitFor();
    await fetch(`${backend.url}/rest/v1/transfer_history?id=eq.${row.id}`, {
      method: "PATCH",
      headers: { apikey: PUBLISHABLE_KEY, authorization: `Bearer ${account.access_token}`, "content-type": "application/json" },
      body: JSON.stringify({ status: "successful" }),
    });
    await view(page, "history").locator(`[data-row-id="${row.id}"][data-status="successful"]`).getByText("Completed").waitFor();
    assert.equal(await line.locator('[data-direction="received"]').count(), 1);
    await view(page, "history").locator('[data-total="Files Received"]').getByText("1", { exact: true }).waitFor();
    await browser.shot(page, "window-04-history");
    await tab(page, "dashboard");
    await view(page, "dashboard").locator(`[data-row-id="${row.id}"]`).getByText("Show in folder").waitFor();
    await browser.shot(page, "window-04b-dashboard-activity");
  });

  const sendAvailable = await invokeOnce(bridge, "get_outgoing").then(
    () => true,
    (e: Error) => !/not available in this build/.test(e.message),
  );
  await t.test("a dropped file shows its progress while the phone fetches it", { skip: !sendAvailable && "the program has no outgoing queue in this build yet" }, async () => {
    // Under the test's home, which goes with the test.
    const dir = await mkdtemp(path.join(home, "tmp", "hl-send-"));
    const file = path.join(dir, "report.bin");
    await writeFile(file, Buffer.alloc(3 * 1024 * 1024, 7));
    await tab(page, "send");
    const drop = async (type: string, paths: string[]) => {
      const res = await fetch(`http://127.0.0.1:${info.port}/drag-drop`, {
        method: "POST",
        headers: { "x-hl-bridge-token": info.token, "content-type": "application/json" },
        body: JSON.stringify({ type, paths }),
      });
      assert.equal(res.status, 204, await res.text());
    };
    await drop("enter", [file]);
    await page.locator('[data-testid="drop-card"][data-highlight="true"]').getByText("Drop to queue").waitFor();
    await drop("drop", [file]);
    await page.getByTestId("staging-card").getByText("report.bin").waitFor();
    await page.getByRole("button", { name: "Start transfer" }).click();
    await page.getByTestId("queue-card").getByText("report.bin").waitFor();
    await browser.shot(page, "window-05-send-queued");
    const into = await mkdtemp(path.join(home, "tmp", "hl-fetched-"));
    await page.getByTestId("queue-progress").getByText(/^0% · 0 Bytes \/ 3.15 MB$/).waitFor();
    // As the iPhone does, the phone marks the file received once it holds it whole.
    const fetched = await fetchQueue(phone, into, { history: { backend: { url: backend.url, apikey: PUBLISHABLE_KEY }, jwt: account.access_token } });
    assert.ok(fetched.ok, fetched.ok ? "" : fetched.error);
    assert.deepEqual(await readFile(path.join(into, "report.bin")), await readFile(file));
    await page.getByTestId("queue-card").waitFor({ state: "detached", timeout: 10_000 });
    await tab(page, "history");
    await view(page, "history").locator('[data-status="successful"]').getByText("report.bin").waitFor();
  });

  await t.test("a setting changed in one page arrives in a second through realtime", async () => {
    const sw = (p: Page, on: boolean) => p.locator(`[role="switch"][aria-label="Clipboard Sync"][aria-checked="${on}"]`);
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const mine = page.getByRole("switch", { name: "Clipboard Sync" });
    const before = (await mine.getAttribute("aria-checked")) === "true";
    // The first change makes the account's settings row.
    await mine.click();
    await sw(page, !before).waitFor();
    await page.getByTestId("settings-saved").waitFor();
    await eventually(async () => (await backend.rows("user_settings"))[0]?.global_clipboard_sync === !before, "the settings row");

    const second = await browser.context.newPage();
    second.on("pageerror", (e) => errors.push(e.message));
    const listening = second.waitForEvent("console", { predicate: (m) => m.text().includes("Realtime settings subscription active"), timeout: 20_000 });
    await second.goto(pageUrl);
    await second.getByTestId("signed-in-shell").waitFor();
    await second.getByRole("button", { name: "Settings", exact: true }).click();
    await sw(second, !before).waitFor();
    await listening;

    // A change here reaches the other page through the row's realtime channel.
    await mine.click();
    await sw(page, before).waitFor();
    await browser.shot(page, "window-06-settings");
    await sw(second, before).waitFor({ timeout: 10_000 });
    assert.equal((await backend.rows("user_settings"))[0].global_clipboard_sync, before);
    await second.close();
    await page.getByRole("button", { name: "Done", exact: true }).click();
  });

  await t.test("unpairing from the view leaves both devices' rows unlinked", async () => {
    await tab(page, "devices");
    await view(page, "devices").getByRole("button", { name: "Unpair" }).click();
    await page.getByRole("dialog", { name: "Unpair Device" }).getByRole("button", { name: "Unpair", exact: true }).click();
    await view(page, "devices").getByText("Pair Your iPhone").waitFor({ timeout: 15_000 });
    await eventually(async () => {
      const rows = await backend.rows("devices");
      const pc = rows.find((r: any) => r.device_uuid === pcUuid);
      const ph = rows.find((r: any) => r.device_uuid === phone.phoneUuid);
      return pc && ph && pc.paired_to === null && ph.paired_to === null;
    }, "both rows unlinked");
    assert.deepEqual(await invokeOnce(bridge, "get_paired_devices"), []);
    assert.equal((await backend.rows("transfer_history")).length, 0, "unpairing clears the history");
    await browser.shot(page, "window-07-unpaired");
  });

  assert.deepEqual(errors, []);
});
