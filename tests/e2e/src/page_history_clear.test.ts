// Clear History on one PC of an account, in headless Chromium against two
// real programs: the rows that PC's list shows go, the other PC's stay, in
// the backend and on the other PC's page.

import assert from "node:assert/strict";
import path from "node:path";
import { test, type TestContext } from "node:test";
import type { Page } from "playwright-core";
import { connect, waitForBridgeInfo } from "harborlume-bridge";
import { signInWithCards, startBrowser } from "./browser.js";
import { eventually, makeHome, PUBLISHABLE_KEY, startBackend, startDesktop, type Desktop } from "./harness.js";

const EMAIL = "cleo@example.test";
const PASSWORD = "cleo-password-1";

async function opened(desktop: Desktop): Promise<{ url: string; pcId: string }> {
  const file = path.join(desktop.dataDir, "page-bridge.json");
  const info = await waitForBridgeInfo(file);
  const bridge = await connect({ file });
  try {
    const status: any = await bridge.invoke("get_server_status");
    return { url: `http://127.0.0.1:${info.port}/?token=${info.token}`, pcId: status.pc_uuid };
  } finally {
    await bridge.close();
  }
}

const total = (page: Page, n: number) => page.locator('[data-view="history"] [data-total="Total Transfers"]').getByText(String(n), { exact: true }).waitFor({ timeout: 20_000 });

test("Clear History on one PC clears that PC's rows and leaves the other PC's", async (t: TestContext) => {
  const backend = await startBackend(t);
  const account = await backend.signUp(EMAIL, PASSWORD);
  const [first, second] = [await startDesktop(t, backend, await makeHome(t)), await startDesktop(t, backend, await makeHome(t))];
  const one = await opened(first);
  const two = await opened(second);
  assert.notEqual(one.pcId, two.pcId);
  const row = async (pc: string, filename: string) => {
    const r = await fetch(`${backend.url}/rest/v1/transfer_history`, {
      method: "POST",
      headers: { apikey: PUBLISHABLE_KEY, authorization: `Bearer ${account.access_token}`, "content-type": "application/json" },
      body: JSON.stringify({ type: "file_transfer", filename, filesize_bytes: 5, status: "successful", timestamp: new Date().toISOString(), sender_device: pc, receiver_device: "phone-of-" + pc }),
    });
    assert.equal(r.status, 201, await r.text());
  };
  await row(one.pcId, "first-a.txt");
  await row(one.pcId, "first-b.txt");
  await row(one.pcId, "first-c.txt");
  await row(two.pcId, "second-a.txt");
  await row(two.pcId, "second-b.txt");

  const pages: Page[] = [];
  for (const url of [one.url, two.url]) {
    const browser = await startBrowser(t, backend.url);
    const page = await browser.newPage();
    await signInWithCards(page, url, EMAIL, PASSWORD);
    await page.locator('[data-tab="history"]').click();
    pages.push(page);
  }
  const [page1, page2] = pages;
  await total(page1, 3);
  await total(page2, 2);

  await page1.locator('[data-view="history"]').getByRole("button", { name: "Clear History" }).click();
  const dialog = page1.getByRole("dialog", { name: "Clear History" });
  await dialog.getByText("Another PC of your account keeps its own.").waitFor();
  await dialog.getByRole("button", { name: "Clear", exact: true }).click();
  await page1.locator('[data-view="history"]').getByText("No transfer history yet").waitFor();

  const left = await eventually(async () => {
    const rows = await backend.rows("transfer_history");
    return rows.every((r: any) => r.sender_device !== one.pcId) ? rows : null;
  }, "the first PC's rows deleted");
  assert.deepEqual(left.map((r: any) => r.filename).sort(), ["second-a.txt", "second-b.txt"]);
  await page2.reload();
  await page2.getByTestId("signed-in-shell").waitFor();
  await page2.locator('[data-tab="history"]').click();
  await total(page2, 2);
});
