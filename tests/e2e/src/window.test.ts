import { test, type TestContext } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import WebSocket from "ws";
import { Proc, desktopBinary, eventually, makeHome, startBackend, startDesktop } from "./harness.js";
import { connect } from "harborlume-bridge";

const run = promisify(execFile);
const haveDisplayTools = ["/usr/bin/Xvfb", "/usr/bin/chromium", "/usr/bin/dbus-daemon", "/usr/bin/gdbus", "/usr/bin/gio", "/usr/bin/xdotool"]
  .every((p) => existsSync(p));

/** Starts Xvfb on a display number it picks itself; resolves with ":N". */
async function startXvfb(t: TestContext): Promise<string> {
  const child = spawn("/usr/bin/Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const proc = new Proc("Xvfb", child);
  t.after(() => proc.stop());
  return new Promise<string>((resolve, reject) => {
    let text = "";
    (child.stdio[3] as NodeJS.ReadableStream).on("data", (c: Buffer) => {
      text += c.toString();
      if (text.includes("\n")) resolve(":" + text.trim());
    });
    child.on("exit", () => reject(new Error("Xvfb ended at start")));
  });
}

/** A session bus of the test's own (the tray's menu travels over it); resolves with its address. */
async function startSessionBus(t: TestContext): Promise<string> {
  const child = spawn("/usr/bin/dbus-daemon", ["--session", "--nofork", "--nopidfile", "--print-address=1"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  const proc = new Proc("dbus-daemon", child);
  t.after(() => proc.stop());
  return (await proc.waitFor(/^(unix:\S+)$/, 10_000))[1];
}

// The browser may reach nothing but loopback; GTK starts no accessibility bus of its own.
const browserArgs = "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1";

async function gdbus(bus: string, ...args: string[]): Promise<string> {
  const { stdout } = await run("/usr/bin/gdbus", ["call", "--address", bus, ...args], { timeout: 10_000 });
  return stdout;
}

const trayPath = "/org/ayatana/NotificationItem/harborlume";

/** The bus name under which process `pid` serves the tray's menu. */
async function trayOwner(bus: string, pid: number): Promise<string> {
  return eventually(async () => {
    const names = (await gdbus(bus, "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
      "--method", "org.freedesktop.DBus.ListNames")).match(/:\d+\.\d+/g) ?? [];
    for (const name of names) {
      try {
        const owner = await gdbus(bus, "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
          "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name);
        if (!owner.includes(`uint32 ${pid},`)) continue;
        await gdbus(bus, "--dest", name, "--object-path", `${trayPath}/Menu`, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []");
        return name;
      } catch { /* not this one */ }
    }
    return undefined;
  }, "the tray's menu on the session bus", 15_000);
}

/** Clicks the tray menu's item with that label, as a tray host does. */
async function clickTrayItem(bus: string, owner: string, label: string): Promise<void> {
  const layout = await gdbus(bus, "--dest", owner, "--object-path", `${trayPath}/Menu`, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []");
  const id = layout.match(new RegExp(`\\((\\d+), \\{'label': <'${label}'>`))?.[1];
  assert.ok(id, `no tray item "${label}" in ${layout}`);
  await gdbus(bus, "--dest", owner, "--object-path", `${trayPath}/Menu`, "--method", "com.canonical.dbusmenu.Event", "--", id, "clicked", "<int32 0>", "0");
}

/** Talks DevTools to the window's own browser: evaluates in the page and takes its screenshot. */
async function inspectWindow(dataDir: string, shotFile: string): Promise<number> {
  const port = (await readFile(path.join(dataDir, "webview", "DevToolsActivePort"), "utf8")).split("\n")[0];
  const targets: any[] = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
  const page = targets.find((x) => x.type === "page" && x.url.startsWith("http://127.0.0.1:"));
  assert.ok(page, JSON.stringify(targets));
  const ws = new WebSocket(page.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => { ws.once("open", resolve); ws.once("error", reject); });
  let next = 0;
  const send = (method: string, params: object = {}) => new Promise<any>((resolve) => {
    const id = ++next;
    const onMessage = (data: WebSocket.RawData) => {
      const msg = JSON.parse(data.toString());
      if (msg.id === id) { ws.off("message", onMessage); resolve(msg.result); }
    };
    ws.on("message", onMessage);
    ws.send(JSON.stringify({ id, method, params }));
  });
  try {
    const children = await eventually(async () => {
      // The root element's children, once the sign-in card is in and its entrance has ended (the background's endless ones aside).
      const r = await send("Runtime.evaluate", {
        expression: "document.querySelector('#root input[type=email]') && document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity)"
          + " ? document.getElementById('root').childElementCount : 0",
        returnByValue: true,
      });
      return r?.result?.value > 0 ? r.result.value as number : undefined;
    }, "the page's root element drawn with the sign-in card", 20_000);
    const shot = await send("Page.captureScreenshot", { format: "png" });
    await writeFile(shotFile, Buffer.from(shot.data, "base64"));
    return children;
  } finally {
    ws.close();
  }
}

function desktopEnv(home: string, extra: Record<string, string>): Record<string, string> {
  return {
    PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: home, XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_DATA_HOME: path.join(home, "data"), TMPDIR: path.join(home, "tmp"), ASAN_OPTIONS: "detect_leaks=0", ...extra,
  };
}

test("with a display: the window shows the page, obeys the page, takes later starts and links, and the tray quits", { skip: !haveDisplayTools }, async (t) => {
  const display = await startXvfb(t);
  const bus = await startSessionBus(t);
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const env = { DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: bus, NO_AT_BRIDGE: "1", HL_BROWSER_EXTRA_ARGS: browserArgs };
  const desktop = await startDesktop(t, backend, home, env);
  await desktop.proc.waitFor(/✅ Main window shown/, 40_000);
  await desktop.proc.waitFor(/System tray initialized/);

  // The page in the window has drawn its root element; the screenshot is there to look at.
  const shot = path.join(process.env.HL_E2E_SHOTS ?? home, "window.png");
  assert.ok(await inspectWindow(desktop.dataDir, shot) > 0);

  const bridge = await connect({ file: path.join(desktop.dataDir, "page-bridge.json") });
  t.after(() => bridge.close());
  assert.equal(await bridge.invoke("plugin:window|is_visible", { label: "main" }), true);
  // A window operation from the page, and one the permission table refuses.
  await bridge.invoke("plugin:window|unmaximize", { label: "main" });
  assert.equal(await bridge.invoke("plugin:window|is_maximized", { label: "main" }), false);
  await assert.rejects(bridge.invoke("plugin:window|set_size", { label: "main" }),
    (e: Error) => e.message === "Command plugin:window|set_size not allowed by ACL");

  // A second start with a file and a link: both reach the first copy, and it ends.
  const file = path.join(home, "tmp", "photo.txt");
  await writeFile(file, "x");
  const openSend = bridge.next("hl:open-send", 20_000);
  const link = bridge.next("deep-link://new-url", 20_000);
  const second = spawnSync(desktopBinary, [file, "harborlume://auth-callback?code=1"], {
    env: desktopEnv(home, env), encoding: "utf8", timeout: 20_000,
  });
  assert.equal(second.status, 0, second.stdout + second.stderr);
  assert.match(second.stdout, /already running/);
  assert.deepEqual(await link, ["harborlume://auth-callback?code=1"]);
  assert.equal(await openSend, null);

  // The desktop hands a harborlume:// link to the program it registered for the
  // scheme; that start hands it to the first, which opens the support logs.
  const supportLink = bridge.next("deep-link://new-url", 20_000);
  await run("/usr/bin/gio", ["open", "harborlume://support-logs"], { env: desktopEnv(home, env), timeout: 20_000 });
  assert.deepEqual(await supportLink, ["harborlume://support-logs"]);
  const journal = path.join(home, "data", "Harborlume", "host-actions.log");
  await eventually(async () => /show in folder .*Harborlume logs\/harborlume\.log/.test(await readFile(journal, "utf8").catch(() => "")),
    "the support logs shown in their folder");

  // The tray's menu, clicked over the bus as a tray host would: the quit item
  // takes the shutdown steps and the program ends with 0.
  const owner = await trayOwner(bus, desktop.proc.child.pid!);
  await clickTrayItem(bus, owner, "Quit Harborlume");
  assert.equal(await desktop.proc.exited, 0);
  await desktop.proc.waitFor(/Shutting down/);
  await desktop.proc.waitFor(/Harborlume desktop stopped/);
  const saved = JSON.parse(await readFile(path.join(desktop.dataDir, "window-state.json"), "utf8"));
  assert.equal(typeof saved.main.x, "number");
  // Nothing of the program or its browser is left listening for later starts.
  assert.equal(existsSync(path.join(desktop.dataDir, "instance.sock")), false);
});

test("the window comes back where it was moved to, after a restart", { skip: !haveDisplayTools }, async (t) => {
  const display = await startXvfb(t);
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const env = { DISPLAY: display, NO_AT_BRIDGE: "1", HL_BROWSER_EXTRA_ARGS: browserArgs };
  const dataDir = path.join(home, "config", "Harborlume");
  const position = async () => {
    const bridge = await connect({ file: path.join(dataDir, "page-bridge.json") });
    try {
      await bridge.invoke("plugin:window|unmaximize", { label: "main" });
      return await bridge.invoke("plugin:window|outer_position", { label: "main" }) as { x: number; y: number };
    } finally {
      bridge.close();
    }
  };

  const first = await startDesktop(t, backend, home, env);
  await first.proc.waitFor(/✅ Main window shown/, 40_000);
  await position();
  // The user moves the window (xdotool stands in for the window manager here).
  const ids = (await run("/usr/bin/xdotool", ["search", "--onlyvisible", "--class", "Harborlume"], { env: { DISPLAY: display } })).stdout.trim().split("\n");
  for (const id of ids) await run("/usr/bin/xdotool", ["windowmove", id, "170", "130"], { env: { DISPLAY: display } });
  await eventually(async () => { const p = await position(); return p.x === 170 && p.y === 130; }, "the window moved", 10_000);
  assert.equal(await first.stop(), 0);

  const again = await startDesktop(t, backend, home, env);
  await again.proc.waitFor(/✅ Main window shown/, 40_000);
  const back = await eventually(async () => { const p = await position(); return p.x === 170 && p.y === 130 ? p : undefined; },
    "the window at its saved place", 10_000);
  assert.deepEqual(back, { x: 170, y: 130 });
  assert.equal(await again.stop(), 0);
});
