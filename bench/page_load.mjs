// The page's start-up: from the page address to an interactive sign-in card
// in headless Chromium (median of 10 loads), beside the baseline of serving
// and decompressing the script bundle alone (median of 10 fetches of it from
// the same program), in the same run; the load's target is a second. The
// program is the build's real harborlume_desktop against the backend
// stand-in; the browser is the end-to-end tests' (Debian's Chromium, every
// request off 127.0.0.1 aborted).
//
//   node bench/page_load.mjs [build dir]       (default build/release; make bench runs it)

import path from "node:path";
import { fileURLToPath } from "node:url";

const LOADS = 10;
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
process.env.HL_BUILD_DIR = path.resolve(process.argv[2] ?? path.join(repo, "build", "release"));
const { makeHome, startBackend, startDesktop, waitForFile } = await import(path.join(repo, "tests/e2e/dist/harness.js"));
const { startBrowser } = await import(path.join(repo, "tests/e2e/dist/browser.js"));

// The moment the sign-in card can take input: its e-mail field and an enabled
// "Sign In" button are in the document and the page's main thread has come
// round to a task queued after them. Installed before the page's own scripts.
function watchForSignIn() {
  const ready = () => {
    const button = [...document.querySelectorAll("button[type=submit]")].find((b) => b.textContent?.trim() === "Sign In");
    return button !== undefined && !button.disabled && document.querySelector("input[name=email]") !== null;
  };
  window.__hlInteractive = new Promise((resolve) => {
    const observer = new MutationObserver(() => {
      if (!ready()) return;
      observer.disconnect();
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve(performance.now());
      channel.port2.postMessage(null);
    });
    observer.observe(document, { childList: true, subtree: true, attributes: true });
  });
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

const ms = (v) => `${v.toFixed(1)} ms`;

const cleanups = [];
const owner = { after: (fn) => cleanups.push(fn) };
try {
  const backend = await startBackend(owner);
  const home = await makeHome(owner);
  const desktop = await startDesktop(owner, backend, home);
  const info = JSON.parse(await waitForFile(path.join(desktop.dataDir, "page-bridge.json"), desktop.proc));
  const origin = `http://127.0.0.1:${info.port}`;
  const pageUrl = `${origin}/?token=${info.token}`;
  const browser = await startBrowser(owner, backend.url);
  await browser.context.addInitScript(watchForSignIn);

  // Page loads: a fresh tab each time (the program sends every file with
  // no-store, so nothing comes from a cache); the first one is a warm-up.
  const loads = [];
  for (let i = 0; i <= LOADS; i++) {
    const page = await browser.newPage();
    await page.goto(pageUrl, { waitUntil: "commit" });
    const at = await page.evaluate(() => window.__hlInteractive);
    await page.close();
    if (i > 0) loads.push(at);
  }

  // The bundle alone: the entry document names it; each fetch reads it whole.
  const html = await (await fetch(pageUrl)).text();
  const script = html.match(/<script[^>]*\bsrc="([^"]+\.js)"/)?.[1];
  if (!script) throw new Error(`no script in the entry document:\n${html}`);
  const bundleUrl = `${origin}${script}?token=${info.token}`;
  const fetches = [];
  let bytes = 0;
  for (let i = 0; i <= LOADS; i++) {
    const t0 = performance.now();
    const res = await fetch(bundleUrl);
    const body = new Uint8Array(await res.arrayBuffer());
    const took = performance.now() - t0;
    if (res.status !== 200) throw new Error(`${script}: ${res.status}`);
    bytes = body.length;
    if (i > 0) fetches.push(took);
  }
  if (browser.aborted.length) console.log(`(requests off 127.0.0.1 aborted: ${browser.aborted.length}, e.g. ${browser.aborted[0]})`);

  const load = median(loads);
  const bundle = median(fetches);
  const rows = [
    [`page load to an interactive sign-in card, median of ${LOADS}`, load, loads],
    [`script bundle (${bytes} bytes) served and decompressed, median of ${LOADS}`, bundle, fetches],
  ];
  for (const [what, m, all] of rows) console.log(`${what.padEnd(72)} ${ms(m).padStart(10)}   (${ms(Math.min(...all))} .. ${ms(Math.max(...all))})`);
  // What the user needs: the window's sign-in card takes input within a
  // second of opening it. The line has the form of bench/targets.hpp's.
  const target = 1000;
  const verdict = load > 0 && load <= target ? "met" : "MISSED";
  console.log(`page load to an interactive sign-in card, median: ${load.toFixed(2)} ms (${(load / bundle).toFixed(2)} x the bundle alone) (target at most ${target} ms: ${verdict})`);
} finally {
  for (const fn of cleanups.reverse()) await fn();
}
