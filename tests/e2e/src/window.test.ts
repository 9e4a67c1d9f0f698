import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { readFile, stat, writeFile } from "node:fs/promises";
import path from "node:path";
import { Proc, desktopBinary, eventually, makeHome, startBackend, startDesktop } from "./harness.js";
import { connect } from "harborlume-bridge";

const haveDisplayTools = existsSync("/usr/bin/Xvfb") && existsSync("/usr/bin/chromium");

/** Starts Xvfb on a display number it picks itself; resolves with ":N". */
async function startXvfb(t: any): Promise<string> {
  const child = spawn("/usr/bin/Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const proc = new Proc("Xvfb", child);
  t.after(() => proc.stop());
  const display = await new Promise<string>((resolve, reject) => {
    let text = "";
    (child.stdio[3] as NodeJS.ReadableStream).on("data", (c: Buffer) => {
      text += c.toString();
      if (text.includes("\n")) resolve(":" + text.trim());
    });
    child.on("exit", () => reject(new Error("Xvfb ended at start")));
  });
  return display;
}

// The browser may reach nothing but loopback.
const browserArgs = "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1";

test("with a display the window shows the page, obeys the page and hands later starts to the first", { skip: !haveDisplayTools }, async (t) => {
  const display = await startXvfb(t);
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const env = { DISPLAY: display, HL_BROWSER_EXTRA_ARGS: browserArgs };
  const desktop = await startDesktop(t, backend, home, env);
  await desktop.proc.waitFor(/Main window shown and maximized/, 40_000);

  const bridge = await connect({ file: path.join(desktop.dataDir, "page-bridge.json") });
  t.after(() => bridge.close());
  assert.equal(await bridge.invoke("plugin:window|is_visible", { label: "main" }), true);
  // The browser window is on the display under the program's class.
  const tree = spawnSync("xwininfo", ["-root", "-tree", "-display", display], { encoding: "utf8" }).stdout;
  assert.match(tree, /"Harborlume"/);

  // A window operation from the page, and one the permission table refuses.
  await bridge.invoke("plugin:window|unmaximize", { label: "main" });
  assert.equal(await bridge.invoke("plugin:window|is_maximized", { label: "main" }), false);
  await assert.rejects(bridge.invoke("plugin:window|set_size", { label: "main" }), /Command plugin:window\|set_size not allowed by ACL/);

  // A second start with a file and a link: both reach the first copy, and it ends.
  const file = path.join(home, "tmp", "photo.txt");
  await writeFile(file, "x");
  const openSend = bridge.next("hl:open-send", 20_000);
  const link = bridge.next("deep-link://new-url", 20_000);
  const second = spawnSync(desktopBinary, [file, "harborlume://auth-callback?code=1"], {
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: home, XDG_CONFIG_HOME: path.join(home, "config"),
           XDG_DATA_HOME: path.join(home, "data"), TMPDIR: path.join(home, "tmp"), ASAN_OPTIONS: "detect_leaks=0", ...env },
    encoding: "utf8", timeout: 20_000,
  });
  assert.equal(second.status, 0, second.stdout + second.stderr);
  assert.match(second.stdout, /already running/);
  assert.deepEqual(await link, ["harborlume://auth-callback?code=1"]);
  assert.equal(await openSend, null);

  // The screenshot of the display, to look at.
  const shot = path.join(process.env.HL_E2E_SHOTS ?? home, "window.png");
  if (existsSync("/usr/bin/import")) {
    spawnSync("import", ["-display", display, "-window", "root", shot]);
    assert.ok((await stat(shot)).size > 1000);
  }

  assert.equal(await desktop.stop(), 0);
  const saved = JSON.parse(await readFile(path.join(desktop.dataDir, "window-state.json"), "utf8"));
  assert.equal(typeof saved.main.x, "number");
  // Nothing of the program or its browser is left listening for later starts.
  assert.equal(existsSync(path.join(desktop.dataDir, "instance.sock")), false);
});

test("the window comes back at its saved position", { skip: !haveDisplayTools }, async (t) => {
  const display = await startXvfb(t);
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const dataDir = path.join(home, "config", "Harborlume");
  await (await import("node:fs/promises")).mkdir(dataDir, { recursive: true, mode: 0o700 });
  await writeFile(path.join(dataDir, "window-state.json"), JSON.stringify({ main: { x: 120, y: 90 } }));
  const desktop = await startDesktop(t, backend, home, { DISPLAY: display, HL_BROWSER_EXTRA_ARGS: browserArgs });
  await desktop.proc.waitFor(/Main window shown and maximized/, 40_000);
  const bridge = await connect({ file: path.join(dataDir, "page-bridge.json") });
  t.after(() => bridge.close());
  await bridge.invoke("plugin:window|unmaximize", { label: "main" });
  const pos: any = await eventually(async () => {
    const p: any = await bridge.invoke("plugin:window|outer_position", { label: "main" });
    return p.x === 120 && p.y === 90 ? p : undefined;
  }, "the window at its saved place", 10_000);
  assert.deepEqual(pos, { x: 120, y: 90 });
  assert.equal(await desktop.stop(), 0);
});
