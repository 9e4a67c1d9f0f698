// The desktop services of a session, started beside a test and never the
// machine's own: a system bus and a session bus (dbus-daemon with a
// configuration of the test's own) with the logind and screen-saver stand-in
// of tools/session_services on them, and on request a sound server of its own
// (pulseaudio with a null sink). Each is stopped by its process id when the
// test ends, and the folder is removed.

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
  const address: Record<string, string> = {};
  for (const type of ["system", "session"]) {
    const socket = path.join(dir, `${type}-bus`);
    await writeFile(path.join(dir, `${type}.conf`), busConfig(type, socket));
    const bus = new Proc(`${type} bus`, spawn("/usr/bin/dbus-daemon", ["--nofork", "--nopidfile", `--config-file=${path.join(dir, `${type}.conf`)}`], { stdio: ["ignore", "pipe", "pipe"] }));
    t.after(() => bus.stop());
    await eventually(async () => existsSync(socket), `the test's ${type} bus`);
    address[type] = `unix:path=${socket}`;
  }
  const script = path.join(repoRoot, "tools", "session_services", "session_services.py");
  const child = spawn("/usr/bin/python3", [script, "--system", address.system, "--session", address.session], { stdio: ["pipe", "pipe", "pipe"] });
  const standin = new Proc("session services", child);
  t.after(async () => {
    child.stdin?.end();
    await standin.stop();
  });
  await standin.waitFor(/"event": "ready"/);

  const env: Record<string, string> = {
    DBUS_SYSTEM_BUS_ADDRESS: address.system,
    DBUS_SESSION_BUS_ADDRESS: address.session,
    PULSE_SERVER: `unix:${path.join(dir, "no-sound-server")}`,
  };
  const pactl = async (...args: string[]) => (await run("/usr/bin/pactl", args, {
    // Its own HOME too: a client without one keeps a cookie in the account's.
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: dir, XDG_CONFIG_HOME: path.join(dir, "config"), PULSE_SERVER: env.PULSE_SERVER },
  })).stdout.trim();
  if (options.soundServer) {
    const runtime = path.join(dir, "run");
    await mkdir(runtime, { mode: 0o700 });
    const socket = path.join(dir, "pulse.sock");
    const pulse = new Proc("pulseaudio", spawn("/usr/bin/pulseaudio", ["-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
      "-L", "module-null-sink", "-L", `module-native-protocol-unix socket=${socket} auth-anonymous=1`], {
      env: { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: dir, XDG_RUNTIME_DIR: runtime, XDG_CONFIG_HOME: path.join(dir, "config"), DBUS_SESSION_BUS_ADDRESS: address.session, DBUS_SYSTEM_BUS_ADDRESS: address.system },
      stdio: ["ignore", "pipe", "pipe"],
    }));
    t.after(() => pulse.stop());
    env.PULSE_SERVER = `unix:${socket}`;
    await eventually(async () => (await pactl("get-default-sink").catch(() => "")) === "null", "the test's sound server", 20_000);
  }

  const calls = () => standin.lines.filter((l) => l.includes('"event": "call"')).map((l) => JSON.parse(l) as StandinCall);
  return {
    env,
    calls,
    waitCall: (method, times = 1) => eventually(async () => {
      const c = calls();
      return c.filter((x) => x.method === method).length >= times && c;
    }, `${times} ${method} call(s) on the test's bus`),
    set: async (key, value) => {
      const before = standin.lines.filter((l) => l.includes('"event": "ok"')).length;
      child.stdin?.write(`${JSON.stringify({ cmd: "set", key, value })}\n`);
      await eventually(async () => standin.lines.filter((l) => l.includes('"event": "ok"')).length > before, "the stand-in's new setting");
    },
    emit: async (signal, value = null) => {
      const before = standin.lines.filter((l) => l.includes('"event": "ok"')).length;
      child.stdin?.write(`${JSON.stringify({ cmd: "emit", signal, value })}\n`);
      await eventually(async () => standin.lines.filter((l) => l.includes('"event": "ok"')).length > before, `logind's ${signal}`);
    },
    pactl,
  };
}
