// The page as a person uses it: served by the real desktop program from its
// embedded assets, in headless Chromium, against the backend stand-in with
// mailed links. Sign-up and its confirmation link, sign-in, the lock-out, a
// magic link, a password reset, a theme that reaches the account, sign-out.

import assert from "node:assert/strict";
import { test, type TestContext } from "node:test";
import path from "node:path";
import type { Page } from "playwright-core";
import { connect, waitForBridgeInfo } from "harborlume-bridge";
import { fontsDrawn, startBrowser, type Browser } from "./browser.js";
import { eventually, INSPECT_KEY, makeHome, PUBLISHABLE_KEY, startBackend, startDesktop, type Backend, type Desktop } from "./harness.js";

interface World {
  backend: Backend;
  browser: Browser;
  pageUrl: string;
  bridgePort: number;
  bridgeToken: string;
}

async function world(t: TestContext, backendEnv: Record<string, string> = { HL_DEV_CONFIRM_EMAIL: "1" }): Promise<World & { bridgeFile: string; desktop: Desktop }> {
  const backend = await startBackend(t, ":memory:", backendEnv);
  const home = await makeHome(t);
  // The pairing address is loopback, so the pairing code is made on any machine, a loopback-only one too.
  const desktop = await startDesktop(t, backend, home, { HL_LAN_IP: "127.0.0.1" });
  const bridgeFile = path.join(desktop.dataDir, "page-bridge.json");
  const info = await waitForBridgeInfo(bridgeFile);
  const browser = await startBrowser(t, backend.url);
  return { backend, browser, pageUrl: `http://127.0.0.1:${info.port}/?token=${info.token}`, bridgePort: info.port, bridgeToken: info.token, bridgeFile, desktop };
}

/** The names of the commands the page sends the program, in order. */
function commandsSent(page: Page): { cmd: string; args: any }[] {
  const sent: { cmd: string; args: any }[] = [];
  page.on("websocket", (ws) => ws.on("framesent", (f) => {
    try {
      const msg = JSON.parse(String(f.payload));
      if (typeof msg?.cmd === "string") sent.push({ cmd: msg.cmd, args: msg.args });
    } catch { /* not a command */ }
  }));
  return sent;
}

async function inspect(w: World, what: string): Promise<any> {
  const r = await fetch(`${w.backend.url}/__inspect/${what}`, { headers: { "x-hl-inspect-key": INSPECT_KEY } });
  assert.equal(r.status, 200, `${what}: ${await r.clone().text()}`);
  return r.json();
}

/** The newest mail's link, opened as a browser would: where it sends the browser on to. */
async function followMail(w: World, to: string, kind: string): Promise<string> {
  const mail = await eventually(async () => {
    const m = await inspect(w, `mail?to=${encodeURIComponent(to)}`).catch(() => null);
    return m && m.kind === kind ? m : null;
  }, `a ${kind} mail to ${to}`);
  const r = await fetch(mail.link, { redirect: "manual" });
  assert.equal(r.status, 303);
  return r.headers.get("location")!;
}

/** Hands the program a link of its URL scheme, as the system would. */
async function openLink(w: World, url: string): Promise<void> {
  const r = await fetch(`http://127.0.0.1:${w.bridgePort}/deep-link`, {
    method: "POST",
    headers: { "x-hl-bridge-token": w.bridgeToken, "content-type": "application/json" },
    body: JSON.stringify({ urls: [url] }),
  });
  assert.equal(r.status, 204, await r.text());
}

async function signIn(page: Page, email: string, password: string): Promise<void> {
  await page.getByLabel("Email").fill(email);
  await page.getByLabel("Password", { exact: true }).fill(password);
  await page.getByRole("button", { name: "Sign In", exact: true }).click();
}

