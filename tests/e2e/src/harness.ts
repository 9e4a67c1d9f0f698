// Starts the programs an end-to-end test needs — the backend stand-in and the
// desktop program — on loopback with fresh temporary folders, and stops them
// again by their process ids, also when the test fails.

import { execFile, spawn, type ChildProcess } from "node:child_process";
import { mkdtemp, mkdir, readdir, readFile, readlink, rm } from "node:fs/promises";
import { existsSync } from "node:fs";
import { connect as tcpConnect, createServer, type AddressInfo, type Socket } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import type { TestContext } from "node:test";
import { promisify } from "node:util";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
export const buildDir = process.env.HL_BUILD_DIR ?? path.join(repoRoot, "build", "asan");
// The tools a test runs with this process's environment (the phone looks for a
// PC that moved through the mDNS daemon on the system bus) find no machine bus
// in it: a socket of nobody's, under a folder "hl-…" as a test's own are.
for (const name of ["DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"])
  process.env[name] = `unix:path=${path.join(tmpdir(), "hl-no-machine-bus", name.toLowerCase())}`;
export const desktopBinary = path.join(buildDir, "bin", "harborlume_desktop");
export const backendMain = path.join(repoRoot, "tools", "devbackend", "dist", "main.js");

const run = promisify(execFile);

export const PUBLISHABLE_KEY = "hl-dev-publishable-key";
export const INSPECT_KEY = "hl-e2e-inspect-key";

/** A child process with its output kept, so a test can wait for a line. */
export class Proc {
  readonly lines: string[] = [];
  private waiters: Array<{ re: RegExp; resolve: (m: RegExpMatchArray) => void }> = [];
  readonly exited: Promise<number | null>;

  constructor(readonly name: string, readonly child: ChildProcess) {
    const onData = (chunk: Buffer) => {
      for (const line of chunk.toString("utf8").split(/\r?\n/)) {
        if (line === "") continue;
        this.lines.push(line);
        if (process.env.HL_E2E_VERBOSE) process.stderr.write(`[${name}] ${line}\n`);
        this.waiters = this.waiters.filter((w) => {
          const m = line.match(w.re);
          if (m) w.resolve(m);
          return !m;
        });
      }
    };
    child.stdout?.on("data", onData);
    child.stderr?.on("data", onData);
    this.exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  }

  /** Resolves with the first line (already seen or to come) that matches. */
  waitFor(re: RegExp, timeoutMs = 20_000): Promise<RegExpMatchArray> {
    for (const line of this.lines) {
      const m = line.match(re);
      if (m) return Promise.resolve(m);
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        reject(new Error(`${this.name}: no line matching ${re} within ${timeoutMs} ms; output:\n${this.lines.join("\n")}`));
      }, timeoutMs);
      this.waiters.push({ re, resolve: (m) => { clearTimeout(timer); resolve(m); } });
      this.exited.then((code) => {
        clearTimeout(timer);
        reject(new Error(`${this.name} exited (${code}) before a line matching ${re}; output:\n${this.lines.join("\n")}`));
      });
    });
  }

  /** SIGTERM by pid, then SIGKILL if it has not gone after a grace period. */
  async stop(graceMs = 8_000): Promise<number | null> {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return this.child.exitCode;
    this.child.kill("SIGTERM");
    const timer = setTimeout(() => this.child.kill("SIGKILL"), graceMs);
    const code = await this.exited;
    clearTimeout(timer);
    return code;
  }
}

export interface Backend {
  url: string;
  proc: Proc;
  /** Rows of a table, through the stand-in's inspection route. */
  rows(table: string): Promise<any[]>;
  calls(): Promise<any[]>;
  signUp(email: string, password: string): Promise<{ access_token: string; user: { id: string } }>;
}

