// Sign Out on a shared PC, against the real program and the backend stand-in:
// whatever the backend does (answering, refusing, or never answering), a
// reload, a closed window or a quit at once after the click is signed out at
// the next start and leaves no session in the program's secure store; so is
// a Sign Out while the program restarts, and until the program answers the
// window says so instead of showing the sign-in card. The first sign-in, with
// nothing paired, unpairs and forgets nothing.

import assert from "node:assert/strict";
import { test } from "node:test";
import path from "node:path";
import type { Page, Route } from "playwright-core";
import { connect, waitForBridgeInfo } from "harborlume-bridge";
import { BUILT_BACKEND, startBrowser } from "./browser.js";
import { eventually, INSPECT_KEY, makeHome, PUBLISHABLE_KEY, startBackend, startDesktop, type Desktop } from "./harness.js";

const EMAIL = "shared@example.test";
const PASSWORD = "shared-secret-1";
// The page keeps its session under the backend address it was built with.
const SESSION_KEY = `sb-${new URL(BUILT_BACKEND).hostname.split(".")[0]}-auth-token`;

/** The page's address, from the bridge file of an instance other than the one that showed `stale` (a killed instance leaves its file behind). */
async function pageUrl(desktop: Desktop, stale?: string): Promise<string> {
  const file = path.join(desktop.dataDir, "page-bridge.json");
  let info = await waitForBridgeInfo(file);
  while (info.token === stale) {
    await new Promise((r) => setTimeout(r, 50));
    info = await waitForBridgeInfo(file);
  }
  return `http://127.0.0.1:${info.port}/?token=${info.token}`;
}

async function signIn(page: Page): Promise<void> {
  await page.getByLabel("Email").fill(EMAIL);
  await page.getByLabel("Password", { exact: true }).fill(PASSWORD);
  await page.getByRole("button", { name: "Sign In", exact: true }).click();
  await page.getByTestId("signed-in-shell").waitFor();
}

/** Sign Out as a person does it, up to the confirming click; resolves at once after it. */
async function clickSignOut(page: Page): Promise<void> {
  await page.getByRole("button", { name: "Account", exact: true }).click();
  await page.getByRole("menuitem", { name: "Sign Out" }).click();
  await page.getByRole("dialog", { name: "Sign Out" }).getByRole("button", { name: "Sign Out", exact: true }).click();
}

/**
 * The program answers the page's read of the sign-out mark late (a loaded
 * machine, a busy program), after the backend client has read the stored
 * session: whatever the client tells meanwhile must not sign anybody in.
 */
async function answerMarkLate(page: Page): Promise<void> {
  await page.routeWebSocket(/\/bridge\?token=/, (ws) => {
    const server = ws.connectToServer();
    const markReads = new Set<unknown>();
    ws.onMessage((m) => {
      try {
        const call = JSON.parse(String(m)) as { id?: unknown; cmd?: unknown; args?: { key?: unknown } };
        if (call.cmd === "secure_get" && call.args?.key === "hl.signOutPending") markReads.add(call.id);
      } catch {
        /* not a call */
      }
      server.send(m);
    });
    server.onMessage((m) => {
      let id: unknown;
      try {
        id = (JSON.parse(String(m)) as { id?: unknown }).id;
      } catch {
        id = undefined;
      }
      if (id !== undefined && markReads.delete(id)) setTimeout(() => ws.send(m), 1_500);
      else ws.send(m);
    });
    ws.onClose(() => server.close());
    server.onClose(() => ws.close());
  });
}

/** Whether a program's lines say it was signed in or handed the page's key (it must not be, after a Sign Out cut short). */
const signedInLines = (desktop: Desktop) => desktop.proc.lines.filter((l) => /🔓 Signed in|public key PUBLISHED/.test(l));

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

type BackendState = "answering" | "refused" | "not answering";
type Then = "reload" | "close the window" | "quit";

const cases: Array<[BackendState, Then]> = [
  ["answering", "reload"],
  ["answering", "close the window"],
  ["answering", "quit"],
  ["refused", "reload"],
  ["refused", "close the window"],
  ["refused", "quit"],
  ["not answering", "reload"],
  ["not answering", "close the window"],
  ["not answering", "quit"],
];

