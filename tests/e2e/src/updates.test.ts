// Updates through the real desktop program against the loopback update site:
// no update; a signed update fetched ahead of time with its progress events
// and installed on quit by the stand-in installer; the start-up task that
// finishes a fetched update; a bad signature, or one made for another
// version, refused with its reason; the release notes read only from a
// secured feed; the early-access channel switch and the one-step update. Release keys are made
// at test time with minisign; every request goes to 127.0.0.1.

import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { makeHome, startBackend, startDesktop, type Desktop } from "./harness.js";
import { connect, waitForBridgeInfo, type Bridge } from "harborlume-bridge";
import { installerBytes, makeReleaseKey, startUpdateSite, type UpdateSite } from "./update_site.js";

const JOURNAL = (home: string) => path.join(home, "data", "Harborlume", "host-actions.log");
const MARKER = (home: string) => path.join(home, "data", "Harborlume", "pending-update.txt");
// The user's own temporary folder ($HOME/.cache here), not the shared one.
const INSTALLERS = (home: string) => path.join(home, ".cache", "Harborlume", "updates");

async function journal(home: string): Promise<string> {
  return existsSync(JOURNAL(home)) ? readFile(JOURNAL(home), "utf8") : "";
}

async function open(t: Parameters<typeof startDesktop>[0], desktop: Desktop): Promise<Bridge> {
  await waitForBridgeInfo(path.join(desktop.dataDir, "page-bridge.json"));
  const bridge = await connect({ file: path.join(desktop.dataDir, "page-bridge.json") });
  t.after(() => bridge.close());
  return bridge;
}

function recordEvents(bridge: Bridge, name: string): any[] {
  const seen: any[] = [];
  bridge.listen(name, (payload) => seen.push(payload));
  return seen;
}

test("no update, then an update fetched with progress and installed on quit", async (t) => {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const site = await startUpdateSite(t, home);
  const key = await makeReleaseKey(path.join(home, "keys"), "release");
  await site.publish("latest", { version: "1.0.1" });
  const env = { HL_UPDATE_SITE: site.url, HL_UPDATER_PUBKEY: key.publicKey };
  const desktop = await startDesktop(t, backend, home, env);
  const bridge = await open(t, desktop);

  assert.deepEqual(await bridge.invoke("check_for_updates"), { available: false });
  await desktop.proc.waitFor(/✅ App is up to date/);
  assert.deepEqual(await bridge.invoke("update_prefetch"), { available: false });

  // A release: 96 KiB sent in 8 KiB pieces 40 ms apart, so that progress shows.
  const bytes = installerBytes(96 * 1024, 3);
  const file = await site.addInstaller("Harborlume-1.0.2-setup.bin", bytes);
  await site.publish("latest", {
    version: "1.0.2",
    notes: "Loopback release.",
    pub_date: "2025-03-04T05:06:07Z",
    file: "Harborlume-1.0.2-setup.bin",
    query: "?piece=8192&pause=40",
    signature: await key.sign(file, "1.0.2"),
  });
  assert.deepEqual(await bridge.invoke("check_for_updates"), {
    available: true,
    body: "Loopback release.",
    date: "2025-03-04 5:06:07.0 +00:00:00",
    version: "1.0.2",
  });

  const progress = recordEvents(bridge, "hl:update-progress");
  const described = await bridge.invoke("update_prefetch");
  assert.deepEqual(described, {
    available: true,
    body: "Loopback release.",
    date: "2025-03-04 5:06:07.0 +00:00:00",
    ready: true,
    version: "1.0.2",
  });
  assert.deepEqual(progress[0], { body: "Loopback release.", downloaded: 0, phase: "downloading", total: 0, version: "1.0.2" });
  assert.deepEqual(progress.at(-1), { body: "Loopback release.", phase: "installing", version: "1.0.2" });
  const during = progress.slice(1, -1);
  assert.ok(during.length >= 2, `progress events: ${JSON.stringify(progress)}`);
  for (const e of during) {
    assert.equal(e.phase, "downloading");
    assert.equal(e.total, bytes.length);
    assert.ok(e.downloaded > 0 && e.downloaded <= bytes.length);
  }
  assert.equal(await readFile(MARKER(home), "utf8"), "1.0.2");
  // A second prefetch finds the update already here: no download, no event.
  const before = progress.length;
  assert.deepEqual(await bridge.invoke("update_prefetch"), described);
  assert.equal(progress.length, before);
  assert.equal((await site.requests()).filter((r) => r.startsWith("/files/")).length, 1);
  assert.doesNotMatch(await journal(home), /run installer/);

  // Quitting installs it, without a relaunch; the stand-in installer records it.
  await bridge.close();
  assert.equal(await desktop.stop(), 0);
  const installer = path.join(INSTALLERS(home), "Harborlume-1.0.2-setup.bin");
  assert.match(await journal(home), new RegExp(`Z run installer ${installer.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")} \\(mode quiet, version 1\\.0\\.2, relaunch off\\)\\n`));
  assert.deepEqual(await readFile(installer), bytes);
  assert.ok(desktop.proc.lines.some((l) => l.includes("Harborlume desktop stopped")));
  assert.ok(!existsSync(path.join(desktop.dataDir, "page-bridge.json")), "the bridge file goes with the program");

  // The next start still finds 1.0.2 newer than itself: after 3 s it fetches
  // the update again and installs it, relaunching with its arguments.
  const again = await startDesktop(t, backend, home, env, ["--autostart"]);
  assert.equal(await again.proc.exited, 0);
  const lines = (await journal(home)).trim().split("\n");
  assert.match(lines.at(-1)!, /run installer .*Harborlume-1\.0\.2-setup\.bin \(mode quiet, version 1\.0\.2, relaunch with \["--autostart"\]\)$/);
});

