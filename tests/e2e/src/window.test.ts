import { test, type TestContext } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { chmod, copyFile, mkdir, readFile, readdir, readlink, writeFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { Proc, buildDir, desktopBinary, desktopEnv as programEnv, eventually, madeByTest, makeHome, startBackend, startDesktop, startXvfb } from "./harness.js";
import { connect } from "harborlume-bridge";

const run = promisify(execFile);
const haveDisplayTools = ["/usr/bin/Xvfb", "/usr/bin/chromium", "/usr/bin/dbus-daemon", "/usr/bin/gdbus", "/usr/bin/gio", "/usr/bin/xdotool"]
  .every((p) => existsSync(p));


/** A session bus of the test's own (the tray's menu travels over it); resolves with its address. */
async function startSessionBus(t: TestContext): Promise<string> {
  const child = spawn("/usr/bin/dbus-daemon", ["--session", "--nofork", "--nopidfile", "--print-address=1"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  const proc = new Proc("dbus-daemon", child);
  t.after(() => proc.stop());
  return madeByTest((await proc.waitFor(/^(unix:\S+)$/, 10_000))[1]);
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

/** A screenshot of the whole display, as the user sees it. */
async function screenshot(display: string, file: string): Promise<void> {
  await run("/usr/bin/import", ["-display", display, "-window", "root", file], { timeout: 20_000 });
}

/** The process `root` and all of its descendants. */
async function processTree(root: number): Promise<number[]> {
  const parent = new Map<number, number>();
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await readFile(`/proc/${entry}/stat`, "utf8").catch(() => "");
    const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
    if (ppid) parent.set(Number(entry), ppid);
  }
  const inTree = (pid: number): boolean => {
    for (let p: number | undefined = pid; p; p = parent.get(p)) if (p === root) return true;
    return false;
  };
  return [...parent.keys()].filter(inTree);
}

/** The TCP sockets (v4 and v6) that listen, by their inode. */
async function listeningInodes(): Promise<Set<string>> {
  const out = new Set<string>();
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    for (const line of (await readFile(table, "utf8").catch(() => "")).split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f[3] === "0A") out.add(f[9]);
    }
  }
  return out;
}

/** What the browser's processes expose to other local users: the TCP ports they listen on, the command lines that hold `secret`. */
async function browserExposure(desktopPid: number, secret: string): Promise<{ browsers: number; listening: string[]; leaking: string[] }> {
  const listen = await listeningInodes();
  const r = { browsers: 0, listening: [] as string[], leaking: [] as string[] };
  for (const pid of await processTree(desktopPid)) {
    const cmdline = (await readFile(`/proc/${pid}/cmdline`, "utf8").catch(() => "")).split("\0").join(" ");
    if (cmdline.includes(secret)) r.leaking.push(`${pid}: ${cmdline}`);
    if (pid === desktopPid || !cmdline.includes("chromium")) continue;
    r.browsers++;
    for (const fd of await readdir(`/proc/${pid}/fd`).catch(() => [] as string[])) {
      const inode = (await readlink(`/proc/${pid}/fd/${fd}`).catch(() => "")).match(/^socket:\[(\d+)\]$/)?.[1];
      if (inode && listen.has(inode)) r.listening.push(`${pid}: ${cmdline.slice(0, 120)}`);
    }
  }
  return r;
}

/** Where the window of the page is on the display (the largest of the browser's windows). */
async function pageWindow(display: string): Promise<{ x: number; y: number; width: number }> {
  const xdo = async (...args: string[]) => (await run("/usr/bin/xdotool", args, { env: { DISPLAY: display } })).stdout;
  let best = { x: 0, y: 0, width: 0, height: 0 };
  for (const id of (await xdo("search", "--onlyvisible", "--class", "Harborlume")).trim().split("\n")) {
    const g = Object.fromEntries((await xdo("getwindowgeometry", "--shell", id)).trim().split("\n").map((l) => l.split("=")).map(([k, v]) => [k, Number(v)]));
    if (g.WIDTH * g.HEIGHT > best.width * best.height) best = { x: g.X, y: g.Y, width: g.WIDTH, height: g.HEIGHT };
  }
  assert.ok(best.width > 0, "no window of the page on the display");
  return best;
}

/** The mean brightness (0 to 1) of a strip of the screenshot: the page is dark, the browser's bars are not. */
async function brightness(file: string, geometry: string): Promise<number> {
  const { stdout } = await run("/usr/bin/convert", [file, "-crop", geometry, "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"]);
  return Number(stdout);
}

function desktopEnv(home: string, extra: Record<string, string>): Record<string, string> {
  return {
    PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: home, XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_DATA_HOME: path.join(home, "data"), TMPDIR: path.join(home, "tmp"), ASAN_OPTIONS: "detect_leaks=0", ...extra,
  };
}

test("with a display: the window shows the page alone, keeps its door to itself, obeys the page, takes start and later links, and the tray quits", { skip: !haveDisplayTools }, async (t) => {
  const display = await startXvfb(t);
  const bus = await startSessionBus(t);
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const env = { DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: bus, NO_AT_BRIDGE: "1", HL_BROWSER_EXTRA_ARGS: browserArgs };
  // Started by a link: the page, once it listens, gets it (the dialog of a confirmed e-mail shows).
  const desktop = await startDesktop(t, backend, home, env, ["harborlume://email-confirmed"]);
  await desktop.proc.waitFor(/✅ Main window shown/, 40_000);
  await desktop.proc.waitFor(/System tray initialized/);
  await desktop.proc.waitFor(/Start link handed to the page/, 30_000);

  // Nobody else reaches the window's browser: it listens on no port, and no
  // command line holds the page bridge's token.
  const { token } = JSON.parse(await readFile(path.join(desktop.dataDir, "page-bridge.json"), "utf8"));
  const exposure = await browserExposure(desktop.proc.child.pid!, token);
  assert.ok(exposure.browsers > 0, "no browser process under the program");
  assert.deepEqual(exposure.listening, []);
  assert.deepEqual(exposure.leaking, []);

  // The screenshot is there to look at: the page alone, no bar or bubble of the browser's own over it.
  const shot = path.join(process.env.HL_E2E_SHOTS ?? home, "window.png");
  await new Promise((r) => setTimeout(r, 1500));  // the dialog's entrance
  await screenshot(display, shot);
  const geometry = await pageWindow(display);
  assert.ok(await brightness(shot, `${geometry.width}x36+${geometry.x}+${geometry.y}`) < 0.3, "a light bar over the top of the page");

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
  // The browser kept everything in the window's own profile folder, its crash
  // reports among it: nothing under the browser's default profile.
  assert.ok(existsSync(path.join(desktop.dataDir, "webview", "Crash Reports")), "no crash reports folder in the profile");
  for (const config of [path.join(home, "config"), path.join(home, ".config")])
    assert.equal(existsSync(path.join(config, "chromium")), false, `the browser wrote ${config}/chromium`);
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
  // No session bus here: the tray falls back to its XEmbed icon without the
  // libraries' warnings about starting one.
  await first.proc.waitFor(/✅ System tray initialized/);
  // The program's own start line names the missing bus; it is no warning of a library's.
  const warnings = first.proc.lines.filter((l) => !l.startsWith("🖥️ PC actions:"));
  assert.deepEqual(warnings.filter((l) => /dbus-launch|session bus/.test(l)), []);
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

// A window of the test's own that offers a file for dragging, as a file
// manager does (text/uri-list); says "ready" once it is on the display.
const dragSource = String.raw`
import sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk, GLib
uri = GLib.filename_to_uri(sys.argv[1], None)
win = Gtk.Window(title="drag source")
win.set_default_size(160, 160)
win.move(0, 0)
box = Gtk.EventBox()
box.add(Gtk.Label(label="file"))
win.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)
box.connect("drag-data-get", lambda w, ctx, data, info, time: data.set_uris([uri]))
win.connect("destroy", Gtk.main_quit)
win.connect("map-event", lambda *a: (print("ready", flush=True), False)[1])
win.show_all()
Gtk.main()
`;

test("a file dragged from another window onto the window reaches the page with its full path, and the page stays", { skip: !haveDisplayTools || !existsSync("/usr/bin/python3") }, async (t) => {
  const display = await startXvfb(t);
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const env = { DISPLAY: display, NO_AT_BRIDGE: "1", HL_BROWSER_EXTRA_ARGS: browserArgs };
  const desktop = await startDesktop(t, backend, home, env);
  await desktop.proc.waitFor(/✅ Main window shown/, 40_000);
  const bridge = await connect({ file: path.join(desktop.dataDir, "page-bridge.json") });
  t.after(() => bridge.close());
  const xdo = (...args: string[]) => run("/usr/bin/xdotool", args, { env: { DISPLAY: display } });
  const windowIds = async () => (await xdo("search", "--onlyvisible", "--class", "Harborlume")).stdout.trim().split("\n");
  const title = "Harborlume Desktop";
  await eventually(async () => (await Promise.all((await windowIds()).map(async (id) => (await xdo("getwindowname", id)).stdout.trim()))).includes(title),
    "the page's title on the window", 20_000);

  const file = path.join(home, "tmp", "a photo.txt");
  await writeFile(file, "x");
  const script = path.join(home, "tmp", "drag_source.py");
  await writeFile(script, dragSource);
  const source = new Proc("drag source", spawn("/usr/bin/python3", [script, file], {
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: home, DISPLAY: display, NO_AT_BRIDGE: "1" }, stdio: ["ignore", "pipe", "pipe"],
  }));
  t.after(() => source.stop());
  await source.waitFor(/^ready$/, 20_000);

  // Press on the source, move over the window in steps as a hand does, let go.
  const enter = bridge.next("tauri://drag-drop", 20_000);
  await xdo("mousemove", "80", "80");
  await xdo("mousedown", "1");
  for (const [x, y] of [[90, 90], [120, 120], [200, 200], [400, 300], [600, 400], [640, 420]]) {
    await xdo("mousemove", String(x), String(y));
    await new Promise((r) => setTimeout(r, 150));
  }
  assert.deepEqual(await enter, { type: "enter", paths: [] });
  const drop = bridge.next("tauri://drag-drop", 20_000);
  await xdo("mouseup", "1");
  assert.deepEqual(await drop, { type: "drop", paths: [file] });

  // The browser did not open the file in place of the page.
  await new Promise((r) => setTimeout(r, 1000));
  const titles = await Promise.all((await windowIds()).map(async (id) => (await xdo("getwindowname", id)).stdout.trim()));
  assert.ok(titles.includes(title) && !titles.some((x) => x.includes("photo")), JSON.stringify(titles));
  await screenshot(display, path.join(process.env.HL_E2E_SHOTS ?? home, "window-drop.png"));
});

test("with a display: a copy whose tray module is refused says so and runs on with its window, without a tray", { skip: !haveDisplayTools }, async (t) => {
  const display = await startXvfb(t);
  const bus = await startSessionBus(t);
  const backend = await startBackend(t);
  const home = await makeHome(t);
  // A copy of the program whose modules lie in a folder every account may
  // change: the modules are refused, as for a copy run from a shared folder.
  const copy = path.join(home, "shared-copy");
  await mkdir(path.join(copy, "bin"), { recursive: true });
  await mkdir(path.join(copy, "lib", "harborlume"), { recursive: true });
  const program = path.join(copy, "bin", "harborlume_desktop");
  await copyFile(desktopBinary, program);
  await chmod(program, 0o755);
  for (const module of ["tray.so", "sound.so"]) await copyFile(path.join(buildDir, "lib", "harborlume", module), path.join(copy, "lib", "harborlume", module));
  await chmod(path.join(copy, "lib"), 0o777);
  const env = programEnv(backend, home, { DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: bus, NO_AT_BRIDGE: "1", HL_BROWSER_EXTRA_ARGS: browserArgs });
  const proc = new Proc("desktop copy", spawn(program, [], { cwd: home, env, stdio: ["ignore", "pipe", "pipe"] }));
  t.after(() => proc.stop());
  await proc.waitFor(/The system tray could not be set up \(.+\); running without a tray/, 40_000);
  await proc.waitFor(/✅ Main window shown/, 40_000);
  await proc.waitFor(/Harborlume desktop started/, 40_000);
  // It runs on and answers its page: the refusal did not end it.
  const bridge = await connect({ file: path.join(env.XDG_CONFIG_HOME, "Harborlume", "page-bridge.json") });
  t.after(() => bridge.close());
  assert.equal(typeof await bridge.invoke("plugin:window|is_maximized", { label: "main" }), "boolean");
  assert.ok(!proc.lines.some((l) => l.includes("System tray initialized")), "no tray");
});