export async function startBackend(t: TestContext, dbFile = ":memory:", extraEnv: Record<string, string> = {}): Promise<Backend> {
  if (!existsSync(backendMain)) throw new Error(`backend stand-in not built: ${backendMain}`);
  const child = spawn(process.execPath, [backendMain, "--port", "0", "--db", dbFile], {
    env: { ...process.env, HL_DEV_INSPECT_KEY: INSPECT_KEY, HL_DEV_PUBLISHABLE_KEY: PUBLISHABLE_KEY, ...extraEnv },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const proc = new Proc("devbackend", child);
  t.after(() => proc.stop());
  const m = await proc.waitFor(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
  const url = m[1];
  const inspect = async (p: string) => {
    const r = await fetch(`${url}/__inspect/${p}`, { headers: { "x-hl-inspect-key": INSPECT_KEY } });
    if (!r.ok) throw new Error(`inspect ${p}: ${r.status} ${await r.text()}`);
    return r.json();
  };
  return {
    url,
    proc,
    rows: (table) => inspect(`rows/${table}`).then((j: any) => (Array.isArray(j) ? j : j.rows)),
    calls: () => inspect("calls").then((j: any) => (Array.isArray(j) ? j : j.calls)),
    async signUp(email, password) {
      const r = await fetch(`${url}/auth/v1/signup`, {
        method: "POST",
        headers: { apikey: PUBLISHABLE_KEY, "content-type": "application/json" },
        body: JSON.stringify({ email, password }),
      });
      const j: any = await r.json();
      if (!r.ok || !j.access_token) throw new Error(`sign-up failed: ${r.status} ${JSON.stringify(j)}`);
      return j;
    },
  };
}

export interface Desktop {
  proc: Proc;
  home: string;
  /** The roaming data folder "Harborlume" (config.json, session.json, the bridge file). */
  dataDir: string;
  stop(): Promise<number | null>;
}

// What must be stopped while a home still exists, by home: a test's hooks run
// in the order they were added, so the home's removal (added first) would
// otherwise come before the programs that live in it are stopped.
const beforeRemoval = new Map<string, Array<() => Promise<unknown>>>();

export async function makeHome(t: TestContext): Promise<string> {
  const home = await mkdtemp(path.join(tmpdir(), "hl-e2e-"));
  beforeRemoval.set(home, []);
  t.after(async () => {
    for (const stop of (beforeRemoval.get(home) ?? []).reverse()) await stop().catch(() => undefined);
    beforeRemoval.delete(home);
    // A browser's helper processes may still be writing their profile for a
    // moment after the program that started them ended.
    await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  });
  for (const d of ["config", "data", "tmp", "programdata", "Downloads"]) await mkdir(path.join(home, d), { recursive: true });
  return home;
}

/**
 * The variables that name the machine's own buses and sound server: a program
 * under test gets them only when they name one a test made (a socket under a
 * temporary folder "hl-…"), and otherwise a socket under its home that is not
 * there, so that it never locks, powers off or plays on the machine it runs on.
 */
const MACHINE_SERVICES = ["DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "PULSE_SERVER"];
const MADE_BY_TESTS = new Set<string>();

/** Marks a bus or sound server address as one a test started (one not under a folder "hl-…"). */
export function madeByTest(address: string): string {
  MADE_BY_TESTS.add(address);
  return address;
}

export function refuseMachineServices(env: Record<string, string>, home: string): Record<string, string> {
  const out = { ...env };
  for (const name of MACHINE_SERVICES) {
    if (out[name] === undefined) {
      out[name] = name === "PULSE_SERVER" ? `unix:${path.join(home, "no-sound-server")}` : `unix:path=${path.join(home, `no-${name.toLowerCase()}`)}`;
      continue;
    }
    const socket = /^unix:(?:path=)?([^,]+)$/.exec(out[name])?.[1] ?? "";
    const ours = MADE_BY_TESTS.has(out[name]) || path.isAbsolute(socket) && !socket.includes("..") && socket.startsWith(path.join(tmpdir(), "hl-"));
    if (!ours) throw new Error(`${name}=${out[name]} names a bus or sound server this test did not make: refusing to start the program`);
  }
  // A display only of a test's own (an Xvfb it started and marked), never the
  // machine's: the desktop's clipboard and the opener act on the display named.
  if (out.DISPLAY !== undefined && out.DISPLAY !== "" && (!MADE_BY_TESTS.has(out.DISPLAY) || out.DISPLAY === process.env.DISPLAY))
    throw new Error(`DISPLAY=${out.DISPLAY} names a display this test did not make: refusing to start the program`);
  delete out.WAYLAND_DISPLAY;
  // On a test's display, Open and Show in folder stay in the journal unless the
  // test asks for xdg-open.
  if (out.DISPLAY) out.HL_OPENER ??= "journal";
  return out;
}

/**
 * The environment a tool a test runs the way a reader would (the phone, the
 * bridge) gets: the home, the backend, and a system bus of nobody's, so that a
 * phone looking for a moved PC by mDNS never asks the machine's daemon.
 */
export function toolEnv(backend: Backend, home: string, extra: NodeJS.ProcessEnv = {}): NodeJS.ProcessEnv {
  return {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: home,
    VITE_SUPABASE_URL: backend.url,
    VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY: PUBLISHABLE_KEY,
    DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${path.join(home, "no-system-bus")}`,
    ...extra,
  };
}

/** The environment the desktop program runs in for a test: every folder under `home`, the backend `backend`. */
export function desktopEnv(backend: Backend, home: string, extraEnv: Record<string, string> = {}): Record<string, string> {
  return refuseMachineServices({
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_DATA_HOME: path.join(home, "data"),
    TMPDIR: path.join(home, "tmp"),
    HL_PROGRAMDATA: path.join(home, "programdata"),
    // A signed-in, paired program sets up the helper service: it goes under
    // the home too, never into the machine's own folders.
    HL_PROGRAMFILES: path.join(home, "programfiles"),
    VITE_SUPABASE_URL: backend.url,
    VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY: PUBLISHABLE_KEY,
    ASAN_OPTIONS: "detect_leaks=0",
    ...extraEnv,
  }, home);
}

/**
 * Starts the desktop program in `home` against `backend`; resolves once it has
 * started. `wrap` is a command that execs the program's command line it is
 * given after its own arguments (so the process is the program's), such as
 * `unshare -m` with a mount of the test's.
 */
export async function startDesktop(t: TestContext, backend: Backend, home: string, extraEnv: Record<string, string> = {}, args: string[] = [], wrap: string[] = []): Promise<Desktop> {
  if (!existsSync(desktopBinary)) throw new Error(`desktop program not built: ${desktopBinary}`);
  const env = desktopEnv(backend, home, extraEnv);
  const [command, ...argv] = [...wrap, desktopBinary, ...args];
  const child = spawn(command, argv, { cwd: home, env, stdio: ["ignore", "pipe", "pipe"] });
  const proc = new Proc("desktop", child);
  t.after(() => proc.stop());
  beforeRemoval.get(home)?.push(async () => {
    await proc.stop();
    await stopHelper(env.HL_PROGRAMDATA);
  });
  const dataDir = path.join(env.XDG_CONFIG_HOME, "Harborlume");
  await waitForFile(path.join(dataDir, "config.json"), proc);
  return { proc, home, dataDir, stop: () => proc.stop() };
}

/** Ends the helper service of the service manager under `programData`, if one runs, by its process id. */
export async function stopHelper(programData: string): Promise<void> {
  const cli = path.join(buildDir, "bin", "hl-services");
  if (!existsSync(cli)) return;
  const env = { PATH: process.env.PATH ?? "/usr/bin:/bin", HL_PROGRAMDATA: programData, ASAN_OPTIONS: "detect_leaks=0" };
  try {
    const q = JSON.parse((await run(cli, ["query", "HarborlumeHelper"], { env })).stdout.trim());
    if (q.pid > 0 && (await readFile(`/proc/${q.pid}/cmdline`, "utf8")).includes("harborlume-helper")) process.kill(q.pid, "SIGKILL");
  } catch {
    /* no helper was started */
  }
}

export async function waitForFile(file: string, owner?: Proc, timeoutMs = 20_000): Promise<string> {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    if (existsSync(file)) {
      try {
        return await readFile(file, "utf8");
      } catch {
        /* renamed into place between the check and the read: try again */
      }
    }
    if (owner && owner.child.exitCode !== null) throw new Error(`${owner.name} exited before ${file} appeared:\n${owner.lines.join("\n")}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no ${file} within ${timeoutMs} ms${owner ? `; output:\n${owner.lines.join("\n")}` : ""}`);
}

/** The TCP sockets process `pid` listens on: each one's local address ("127.0.0.1", "0.0.0.0", "::") and port. */
export async function listenersOf(pid: number): Promise<Array<{ address: string; port: number }>> {
  const inodes = new Set<string>();
  for (const fd of await readdir(`/proc/${pid}/fd`).catch(() => [] as string[])) {
    const m = (await readlink(`/proc/${pid}/fd/${fd}`).catch(() => "")).match(/^socket:\[(\d+)\]$/);
    if (m) inodes.add(m[1]);
  }
  // The kernel's tables write an address as 32-bit words in the host's (little-endian) byte order.
  const text = (hex: string): string => {
    const bytes = (hex.match(/.{8}/g) ?? []).flatMap((word) => (word.match(/../g) ?? []).reverse().map((b) => parseInt(b, 16)));
    if (bytes.length === 4) return bytes.join(".");
    if (bytes.every((b) => b === 0)) return "::";
    if (bytes.slice(0, 15).every((b) => b === 0) && bytes[15] === 1) return "::1";
    return bytes.map((b) => b.toString(16).padStart(2, "0")).join("");
  };
  const out: Array<{ address: string; port: number }> = [];
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    for (const line of (await readFile(table, "utf8").catch(() => "")).split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length <= 9 || f[3] !== "0A" || !inodes.has(f[9])) continue;
      const [address, port] = f[1].split(":");
      out.push({ address: text(address), port: parseInt(port, 16) });
    }
  }
  return out;
}

/** Every file and folder under `dir`, relative to it, sorted: what a step made shows as a difference. */
export async function everything(dir: string): Promise<string[]> {
  return (await readdir(dir, { recursive: true })).map(String).sort();
}

/** Polls `fn` until it returns a truthy value. */
export async function eventually<T>(fn: () => Promise<T | undefined | null | false>, what: string, timeoutMs = 15_000): Promise<T> {
  const until = Date.now() + timeoutMs;
  let last: unknown;
  while (Date.now() < until) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last}` : ""}`);
}

/** A loopback port nothing listens on at the moment. */
export async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const port = (s.address() as AddressInfo).port;
      s.close(() => resolve(port));
    });
  });
}

// A plain TCP connection to a port of the desktop from `localAddress` (any
// 127.x is loopback), which records when the desktop closes it; `first` is
// written as soon as it is connected.
export interface RawConnection {
  socket: Socket;
  closed: () => boolean;
}
export function rawConnection(port: number, localAddress: string, first?: Buffer | string): Promise<RawConnection> {
  return new Promise((resolve, reject) => {
    let closed = false;
    const socket = tcpConnect({ host: "127.0.0.1", port, localAddress });
    socket.on("close", () => (closed = true));
    socket.on("data", () => {});
    socket.once("error", reject);
    socket.once("connect", () => {
      socket.off("error", reject);
      socket.on("error", () => {});
      if (first) socket.write(first);
      resolve({ socket, closed: () => closed });
    });
  });
}

/** Starts Xvfb on a display number it picks itself; resolves with ":N", marked as the test's. */
export async function startXvfb(t: TestContext, screen = "1280x800x24"): Promise<string> {
  const child = spawn("/usr/bin/Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", screen], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const proc = new Proc("Xvfb", child);
  t.after(() => proc.stop());
  return new Promise<string>((resolve, reject) => {
    let text = "";
    (child.stdio[3] as NodeJS.ReadableStream).on("data", (c: Buffer) => {
      text += c.toString();
      if (text.includes("\n")) resolve(madeByTest(":" + text.trim()));
    });
    child.on("exit", () => reject(new Error("Xvfb ended at start")));
  });
}