test("an installer whose signature does not verify is never kept or installed", async (t) => {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const site = await startUpdateSite(t, home);
  const key = await makeReleaseKey(path.join(home, "keys"), "release");
  const stranger = await makeReleaseKey(path.join(home, "keys"), "stranger");
  const desktop = await startDesktop(t, backend, home, { HL_UPDATE_SITE: site.url, HL_UPDATER_PUBKEY: key.publicKey });
  const bridge = await open(t, desktop);
  const progress = recordEvents(bridge, "hl:update-progress");

  const bytes = installerBytes(20_000, 9);
  const file = await site.addInstaller("setup.bin", bytes);
  await site.publish("latest", { version: "1.0.2", file: "setup.bin", signature: await stranger.sign(file, "1.0.2") });
  await assert.rejects(bridge.invoke("update_prefetch"), {
    message: "Download failed: The installer was signed with another key than this build's update key.",
  });
  assert.deepEqual(progress.at(-1), {
    message: "Download failed: The installer was signed with another key than this build's update key.",
    phase: "error",
  });

  // Signed with the right key, but changed on the way.
  const signature = await key.sign(file, "1.0.2");
  const changed = Buffer.from(bytes);
  changed[100] ^= 1;
  await site.addInstaller("setup.bin", changed);
  await site.publish("latest", { version: "1.0.2", file: "setup.bin", signature });
  await assert.rejects(bridge.invoke("update_prefetch"), {
    message: "Download failed: The installer's signature does not verify with this build's update key.",
  });
  assert.equal(progress.at(-1).phase, "error");

  // Signed with the right key for an old release, offered as a new one.
  await site.addInstaller("setup.bin", bytes);
  await site.publish("latest", { version: "9.9.9", file: "setup.bin", signature: await key.sign(file, "0.0.1") });
  await assert.rejects(bridge.invoke("update_prefetch"), {
    message: 'Download failed: The installer is signed as "Harborlume 0.0.1", not as "Harborlume 9.9.9" that the release feed offers.',
  });
  assert.equal(progress.at(-1).phase, "error");
  assert.ok(!existsSync(MARKER(home)), "no marker for a refused download");
  await assert.rejects(bridge.invoke("update_install_now"), { message: "The update isn't downloaded yet. Check for updates again." });

  await bridge.close();
  assert.equal(await desktop.stop(), 0);
  assert.doesNotMatch(await journal(home), /run installer/);
  assert.ok(!existsSync(INSTALLERS(home)));
});

