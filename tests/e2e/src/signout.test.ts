// Sign Out on a shared PC, against the real program and the backend stand-in:
// whatever the logout request does (refused, or never answered), a reload
// as soon as the sign-in card shows stays signed out, and quitting at that
// moment leaves no session in the program's secure store. The first sign-in,
// with nothing paired, unpairs and forgets nothing.

import assert from "node:assert/strict";
import { test } from "node:test";
import path from "node:path";
import type { Page, Route } from "playwright-core";
import { connect, waitForBridgeInfo } from "harborlume-bridge";
import { BUILT_BACKEND, startBrowser } from "./browser.js";
import { makeHome, startBackend, startDesktop, type Desktop } from "./harness.js";

const EMAIL = "shared@example.test";
const PASSWORD = "shared-secret-1";
// The page keeps its session under the backend address it was built with.
const SESSION_KEY = `sb-${new URL(BUILT_BACKEND).hostname.split(".")[0]}-auth-token`;

async function pageUrl(desktop: Desktop): Promise<string> {
  const info = await waitForBridgeInfo(path.join(desktop.dataDir, "page-bridge.json"));
  return `http://127.0.0.1:${info.port}/?token=${info.token}`;
}

async function signIn(page: Page): Promise<void> {
  await page.getByLabel("Email").fill(EMAIL);
  await page.getByLabel("Password", { exact: true }).fill(PASSWORD);
  await page.getByRole("button", { name: "Sign In", exact: true }).click();
  await page.getByTestId("signed-in-shell").waitFor();
}

/** Sign Out as a person does it; resolves once the sign-in card shows. */
async function signOut(page: Page): Promise<void> {
  await page.getByRole("button", { name: "Account", exact: true }).click();
  await page.getByRole("menuitem", { name: "Sign Out" }).click();
  await page.getByRole("dialog", { name: "Sign Out" }).getByRole("button", { name: "Sign Out", exact: true }).click();
  await page.getByText("Welcome Back").waitFor();
}

/** What the program's secure store holds of the page's session. */
async function storedSession(desktop: Desktop): Promise<unknown[]> {
  const file = path.join(desktop.dataDir, "page-bridge.json");
  await waitForBridgeInfo(file);
  const bridge = await connect({ file });
  try {
    return await Promise.all([SESSION_KEY, `${SESSION_KEY}-user`, `${SESSION_KEY}-code-verifier`].map((key) => bridge.invoke("secure_get", { key })));
  } finally {
    await bridge.close();
  }
}

test("Sign Out sticks: a reload or a quit right after it finds no session", async (t) => {
  const backend = await startBackend(t);
  await backend.signUp(EMAIL, PASSWORD);
  const home = await makeHome(t);
  let desktop = await startDesktop(t, backend, home);
  const browser = await startBrowser(t, backend.url);
  const page = await browser.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  const held: Route[] = [];
  t.after(() => Promise.all(held.map((r) => r.abort().catch(() => undefined))));

  await t.test("the first sign-in, with nothing paired, looks at the pairing", async () => {
    await page.goto(await pageUrl(desktop));
    const firstLook = page.waitForResponse((r) => r.url().includes("/rest/v1/devices") && r.url().includes("paired_to"), { timeout: 30_000 });
    await signIn(page);
    await firstLook;
  });

  await t.test("the logout request refused: a reload right after Sign Out shows the sign-in card", async () => {
    await page.route("**/auth/v1/logout**", (route) => route.fulfill({ status: 500, contentType: "application/json", body: '{"code":500,"msg":"refused"}' }));
    try {
      await signOut(page);
      await page.reload();
      await page.getByText("Welcome Back").waitFor();
      assert.equal(await page.getByTestId("signed-in-shell").count(), 0);
      assert.deepEqual(await storedSession(desktop), [null, null, null]);
    } finally {
      await page.unroute("**/auth/v1/logout**");
    }
  });

  await t.test("the logout request never answered: a quit right after Sign Out leaves no session", async () => {
    await signIn(page);
    assert.notEqual((await storedSession(desktop))[0], null, "signed in, the session is stored");
    await page.route("**/auth/v1/logout**", (route) => void held.push(route));
    await signOut(page);
    // Nothing about the first sign-in's pairing look was undone or forgotten.
    const log = desktop.proc.lines.join("\n");
    assert.doesNotMatch(log, /🔌 Unpair|device forgotten/);
    assert.equal(await desktop.stop(), 0);
    await page.unroute("**/auth/v1/logout**");

    desktop = await startDesktop(t, backend, home);
    assert.deepEqual(await storedSession(desktop), [null, null, null]);
    await page.goto(await pageUrl(desktop));
    await page.getByText("Welcome Back").waitFor();
    assert.equal(await page.getByTestId("signed-in-shell").count(), 0);
  });

  assert.deepEqual(errors, []);
});