async function signedIn(page: Page, email: string, name?: string): Promise<void> {
  await page.getByTestId("signed-in-shell").waitFor();
  await page.getByRole("button", { name: "Account", exact: true }).click();
  await page.getByTestId("account-menu").getByText(email).waitFor();
  if (name) await page.getByTestId("account-menu").getByText(name, { exact: true }).waitFor();
  // The menu is a modal dialog: the window behind it takes no press, and Escape closes it.
  await page.keyboard.press("Escape");
  await page.getByTestId("account-menu").waitFor({ state: "detached" });
}

async function signOut(page: Page): Promise<void> {
  await page.getByRole("button", { name: "Account", exact: true }).click();
  await page.getByRole("menuitem", { name: "Sign Out" }).click();
  await page.getByRole("dialog", { name: "Sign Out" }).getByRole("button", { name: "Sign Out", exact: true }).click();
  await page.getByText("Welcome Back").waitFor();
  // The card shows before the client has finished signing out; a sign-in in
  // that moment is undone by it, so a person's pause is left here.
  await page.waitForTimeout(1_000);
}

async function signUpAndConfirm(w: World, page: Page, email: string, password: string, shots = false): Promise<void> {
  await page.getByRole("button", { name: "Sign up" }).click();
  await page.getByText("Create Account", { exact: true }).first().waitFor();
  // A rule the form broke goes once the field is mended.
  await page.getByLabel("Username").fill("ab");
  await page.getByRole("button", { name: "Create Account" }).click();
  const short = page.getByText("Username must be at least 3 characters");
  await short.waitFor();
  await page.getByLabel("Username").fill("Ann Lee!");
  await short.waitFor({ state: "detached" });
  assert.equal(await page.getByLabel("Username").inputValue(), "AnnLee");
  await page.getByLabel(/First Name/).fill("Ann");
  await page.getByLabel("Email").fill(email);
  await page.getByLabel("Password", { exact: true }).fill(password);
  await page.getByLabel("Confirm Password").fill(password);
  if (shots) await w.browser.shot(page, "02-register");
  await page.getByRole("button", { name: "Create Account" }).click();
  await page.getByText("Check Your Email").waitFor();
  if (shots) await w.browser.shot(page, "03-check-email");
  const next = await followMail(w, email, "signup");
  assert.match(next, /\/email-confirmed\?code=/);
  // The product site's confirmation page sends the browser on to the program.
  await openLink(w, "harborlume://email-confirmed");
  await page.getByText("Email confirmed!").waitFor();
  if (shots) await w.browser.shot(page, "04-email-confirmed");
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByRole("button", { name: "Back to Sign In" }).click();
  await page.getByText("Welcome Back").waitFor();
}