test("the release notes come only from a feed the updater would read", async (t) => {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const site = await startUpdateSite(t, home);
  await site.publish("latest", { version: "1.0.2", notes: "Notes." });
  // The same stand-in, named so that it is no secured address: plain http
  // is taken only from a loopback address, and a name may point anywhere.
  const plain = site.url.replace("127.0.0.1", "localhost");
  const desktop = await startDesktop(t, backend, home, { HL_UPDATE_SITE: plain });
  const bridge = await open(t, desktop);
  const refusal = `The address ${plain}/releases/latest.json is not a TLS-secured web address.`;
  await assert.rejects(bridge.invoke("release_notes"), { message: refusal });
  await assert.rejects(bridge.invoke("check_for_updates"), { message: `Updater not available: ${refusal}` });
  assert.deepEqual(await site.requests(), []);
});

test("the early-access channel: its own feed, saved, and a switch drops a fetched update", async (t) => {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const site: UpdateSite = await startUpdateSite(t, home);
  const key = await makeReleaseKey(path.join(home, "keys"), "release");
  const bytes = installerBytes(40_000, 5);
  const file = await site.addInstaller("beta-setup.bin", bytes);
  await site.publish("latest", { version: "1.0.1", notes: "Stable notes." });
  await site.publish("beta", {
    version: "1.1.0-beta.1",
    notes: "Beta notes.",
    file: "beta-setup.bin",
    query: "?piece=4096&pause=20",
    signature: await key.sign(file, "1.1.0-beta.1"),
  });
  const desktop = await startDesktop(t, backend, home, { HL_UPDATE_SITE: site.url, HL_UPDATER_PUBKEY: key.publicKey });
  const bridge = await open(t, desktop);

  assert.equal(await bridge.invoke("get_early_access_updates"), false);
  assert.deepEqual(await bridge.invoke("check_for_updates"), { available: false });
  assert.equal(await bridge.invoke("set_early_access_updates", { on: true }), true);
  await desktop.proc.waitFor(/🧪 Early access updates on/);
  assert.equal(await bridge.invoke("get_early_access_updates"), true);
  const saved = JSON.parse(await readFile(path.join(desktop.dataDir, "config.json"), "utf8"));
  assert.equal(saved.settings.early_access, true);

  // A pre-release of a later version is newer than the running 1.0.1.
  assert.deepEqual(await bridge.invoke("check_for_updates"), { available: true, body: "Beta notes.", date: null, version: "1.1.0-beta.1" });
  const asked = await site.requests();
  assert.deepEqual(asked.filter((r) => r.startsWith("/releases/")), ["/releases/latest.json", "/releases/beta.json"]);
  // The release notes always come from the stable feed.
  assert.deepEqual(await bridge.invoke("release_notes"), { notes: "Stable notes.", version: "1.0.1" });

  assert.equal((await bridge.invoke<any>("update_prefetch")).ready, true);
  assert.equal(await bridge.invoke("set_early_access_updates", { on: false }), false);
  await desktop.proc.waitFor(/🧪 Early access updates off/);
  await assert.rejects(bridge.invoke("update_install_now"), { message: "The update isn't downloaded yet. Check for updates again." });
  assert.deepEqual(await bridge.invoke("update_prefetch"), { available: false });

  // Back on early access, the one-step update downloads, reports every piece
  // and installs at once: the program ends without answering.
  assert.equal(await bridge.invoke("set_early_access_updates", { on: true }), true);
  const progress = recordEvents(bridge, "update-progress");
  void bridge.invoke("download_and_install_update").catch(() => {});
  assert.equal(await desktop.proc.exited, 0);
  // (The events sent just before the program ended may not all have reached the page.)
  assert.ok(progress.length >= 3, `update-progress events: ${progress.length}`);
  let previous = 0;
  for (const e of progress) {
    assert.equal(e.total, bytes.length);
    assert.ok(e.downloaded > previous && e.downloaded <= bytes.length);
    assert.equal(e.percentage, Math.trunc((e.downloaded / bytes.length) * 100));
    previous = e.downloaded;
  }
  assert.match(await journal(home), /run installer .*beta-setup\.bin \(mode quiet, version 1\.1\.0-beta\.1, relaunch with \[\]\)/);
  assert.ok(desktop.proc.lines.some((l) => l.includes("📥 Downloading update v1.1.0-beta.1...")));
});
