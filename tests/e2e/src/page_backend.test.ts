// The page follows the backend the program was started with, carries its own
// typefaces and comes compressed: the backend stand-in on a port of its own
// (not the one the build names), the program started with VITE_SUPABASE_URL
// pointing there, and a browser that sends every request where the page
// sends it (nothing rewritten to the stand-in): the window signs in and shows
// the paired phone connected, every request it makes stays on 127.0.0.1 and
// the backend's go to the port given at start. The page's files go out
// brotli-compressed to a browser that takes it and plain to one that doesn't.

import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { request } from "node:http";
import path from "node:path";
import { test } from "node:test";
import { brotliDecompressSync } from "node:zlib";
import { invokeOnce, waitForBridgeInfo } from "harborlume-bridge";
import { BUILT_BACKEND, fontsDrawn, signInWithCards, startBrowser } from "./browser.js";
import { buildDir, eventually, makeHome, startBackend, startDesktop } from "./harness.js";
import { pairPhoneWithState } from "./phone_state.js";

const EMAIL = "pax@example.test";
const PASSWORD = "pax-password-1";

/** One GET with exactly these headers: the body as it came on the wire. */
function rawGet(url: string, headers: Record<string, string>): Promise<{ status: number; headers: Record<string, string | string[] | undefined>; body: Buffer }> {
  return new Promise((resolve, reject) => {
    const req = request(url, { headers }, (res) => {
      const chunks: Buffer[] = [];
      res.on("data", (c: Buffer) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode ?? 0, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end();
  });
}

function filesUnder(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = path.join(dir, name);
    return statSync(full).isDirectory() ? filesUnder(full) : [full];
  });
}

test("the window uses the backend given at start, loads nothing from elsewhere, and comes compressed", async (t) => {
  const backend = await startBackend(t);
  const backendPort = new URL(backend.url).port;
  assert.notEqual(new URL(backend.url).host, new URL(BUILT_BACKEND).host, "the stand-in runs on a port the build does not name");
  const account = await backend.signUp(EMAIL, PASSWORD);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home, { HL_LAN_IP: "127.0.0.1" });
  const info = await waitForBridgeInfo(path.join(desktop.dataDir, "page-bridge.json"));
  const origin = `http://127.0.0.1:${info.port}`;
  // Handed the build's own address, the browser forwards nothing: what
  // reaches the stand-in, the page sent there itself.
  const browser = await startBrowser(t, BUILT_BACKEND);
  const sent: string[] = [];
  browser.context.on("request", (r) => void sent.push(r.url()));
  browser.context.on("page", (p) => p.on("websocket", (ws) => void sent.push(ws.url())));
  const page = await browser.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));

  await t.test("the page signs in at the backend given at start and shows the phone connected", async () => {
    // Signed out, the title bar is drawn in the typeface that came with the page.
    await page.goto(`${origin}/?token=${info.token}`);
    await page.getByText("Welcome Back").waitFor();
    await page.evaluate(() => document.fonts.ready);
    // (The packaged files name their family with a style word: "Montserrat Thin".)
    const drawn = await fontsDrawn(page, "Harborlume Desktop");
    assert.ok(drawn.length === 1 && drawn[0].startsWith("Montserrat"), drawn.join(", "));
    await signInWithCards(page, `${origin}/?token=${info.token}`, EMAIL, PASSWORD);
    // The page's sign-in signed the program in; the phone pairs as the app does, and beats.
    await desktop.proc.waitFor(/Signed in - LAN server/);
    await eventually(async () => (await backend.rows("devices")).find((d: any) => d.device_type === "desktop" && d.public_key), "the desktop's row");
    const server: any = await invokeOnce({ port: info.port, token: info.token }, "get_server_status");
    const qr = { pc_ip: "127.0.0.1", port: server.port, pc_uuid: server.pc_uuid, pc_device_name: "", token: "", session_token: "", expires_at: 0 };
    const { client } = await pairPhoneWithState(backend, home, qr, account, EMAIL, { name: "Pax iPhone", seqStart: 910_000 });
    let beating = true;
    const beats = (async () => {
      while (beating) {
        await client.health({ beat: 2500 }).catch(() => undefined);
        await new Promise((r) => setTimeout(r, 2000));
      }
    })();
    t.after(async () => {
      beating = false;
      await beats;
    });
    await page.locator('[data-tab="devices"]').click();
    await page.locator('[data-view="devices"]').getByText("Connected and ready").waitFor({ timeout: 20_000 });
    assert.equal(await page.getByText("Harborlume's server isn't answering").count(), 0);
    const toBackend = sent.filter((u) => new URL(u).port === backendPort);
    assert.ok(toBackend.some((u) => new URL(u).pathname === "/auth/v1/token"), "the sign-in went to the stand-in");
    assert.ok(toBackend.some((u) => new URL(u).pathname.startsWith("/rest/v1/devices")), "the devices were read there");
    assert.ok(toBackend.some((u) => u.startsWith("ws://") && u.includes("/realtime/")), "the realtime socket went there");
    await browser.shot(page, "backend-01-devices");
  });

  await t.test("a page load sends nothing off 127.0.0.1, and its typefaces come with it", async () => {
    await page.reload();
    await page.getByTestId("signed-in-shell").waitFor();
    await page.waitForTimeout(1_000);
    assert.deepEqual(browser.aborted, []);
    const elsewhere = sent.filter((u) => new URL(u).hostname !== "127.0.0.1" || new URL(u).host === new URL(BUILT_BACKEND).host);
    assert.deepEqual(elsewhere, []);
    assert.ok(sent.some((u) => u.startsWith(`${origin}/assets/fonts/montserrat-latin-`)), "the title bar's typeface came from the program");
    // Nothing of the built page names a font service.
    const dist = path.join(buildDir, "desktop", "src", "embedded_ui", "page", "dist");
    for (const file of filesUnder(dist)) {
      const text = readFileSync(file).toString("latin1");
      assert.ok(!/fonts\.(googleapis|gstatic)\.com/.test(text), `${path.relative(dist, file)} names a font service`);
    }
    assert.deepEqual(errors, []);
  });

  await t.test("the page's files go out compressed to a browser that takes brotli, plain to one that doesn't", async () => {
    const doc = await rawGet(`${origin}/?token=${info.token}`, { "accept-encoding": "gzip, deflate, br" });
    assert.equal(doc.status, 200);
    const html = doc.headers["content-encoding"] === "br" ? brotliDecompressSync(doc.body).toString() : doc.body.toString();
    // The document carries the settings the program runs with.
    assert.match(html, new RegExp(`"backendUrl":"${backend.url.replace(/[.]/g, "\\.")}"`));
    const cookie = String(doc.headers["set-cookie"] ?? "").split(";")[0];
    const bundle = /src="(\/assets\/index-[^"]+\.js)"/.exec(html)?.[1];
    assert.ok(bundle, html);
    for (const file of [bundle, "/wallpapers/cobalt-halo.webp"]) {
      const br = await rawGet(origin + file, { cookie, "accept-encoding": "gzip, deflate, br, zstd" });
      const plain = await rawGet(origin + file, { cookie });
      assert.equal(br.status, 200, file);
      assert.equal(plain.status, 200, file);
      assert.equal(br.headers["content-encoding"], "br", file);
      assert.equal(plain.headers["content-encoding"], undefined, file);
      assert.equal(br.headers.vary, "Accept-Encoding", file);
      assert.equal(plain.headers.vary, "Accept-Encoding", file);
      assert.ok(brotliDecompressSync(br.body).equals(plain.body), `${file} decodes to the plain bytes`);
      if (file === bundle) assert.ok(br.body.length * 3 < plain.body.length, `${file}: ${br.body.length} of ${plain.body.length} bytes`);
    }
    const refused = await rawGet(origin + bundle, { cookie, "accept-encoding": "br;q=0, gzip" });
    assert.equal(refused.headers["content-encoding"], undefined);
  });
});