test("the page: sign-up, confirmation, sign-in, theme, sign-out, lock-out, magic link and password reset", async (t) => {
  const w = await world(t);
  const page = await w.browser.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  const sent = commandsSent(page);

  await t.test("the page and its policy come from the program", async () => {
    const res = await page.goto(w.pageUrl);
    assert.equal(res?.status(), 200);
    const csp = res?.headers()["content-security-policy"] ?? "";
    assert.match(csp, /^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; style-src /);
    // The typefaces come with the page: no font host is allowed.
    assert.match(csp, /frame-src 'none'; font-src 'self' data:;$/);
    assert.match(csp, /; style-src 'self' 'unsafe-inline'; img-src /);
    await page.getByText("Welcome Back").waitFor();
    const unknown = await fetch(`http://127.0.0.1:${w.bridgePort}/settings?token=${w.bridgeToken}`);
    assert.equal(unknown.headers.get("content-security-policy"), csp);
    assert.match(await unknown.text(), /<div id="root"><\/div>/);
    await w.browser.shot(page, "01-sign-in");
    // Drawn with the fonts install-deps installs and the page's own: Inter
    // for the text, the title bar in the typeface the page brings (its
    // packaged files name the family with a style word, "Montserrat Thin").
    await page.evaluate(() => document.fonts.ready);
    for (const text of ["Welcome Back", "Sign in to your Harborlume account"]) {
      assert.deepEqual(await fontsDrawn(page, text), ["Inter"], text);
    }
    const title = await fontsDrawn(page, "Harborlume Desktop");
    assert.ok(title.length === 1 && title[0].startsWith("Montserrat"), title.join(", "));
  });

  const email = "ann@example.test";
  await t.test("sign up and confirm through the link", async () => {
    await signUpAndConfirm(w, page, email, "first-secret-1", true);
    const users = await inspect(w, "users");
    assert.equal(users.length, 1);
    assert.equal(users[0].confirmed, true);
    assert.deepEqual(users[0].user_metadata, { username: "annlee", first_name: "Ann", full_name: "Ann", display_name: "Ann" });
    // As the hosted project does at sign-up: the profile carries the username and the typed name, and the settings row exists.
    assert.deepEqual((await w.backend.rows("profiles")).map((r: any) => [r.username, r.full_name]), [["annlee", "Ann"]]);
    assert.deepEqual((await w.backend.rows("user_settings")).map((r: any) => r.user_id), [users[0].id]);
  });

  await t.test("sign in; the session stays out of local storage", async () => {
    const before = sent.length;
    const linesBefore = w.desktop.proc.lines.length;
    await signIn(page, email, "first-secret-1");
    await signedIn(page, email, "annlee");
    const keys = await page.evaluate(() => Object.keys(localStorage));
    assert.equal(keys.filter((k) => k.includes("auth-token")).length, 0, keys.join(", "));
    // The program got the account's token and published this PC.
    await eventually(async () => (await w.backend.rows("devices")).find((d: any) => d.device_type === "desktop"), "the desktop row");
    await w.browser.shot(page, "05-signed-in");
    // One sign-in tells the program once: one "Signed in", one publish.
    const told = sent.slice(before).filter((c) => c.cmd === "publish_device_key" || (c.cmd === "set_signed_out" && c.args?.signedOut === false));
    assert.deepEqual(told.map((c) => c.cmd), ["set_signed_out", "publish_device_key"]);
    assert.equal(w.desktop.proc.lines.slice(linesBefore).filter((l) => l.includes("🔓 Signed in")).length, 1);
  });

  await t.test("a theme switch reaches the account metadata", async () => {
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.locator('[data-theme-tile="light"]').click();
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "light");
    await eventually(async () => (await inspect(w, "users"))[0].user_metadata.hld_theme === "light", "hld_theme = light");
    assert.equal(await page.evaluate(() => localStorage.getItem("hl.theme")), "light");
    await w.browser.shot(page, "06-theme-light");
    await page.locator('[data-theme-tile="seafloor"]').click();
    await eventually(async () => (await inspect(w, "users"))[0].user_metadata.hld_theme === "seafloor", "hld_theme = seafloor");
    await w.browser.shot(page, "07-theme-seafloor");
    await page.getByRole("button", { name: "Done", exact: true }).click();
  });

  await t.test("sign out removes the program's keys, not the theme", async () => {
    await page.evaluate(() => {
      localStorage.setItem("harborlume_wallpaper", "cobalt-halo");
      localStorage.setItem("supabase.leftover", "x");
      localStorage.setItem("sb-old-auth-token", "x");
      localStorage.setItem("unrelated", "kept");
    });
    await signOut(page);
    // The card shows at once; the keys go once the program has been told.
    const doomed = (keys: string[]) => keys.filter((k) => /supabase|sb-|harborlume/.test(k) && k !== "harborlume-auth");
    const keys = await eventually(async () => {
      const now = (await page.evaluate(() => Object.keys(localStorage))).sort();
      return doomed(now).length === 0 ? now : null;
    }, "the program's keys removed", 5_000).catch(async () => (await page.evaluate(() => Object.keys(localStorage))).sort());
    assert.deepEqual(doomed(keys), []);
    assert.ok(keys.includes("hl.theme") && keys.includes("unrelated"), keys.join(", "));
    // The theme stays with the PC after signing out.
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "seafloor");
    await w.browser.shot(page, "08-signed-out");
  });

  await t.test("sign-out sticks when the logout request cannot reach the backend", async () => {
    await signIn(page, email, "first-secret-1");
    await signedIn(page, email);
    const logouts: string[] = [];
    await page.route("**/auth/v1/logout**", (route) => {
      logouts.push(route.request().url());
      return route.abort("internetdisconnected");
    });
    try {
      // The store says so once the failed request is answered and the stored session is gone.
      const finished = page.waitForEvent("console", { predicate: (m) => m.text().startsWith("Supabase sign out error:") });
      await signOut(page);
      await finished;
      assert.ok(logouts.length > 0, "the logout request");
      await page.reload();
      await page.getByText("Welcome Back").waitFor();
      // Given time, the page would have found a kept session by now.
      await page.waitForTimeout(1_500);
      assert.equal(await page.getByTestId("signed-in-shell").count(), 0);
    } finally {
      await page.unroute("**/auth/v1/logout**");
    }
  });

  await t.test("five wrong passwords lock the card for 30 seconds", async () => {
    // A page of its own whose clock the test moves on.
    const page = await w.browser.newPage();
    page.on("pageerror", (e) => errors.push(e.message));
    await page.clock.install();
    await page.goto(w.pageUrl);
    await page.clock.resume();
    await page.getByText("Welcome Back").waitFor();
    for (let i = 1; i <= 4; i++) {
      await signIn(page, email, `wrong-${i}`);
      await page.getByText("Incorrect email or password.").waitFor();
    }
    await signIn(page, email, "wrong-5");
    await page.getByText("Too many failed attempts. Please wait 30 seconds before trying again.").waitFor();
    const button = page.getByRole("button", { name: /^Wait \d+s$/ });
    await button.waitFor();
    assert.equal(await button.isDisabled(), true);
    await w.browser.shot(page, "09-locked-out");
    await page.clock.fastForward(31_000);
    await page.getByRole("button", { name: "Sign In", exact: true }).waitFor();
    await signIn(page, email, "wrong-6");
    await page.getByText("Incorrect email or password.").waitFor();
    await page.close();
  });

  await t.test("a magic link signs in", async () => {
    // Back to the first page, which is in front again (a page behind others draws no frames).
    await page.bringToFront();
    await page.reload();
    await page.getByLabel("Email").fill(email);
    await page.getByRole("button", { name: "Email me a magic link" }).click();
    await page.getByText("If this email has a Harborlume account, a sign-in link is on its way.").waitFor();
    await page.getByRole("button", { name: /^Check your email - resend in \d+s$/ }).waitFor();
    await w.browser.shot(page, "10-magic-link-sent");
    const link = await followMail(w, email, "magiclink");
    assert.match(link, /^harborlume:\/\/magic-link\?code=/);
    await openLink(w, link);
    await signedIn(page, email);
    await signOut(page);
  });

  await t.test("a password reset through its link", async () => {
    await page.getByRole("button", { name: "Forgot password?" }).click();
    await page.getByText("Reset password", { exact: true }).waitFor();
    await page.getByLabel("Email").fill(email);
    await page.getByRole("button", { name: "Send reset link" }).click();
    await page.getByText("If this email has a Harborlume account, a reset link is on its way.", { exact: false }).waitFor();
    await w.browser.shot(page, "11-reset-sent");
    const link = await followMail(w, email, "recovery");
    assert.match(link, /^harborlume:\/\/reset-password\?code=/);
    await openLink(w, link);
    await page.getByText("Set a new password").waitFor();
    await page.getByLabel("New password").fill("second-secret-2");
    await page.getByLabel("Confirm password").fill("second-secret-2");
    await w.browser.shot(page, "12-new-password");
    await page.getByRole("button", { name: "Update password" }).click();
    await signedIn(page, email);
    await signOut(page);
    await signIn(page, email, "second-secret-2");
    await signedIn(page, email);
  });

  assert.deepEqual(errors, []);
  // Nothing ever wanted to leave the machine.
  assert.deepEqual(w.browser.aborted, []);
});

