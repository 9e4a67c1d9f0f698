// The page while the program itself stops answering, in headless Chromium
// against the real program: stopped (SIGSTOP) it answers nothing and the
// window says so once, and the notice goes when it goes on; a setting changed
// meanwhile is read back and shows what the program holds; killed and started
// again, the old window learns that nothing listens at its address any more.

import assert from "node:assert/strict";
import path from "node:path";
import { test, type TestContext } from "node:test";
import { connect, waitForBridgeInfo } from "harborlume-bridge";
import { signInWithCards, startBrowser } from "./browser.js";
import { eventually, makeHome, startBackend, startDesktop } from "./harness.js";

const EMAIL = "pia@example.test";
const PASSWORD = "pia-password-1";

test("a program that stops answering, goes on, and restarts: one notice, a setting read back, and the old window told", async (t: TestContext) => {
  const backend = await startBackend(t);
  await backend.signUp(EMAIL, PASSWORD);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home, { HL_LAN_IP: "127.0.0.1" });
  const pid = desktop.proc.child.pid!;
  // Never left stopped, whatever fails: its stop (SIGTERM) would wait for the grace period.
  t.after(() => void (desktop.proc.child.exitCode === null && desktop.proc.child.signalCode === null && process.kill(pid, "SIGCONT")));
  const bridgeFile = path.join(desktop.dataDir, "page-bridge.json");
  const info = await waitForBridgeInfo(bridgeFile);
  const browser = await startBrowser(t, backend.url);
  const page = await browser.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await signInWithCards(page, `http://127.0.0.1:${info.port}/?token=${info.token}`, EMAIL, PASSWORD);
  const notice = page.getByTestId("program-not-answering");

  await t.test("stopped: one notice; a setting changed meanwhile is read back once it goes on", async () => {
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const clip = page.locator('[data-setting="auto_sync_clipboard"]').getByRole("switch");
    await clip.waitFor();
    const before = await clip.getAttribute("aria-checked");
    process.kill(pid, "SIGSTOP");
    await clip.click();
    await notice.waitFor({ timeout: 15_000 });
    assert.equal(await notice.getAttribute("data-state"), "silent");
    assert.match((await notice.textContent()) ?? "", /^Harborlume isn't answering…/);
    assert.equal(await notice.count(), 1);
    // The call's own limit runs out: the switch is free again and still reads what the page last knew.
    await page.waitForFunction(() => {
      const s = document.querySelector('[data-setting="auto_sync_clipboard"] [role="switch"]') as HTMLButtonElement | null;
      return s && !s.disabled;
    }, undefined, { timeout: 30_000 });
    assert.equal(await clip.getAttribute("aria-checked"), before);
    await browser.shot(page, "program-01-stopped");
    process.kill(pid, "SIGCONT");
    await notice.waitFor({ state: "detached", timeout: 15_000 });
    // The program carried the change out late; the switch shows what it holds.
    const bridge = await connect({ file: bridgeFile });
    try {
      const held: any = await bridge.invoke("get_settings");
      await page.waitForFunction(
        (want) => document.querySelector('[data-setting="auto_sync_clipboard"] [role="switch"]')?.getAttribute("aria-checked") === String(want),
        held.auto_sync_clipboard,
        { timeout: 15_000 },
      );
      assert.equal(String(held.auto_sync_clipboard), before === "true" ? "false" : "true");
    } finally {
      await bridge.close();
    }
    await page.keyboard.press("Escape");
  });

  await t.test("killed and started again: the old window says nothing listens at its address", async () => {
    process.kill(pid, "SIGKILL");
    await desktop.proc.exited;
    const again = await startDesktop(t, backend, home, { HL_LAN_IP: "127.0.0.1" });
    const next = await eventually(async () => {
      const i = await waitForBridgeInfo(bridgeFile);
      return i.token !== info.token ? i : null;
    }, "the new program's bridge");
    assert.notEqual(next.port, 0);
    await page.waitForFunction(() => document.querySelector('[data-testid="program-not-answering"]')?.getAttribute("data-state") === "gone", undefined, { timeout: 30_000 });
    assert.match((await notice.textContent()) ?? "", /^Harborlume isn't answering… It quit or restarted/);
    assert.equal(await notice.count(), 1);
    await browser.shot(page, "program-02-restarted");
    await again.stop();
  });

  assert.deepEqual(errors, []);
});
