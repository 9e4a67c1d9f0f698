// Two PCs of one account (two programs, one backend stand-in, a browser each):
// the first is paired with its phone and has sent a file and pushed its
// clipboard; the second signs in, shows none of that as its own, pairs a
// phone of its own and sends. The first PC's pairing and history stay as
// they were, and what it sent reads as sent.

import assert from "node:assert/strict";
import { test } from "node:test";
import path from "node:path";
import type { Page } from "playwright-core";
import { connect, waitForBridgeInfo } from "harborlume-bridge";
import { signInWithCards, startBrowser } from "./browser.js";
import { pairPhoneWithState } from "./phone_state.js";
import { makeHome, PUBLISHABLE_KEY, startBackend, startDesktop, type Backend, type Desktop } from "./harness.js";

const EMAIL = "two@example.test";
const PASSWORD = "two-pcs-secret-1";

async function pageUrl(desktop: Desktop): Promise<string> {
  const info = await waitForBridgeInfo(path.join(desktop.dataDir, "page-bridge.json"));
  return `http://127.0.0.1:${info.port}/?token=${info.token}`;
}

const signIn = (page: Page, url: string) => signInWithCards(page, url, EMAIL, PASSWORD);

async function serverStatus(desktop: Desktop): Promise<any> {
  const bridge = await connect({ file: path.join(desktop.dataDir, "page-bridge.json") });
  try {
    return await bridge.invoke("get_server_status");
  } finally {
    await bridge.close();
  }
}

/** The pairing the program holds (whether the phone is reachable right now aside). */
async function pairedDevices(desktop: Desktop): Promise<unknown[]> {
  const bridge = await connect({ file: path.join(desktop.dataDir, "page-bridge.json") });
  try {
    return ((await bridge.invoke("get_paired_devices")) as Array<Record<string, unknown>>).map(({ status: _reachable, ...pairing }) => pairing);
  } finally {
    await bridge.close();
  }
}

/** A phone of its own paired with `desktop`, as the iPhone pairs. */
async function pairPhone(backend: Backend, desktop: Desktop, account: { access_token: string; user: { id: string } }, home: string, name: string, seqStart: number) {
  const server = await serverStatus(desktop);
  const qr = { pc_ip: "127.0.0.1", port: server.port, pc_uuid: server.pc_uuid, pc_device_name: "", token: "", session_token: "", expires_at: 0 };
  const { identity } = await pairPhoneWithState(backend, home, qr, account, EMAIL, { name, seqStart });
  await desktop.proc.waitFor(/Mutual paired_to reference set/);
  return { pcUuid: server.pc_uuid as string, phoneUuid: identity.phone_uuid };
}

const tab = (page: Page, id: string) => page.locator(`[data-tab="${id}"]`).click();
const view = (page: Page, id: string) => page.locator(`[data-view="${id}"]`);