test("signed in on a PC another account holds: the window says so and the claim backs off", async (t) => {
  const w = await world(t, {});
  const bridge = await connect({ file: w.bridgeFile });
  const status: any = await bridge.invoke("get_server_status");
  await bridge.close();
  // Another account claimed this PC's id first, with a secret this PC does not hold.
  const holder = await w.backend.signUp("holder@example.test", "holder-password-1");
  const claim = await fetch(`${w.backend.url}/rest/v1/rpc/claim_desktop_presence`, {
    method: "POST",
    headers: { apikey: PUBLISHABLE_KEY, authorization: `Bearer ${holder.access_token}`, "content-type": "application/json" },
    body: JSON.stringify({ p_device_uuid: status.pc_uuid, p_device_name: "Elsewhere", p_lan_endpoint: "127.0.0.1:1", p_public_key: null, p_claim_secret: "ab".repeat(32) }),
  });
  assert.equal(claim.status, 200, await claim.text());
  await w.backend.signUp("cleo@example.test", "cleo-password-1");

  const page = await w.browser.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  const claims: number[] = [];
  page.on("request", (r) => {
    if (r.url().includes("/rest/v1/rpc/claim_desktop_presence")) claims.push(Date.now());
  });
  await page.goto(w.pageUrl);
  await signIn(page, "cleo@example.test", "cleo-password-1");
  await page.getByTestId("signed-in-shell").waitFor();
  await page.getByTestId("claimed-elsewhere").getByText("This PC is registered to another Harborlume account").waitFor({ timeout: 15_000 });
  const first = claims[0];
  await page.waitForTimeout(7_000);
  // Retried every 1.5 s, this would be five more by now; backed off, none.
  assert.equal(claims.filter((at) => at > first + 500).length, 0, `${claims.length} claims`);
  await w.browser.shot(page, "13-claimed-elsewhere");
  const rows = await w.backend.rows("devices");
  assert.equal(rows.find((d: any) => d.device_uuid === status.pc_uuid)?.user_id, holder.user.id);

  // A browser that reports itself offline, as on a LAN without internet or a
  // PC with loopback alone: the program and the backend still answer, so the
  // view shows the pairing code and no offline banner.
  const offline = await w.browser.newPage();
  offline.on("pageerror", (e) => errors.push(e.message));
  await offline.addInitScript(() => Object.defineProperty(Navigator.prototype, "onLine", { get: () => false }));
  const probed = offline.waitForResponse((r) => r.url().includes("/auth/v1/health"), { timeout: 30_000 });
  await offline.goto(w.pageUrl);
  await offline.getByTestId("signed-in-shell").waitFor();
  await offline.locator('[data-tab="devices"]').click();
  await probed;
  const view = offline.getByTestId("devices-view");
  await view.getByRole("button", { name: "PC doesn't appear? Pair with a QR code" }).click();
  await view.getByTestId("pairing-qr").waitFor({ timeout: 15_000 });
  assert.equal(await view.getByRole("button", { name: "Generate new QR code" }).isDisabled(), false);
  assert.equal(await offline.getByTestId("backend-down").count(), 0);
  // When the backend stops answering, the window says so once (the view
  // adds no notice of its own); the code the program made stays, and the
  // notice goes once the backend answers again.
  const backend = (u: URL) => u.host === new URL(w.backend.url).host;
  await offline.route(backend, (route) => route.abort("connectionrefused"));
  await offline.evaluate(() => window.dispatchEvent(new Event("offline")));
  await offline.getByTestId("backend-down").waitFor();
  assert.equal(await offline.getByText(/server isn't answering|No Internet Connection/).count(), 1, "one notice per outage");
  await view.getByTestId("pairing-qr").waitFor();
  await w.browser.shot(offline, "14-qr-offline");
  await offline.unroute(backend);
  await offline.evaluate(() => window.dispatchEvent(new Event("online")));
  await offline.getByTestId("backend-down").waitFor({ state: "detached" });
  assert.deepEqual(errors, []);
});