test("Sign Out sticks: whatever comes at once after it, the next start is signed out and nothing is stored", async (t) => {
  const backend = await startBackend(t);
  await backend.signUp(EMAIL, PASSWORD);
  const home = await makeHome(t);
  let desktop = await startDesktop(t, backend, home);
  // The instance that made the first sign-in's pairing look, whose lines the last check reads.
  const firstDesktop = desktop;
  const browser = await startBrowser(t, backend.url);
  let page = await browser.newPage();
  const errors: string[] = [];
  const watch = (p: Page) => p.on("pageerror", (e) => errors.push(e.message));
  watch(page);
  const held: Route[] = [];
  t.after(() => Promise.all(held.map((r) => r.abort().catch(() => undefined))));
  // Every request to the backend, as the backend's state has it.
  const backendRequests = (url: URL) => url.pathname.startsWith("/auth/v1/") || url.pathname.startsWith("/rest/v1/");
  const setBackend = async (state: BackendState) => {
    await browser.context.unroute(backendRequests);
    // A backend that answers again drops the connections it held.
    if (state === "answering") await Promise.all(held.splice(0).map((r) => r.abort().catch(() => undefined)));
    if (state === "refused") await browser.context.route(backendRequests, (r) => r.abort("connectionrefused"));
    if (state === "not answering") await browser.context.route(backendRequests, (r) => void held.push(r));
  };

  /** The ids of the account's live sessions at the backend. */
  const liveSessions = async () => {
    const r = await fetch(`${backend.url}/__inspect/sessions`, { headers: { "x-hl-inspect-key": INSPECT_KEY } });
    assert.equal(r.status, 200);
    return ((await r.json()) as Array<{ id: string }>).map((s) => s.id).sort();
  };

  /** An outage at the backend itself: requests under `paths` are taken and never answered; an empty list drops those held, unprocessed. */
  const holdAtBackend = async (paths: string[]) => {
    const r = await fetch(`${backend.url}/__inspect/hold`, { method: "POST", headers: { "x-hl-inspect-key": INSPECT_KEY }, body: JSON.stringify({ paths }) });
    assert.equal(r.status, 200, await r.text());
  };
  const heldAtBackend = async () => {
    const r = await fetch(`${backend.url}/__inspect/held`, { headers: { "x-hl-inspect-key": INSPECT_KEY } });
    assert.equal(r.status, 200);
    return (await r.json()) as Array<{ method: string; path: string }>;
  };

  /** Whether the backend still accepts an access token. */
  const sessionLives = async (token: string) => {
    const r = await fetch(`${backend.url}/auth/v1/user`, { headers: { apikey: PUBLISHABLE_KEY, authorization: `Bearer ${token}` } });
    await r.text();
    return r.status === 200;
  };

  await t.test("the first sign-in, with nothing paired, looks at the pairing", async () => {
    await page.goto(await pageUrl(desktop));
    const firstLook = page.waitForResponse((r) => r.url().includes("/rest/v1/devices") && r.url().includes("paired_to"), { timeout: 30_000 });
    await signIn(page);
    await firstLook;
  });

  for (const [state, then] of cases) {
    await t.test(`backend ${state}, then at once: ${then}`, async () => {
      if ((await page.getByTestId("signed-in-shell").count()) === 0) await signIn(page);
      const stored = (await storedSession(desktop))[0];
      assert.equal(typeof stored, "string", "signed in, the session is stored");
      const token = JSON.parse(stored as string).access_token as string;
      await setBackend(state);
      await clickSignOut(page);
      if (then === "reload") {
        await page.reload();
      } else if (then === "close the window") {
        await page.close();
        page = await browser.newPage();
        watch(page);
        await page.goto(await pageUrl(desktop));
      } else {
        assert.equal(await desktop.stop(), 0);
        desktop = await startDesktop(t, backend, home);
        await page.goto(await pageUrl(desktop));
      }
      await page.getByText("Welcome Back").waitFor();
      if (then === "quit") assert.deepEqual(signedInLines(desktop), [], "the next start signed nobody in");
      await setBackend("answering");
      assert.equal(await page.getByTestId("signed-in-shell").count(), 0);
      assert.deepEqual(await storedSession(desktop), [null, null, null]);
      // A logout the backend refused or never answered is owed, and sent again once it answers.
      await eventually(async () => !(await sessionLives(token)), "the Sign Out's logout at the backend");
    });
  }

  await t.test("while the program restarts: the window says it is not signed out yet, and the next start is", async () => {
    await signIn(page);
    const stopped = (await waitForBridgeInfo(path.join(desktop.dataDir, "page-bridge.json"))).token;
    assert.equal(await desktop.stop(), 0);
    await clickSignOut(page);
    await page.getByTestId("sign-out-problem").waitFor();
    assert.equal(await page.getByText("Welcome Back").count(), 0);
    assert.equal(await page.getByTestId("signed-in-shell").count(), 1);
    // The data folder's config.json is there from the first start: what the
    // restart leaves behind is its own bridge file.
    desktop = await startDesktop(t, backend, home);
    const url = await pageUrl(desktop, stopped);
    await answerMarkLate(page);
    await page.goto(url);
    await page.getByText("Welcome Back").waitFor();
    assert.deepEqual(signedInLines(desktop), [], "the next start signed nobody in");
    assert.deepEqual(await storedSession(desktop), [null, null, null]);
    await page.unrouteAll();
  });

  await t.test("the old window left open after a restart mid-sign-out: a sign-in at the new start stays signed in across reloads", async () => {
    await signIn(page);
    const old = page;
    const stopped = (await waitForBridgeInfo(path.join(desktop.dataDir, "page-bridge.json"))).token;
    assert.equal(await desktop.stop(), 0);
    await clickSignOut(old);
    await old.getByTestId("sign-out-problem").waitFor();
    desktop = await startDesktop(t, backend, home);
    // A new window of the new start, in the same browser (cookies on 127.0.0.1 are shared by every port).
    page = await browser.newPage();
    watch(page);
    await page.goto(await pageUrl(desktop, stopped));
    await page.getByText("Welcome Back").waitFor();
    assert.deepEqual(await storedSession(desktop), [null, null, null], "the cut-short sign-out was finished");
    await signIn(page);
    const before = await liveSessions();
    // The old window retries its sign-out every few seconds until it sees its program gone.
    for (let i = 0; i < 3; i++) {
      await new Promise((r) => setTimeout(r, 5_000));
      await page.reload();
      await page.getByTestId("signed-in-shell").waitFor();
      assert.equal(await page.getByText("Welcome Back").count(), 0);
    }
    const stored = (await storedSession(desktop))[0];
    assert.equal(typeof stored, "string");
    const token = JSON.parse(stored as string).access_token as string;
    const id = JSON.parse(Buffer.from(token.split(".")[1], "base64url").toString()).session_id as string;
    const after = await liveSessions();
    assert.ok(before.includes(id) && after.includes(id), "the new start's session lives on");
    assert.deepEqual(after.filter((s) => !before.includes(s)), [], "no session was made by the reloads");
    await old.getByTestId("program-not-answering").and(old.locator("[data-state=gone]")).waitFor();
    await old.close();
    await clickSignOut(page);
    await page.getByText("Welcome Back").waitFor();
  });

  await t.test("a Sign Out cut short by a kill once only the logout was left: the next start sends the logout, in a browser that never saw the click", async () => {
    await signIn(page);
    const stored = (await storedSession(desktop))[0];
    assert.equal(typeof stored, "string");
    const token = JSON.parse(stored as string).access_token as string;
    assert.equal(await sessionLives(token), true);
    // The backend itself takes the logout and never answers it: a route in
    // the browser would not do, as a request its route holds goes on to the
    // backend when its page is closed.
    await holdAtBackend(["/auth/v1/logout"]);
    await clickSignOut(page);
    await eventually(async () => (await heldAtBackend()).some((r) => r.path === "/auth/v1/logout"), "the Sign Out's logout, held at the backend");
    const crashed = (await waitForBridgeInfo(path.join(desktop.dataDir, "page-bridge.json"))).token;
    // A crash: the program goes at once, the window with it. Here the window
    // is the whole browser: a closed page's requests live on in it, and
    // Chromium sends a POST again on a new connection when the backend drops
    // the one it held.
    desktop.proc.child.kill("SIGKILL");
    await desktop.proc.exited;
    await browser.context.close();
    // The backend answers again, and drops the logout it held unprocessed.
    await holdAtBackend([]);
    assert.equal(await sessionLives(token), true, "the logout never reached the backend");
    desktop = await startDesktop(t, backend, home);
    const other = await startBrowser(t, backend.url);
    const next = await other.newPage();
    watch(next);
    await next.goto(await pageUrl(desktop, crashed));
    await next.getByText("Welcome Back").waitFor();
    await eventually(async () => !(await sessionLives(token)), "the cut-short sign-out's logout at the next start");
    assert.deepEqual(await storedSession(desktop), [null, null, null]);
    assert.equal(await next.getByTestId("signed-in-shell").count(), 0);
  });

  await t.test("nothing about the first sign-in's pairing look was undone or forgotten", async () => {
    assert.doesNotMatch(firstDesktop.proc.lines.join("\n"), /🔌 Unpair|device forgotten/);
  });

  assert.deepEqual(errors, []);
});