test("two PCs of one account: each shows its own pairing and history, and the second changes nothing of the first", async (t) => {
  const backend = await startBackend(t);
  const account = await backend.signUp(EMAIL, PASSWORD);
  const row = async (fields: Record<string, unknown>): Promise<string> => {
    const r = await fetch(`${backend.url}/rest/v1/transfer_history`, {
      method: "POST",
      headers: { apikey: PUBLISHABLE_KEY, authorization: `Bearer ${account.access_token}`, "content-type": "application/json", prefer: "return=representation" },
      body: JSON.stringify({ status: "successful", timestamp: new Date().toISOString(), ...fields }),
    });
    assert.equal(r.status, 201, await r.clone().text());
    return ((await r.json()) as any[])[0].id;
  };
  const errors: string[] = [];

  const home1 = await makeHome(t);
  const first = await startDesktop(t, backend, home1, { HL_LAN_IP: "127.0.0.1" });
  const browser1 = await startBrowser(t, backend.url);
  const page1 = await browser1.newPage();
  page1.on("pageerror", (e) => errors.push(e.message));
  await signIn(page1, await pageUrl(first));
  const one = await pairPhone(backend, first, account, home1, "First iPhone", 100_000);
  await view(page1, "dashboard").getByText("First iPhone").first().waitFor({ timeout: 20_000 });

  // The first PC sent a file to its phone and pushed its clipboard.
  const sentFile = await row({ type: "file_transfer", filename: "first-sent.txt", filesize_bytes: 10, sender_device: one.pcUuid, receiver_device: one.phoneUuid });
  const clip = await row({ type: "clipboard", filename: null, sender_device: one.pcUuid, receiver_device: one.phoneUuid });
  await tab(page1, "history");
  const history1 = view(page1, "history");
  await history1.locator(`[data-row-id="${sentFile}"] [data-direction="sent"]`).waitFor();
  const before = {
    paired: await pairedDevices(first),
    pcRow: (await backend.rows("devices")).find((d: any) => d.device_uuid === one.pcUuid)?.paired_to,
  };
  assert.equal(before.pcRow, one.phoneUuid);
  assert.equal(before.paired.length, 1);

  const home2 = await makeHome(t);
  const second = await startDesktop(t, backend, home2, { HL_LAN_IP: "127.0.0.1" });
  const browser2 = await startBrowser(t, backend.url);
  const page2 = await browser2.newPage();
  page2.on("pageerror", (e) => errors.push(e.message));

  await t.test("the second PC, never paired, shows none of the first PC's activity", async () => {
    await signIn(page2, await pageUrl(second));
    await view(page2, "dashboard").getByText("No Device Paired").waitFor();
    await page2.getByTestId("clipboard-synced").getByText("Never").waitFor();
    assert.equal(await view(page2, "dashboard").locator(`[data-row-id="${sentFile}"], [data-row-id="${clip}"]`).count(), 0);
    await tab(page2, "history");
    await view(page2, "history").getByText("No transfer history yet").waitFor();
    await view(page2, "history").locator('[data-total="Total Transfers"]').getByText("0", { exact: true }).waitFor();
    await browser2.shot(page2, "two-pcs-01-second-history");
  });

  await t.test("the Account menu by keyboard holds the focus and gives it back", async () => {
    const account = page2.getByRole("button", { name: "Account", exact: true });
    await account.focus();
    await page2.keyboard.press("Enter");
    const menu = page2.getByTestId("account-menu");
    await menu.waitFor();
    const inMenu = () => menu.evaluate((m) => m.contains(document.activeElement));
    assert.equal(await inMenu(), true);
    for (let i = 0; i < 4; i++) {
      await page2.keyboard.press("Tab");
      assert.equal(await inMenu(), true, "Tab stays in the open menu");
    }
    await browser2.shot(page2, "two-pcs-04-account-menu-keyboard");
    await page2.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    assert.equal(await account.evaluate((b) => b === document.activeElement), true, "the focus is back on the Account button");
  });

  await t.test("the second PC pairs its own phone and sends; its page shows only that", async () => {
    const two = await pairPhone(backend, second, account, home2, "Second iPhone", 200_000);
    const sent2 = await row({ type: "file_transfer", filename: "second-sent.txt", filesize_bytes: 20, sender_device: two.pcUuid, receiver_device: two.phoneUuid });
    const history2 = view(page2, "history");
    await history2.locator(`[data-row-id="${sent2}"] [data-direction="sent"]`).waitFor({ timeout: 15_000 });
    assert.equal(await history2.locator(`[data-row-id="${sentFile}"], [data-row-id="${clip}"]`).count(), 0);
    await page2.getByTestId("clipboard-synced").getByText("Never").waitFor();
    await browser2.shot(page2, "two-pcs-02-second-sent");

    // A later row of the first PC reaching its page means the second's row reached it before.
    const later = await row({ type: "file_transfer", filename: "first-later.txt", filesize_bytes: 30, sender_device: one.phoneUuid, receiver_device: one.pcUuid });
    await history1.locator(`[data-row-id="${later}"] [data-direction="received"]`).waitFor({ timeout: 15_000 });
    assert.equal(await history1.locator(`[data-row-id="${sent2}"]`).count(), 0, "the second PC's row is not the first's");
    await history1.locator(`[data-row-id="${sentFile}"] [data-direction="sent"]`).waitFor();
    await history1.locator('[data-total="Files Sent"]').getByText("1", { exact: true }).waitFor();
    await browser1.shot(page1, "two-pcs-03-first-history");
  });

  await t.test("the first PC's pairing is unchanged", async () => {
    assert.deepEqual(await pairedDevices(first), before.paired);
    const rows = await backend.rows("devices");
    assert.equal(rows.find((d: any) => d.device_uuid === one.pcUuid)?.paired_to, one.phoneUuid);
    assert.doesNotMatch(first.proc.lines.join("\n"), /🔌 Unpair|device forgotten/);
    await tab(page1, "dashboard");
    await view(page1, "dashboard").getByText("First iPhone").first().waitFor();
    assert.equal(await page1.getByText("Second iPhone").count(), 0);
  });

  assert.deepEqual(errors, []);
});
