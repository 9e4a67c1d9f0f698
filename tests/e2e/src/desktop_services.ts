// The desktop services of a session, started beside a test and never the
// machine's own: a system bus and a session bus (dbus-daemon with a
// configuration of the test's own) with the logind and screen-saver stand-in
// of tools/session_services on them, and on request a sound server of its own
// (pulseaudio with a null sink). A test may take one away and bring it back
// at the same address while the program runs. Each is stopped by its process
// id when the test ends, and the folder is removed.

import { execFile, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import type { TestContext } from "node:test";
import { promisify } from "node:util";
import { eventually, Proc, repoRoot } from "./harness.js";

const run = promisify(execFile);

export const SERVICE_TOOLS = ["/usr/bin/dbus-daemon", "/usr/bin/python3", "/usr/bin/pulseaudio", "/usr/bin/pactl"];

export interface StandinCall {
  interface: string;
  method: string;
  args: unknown[];
  answer: string;
}

/** What a test can take away and bring back: the logind and screen-saver stand-in, the session bus, the sound server. */
export type Service = "session services" | "session bus" | "sound server";

export interface DesktopServices {
  /** DBUS_SYSTEM_BUS_ADDRESS, DBUS_SESSION_BUS_ADDRESS and PULSE_SERVER for the program. */
  env: Record<string, string>;
  calls(): StandinCall[];
  /** Resolves once `method` has been called `times` times in all. */
  waitCall(method: string, times?: number): Promise<StandinCall[]>;
  /** Changes what the stand-in answers (see tools/session_services). */
  set(key: string, value: unknown): Promise<void>;
  /** Plays one of logind's signals (PrepareForSleep, PrepareForShutdown, Lock, Unlock, LockedHint). */
  emit(signal: string, value?: unknown): Promise<void>;
  pactl(...args: string[]): Promise<string>;
  /** Stops the service by its process id and waits until it has gone. */
  stop(service: Service): Promise<void>;
  /** Starts it again at the same address, as it was at first; resolves once it answers. */
  start(service: Service): Promise<void>;
}

function busConfig(type: string, socket: string): string {
  return `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>${type}</type><listen>unix:path=${socket}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
`;
}

export async function startDesktopServices(t: TestContext, options: { soundServer?: boolean } = {}): Promise<DesktopServices> {
  const dir = await mkdtemp(path.join(tmpdir(), "hl-services-"));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const running = new Map<string, Proc>();
  t.after(async () => {
    // The stand-in first (end of input), then what it runs on.
    for (const name of ["session services", "sound server", "session bus", "system bus"]) {
      const proc = running.get(name);
      if (name === "session services") proc?.child.stdin?.end();
      await proc?.stop();
    }
  });
  const address: Record<string, string> = {};
  const startBus = async (type: string) => {
    const socket = path.join(dir, `${type}-bus`);
    await writeFile(path.join(dir, `${type}.conf`), busConfig(type, socket));
    running.set(`${type} bus`, new Proc(`${type} bus`, spawn("/usr/bin/dbus-daemon", ["--nofork", "--nopidfile", `--config-file=${path.join(dir, `${type}.conf`)}`], { stdio: ["ignore", "pipe", "pipe"] })));
    await eventually(async () => existsSync(socket), `the test's ${type} bus`);
    address[type] = `unix:path=${socket}`;
  };
  for (const type of ["system", "session"]) await startBus(type);

  // Every stand-in's record, the ones before a restart included.
  const standinLines: string[][] = [];
  const script = path.join(repoRoot, "tools", "session_services", "session_services.py");
  const startStandin = async () => {
    const child = spawn("/usr/bin/python3", [script, "--system", address.system, "--session", address.session], { stdio: ["pipe", "pipe", "pipe"] });
    const standin = new Proc("session services", child);
    running.set("session services", standin);
    standinLines.push(standin.lines);
    await standin.waitFor(/"event": "ready"/);
  };
  await startStandin();

  const env: Record<string, string> = {
    DBUS_SYSTEM_BUS_ADDRESS: address.system,
    DBUS_SESSION_BUS_ADDRESS: address.session,
    PULSE_SERVER: `unix:${path.join(dir, "no-sound-server")}`,
  };
  const pactl = async (...args: string[]) => (await run("/usr/bin/pactl", args, {
    // Its own HOME too: a client without one keeps a cookie in the account's.
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: dir, XDG_CONFIG_HOME: path.join(dir, "config"), PULSE_SERVER: env.PULSE_SERVER },
  })).stdout.trim();
  const runtime = path.join(dir, "run");
  const pulseSocket = path.join(dir, "pulse.sock");
  const startSoundServer = async () => {
    await mkdir(runtime, { mode: 0o700, recursive: true });
    running.set("sound server", new Proc("pulseaudio", spawn("/usr/bin/pulseaudio", ["-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
      "-L", "module-null-sink", "-L", `module-native-protocol-unix socket=${pulseSocket} auth-anonymous=1`], {
      env: { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: dir, XDG_RUNTIME_DIR: runtime, XDG_CONFIG_HOME: path.join(dir, "config"), DBUS_SESSION_BUS_ADDRESS: address.session, DBUS_SYSTEM_BUS_ADDRESS: address.system },
      stdio: ["ignore", "pipe", "pipe"],
    })));
    env.PULSE_SERVER = `unix:${pulseSocket}`;
    await eventually(async () => (await pactl("get-default-sink").catch(() => "")) === "null", "the test's sound server", 20_000);
  };
  if (options.soundServer) await startSoundServer();

  const starters: Record<Service, () => Promise<void>> = {
    "session services": startStandin,
    "session bus": () => startBus("session"),
    "sound server": startSoundServer,
  };
  const current = () => standinLines.flat();
  const calls = () => current().filter((l) => l.includes('"event": "call"')).map((l) => JSON.parse(l) as StandinCall);
  return {
    env,
    calls,
    waitCall: (method, times = 1) => eventually(async () => {
      const c = calls();
      return c.filter((x) => x.method === method).length >= times && c;
    }, `${times} ${method} call(s) on the test's bus`),
    set: async (key, value) => {
      const standin = running.get("session services")!;
      const before = standin.lines.filter((l) => l.includes('"event": "ok"')).length;
      standin.child.stdin?.write(`${JSON.stringify({ cmd: "set", key, value })}\n`);
      await eventually(async () => standin.lines.filter((l) => l.includes('"event": "ok"')).length > before, "the stand-in's new setting");
    },
    emit: async (signal, value = null) => {
      const standin = running.get("session services")!;
      const before = standin.lines.filter((l) => l.includes('"event": "ok"')).length;
      standin.child.stdin?.write(`${JSON.stringify({ cmd: "emit", signal, value })}\n`);
      await eventually(async () => standin.lines.filter((l) => l.includes('"event": "ok"')).length > before, `logind's ${signal}`);
    },
    pactl,
    stop: async (service) => {
      const proc = running.get(service);
      if (service === "session services") proc?.child.stdin?.end();
      await proc?.stop();
    },
    start: (service) => starters[service](),
  };
}
