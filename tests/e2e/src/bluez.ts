// The BlueZ stand-in (tools/bluez_phone) for end-to-end tests: a private
// D-Bus bus of the test's own, with the stand-in playing an iPhone on it. The
// desktop program is pointed at it as its system bus. Both are stopped by
// their process ids when the test ends.

import { spawn } from "node:child_process";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import type { TestContext } from "node:test";
import { Proc, repoRoot } from "./harness.js";

export interface PhoneEvent {
  event: string;
  [key: string]: unknown;
}

export class BluezPhone {
  readonly events: PhoneEvent[] = [];
  constructor(readonly busAddress: string, private readonly proc: Proc) {
    for (const line of proc.lines) this.take(line);
    proc.child.stdout?.on("data", () => {
      for (const line of proc.lines.slice(this.seen)) this.take(line);
    });
  }
  private seen = 0;
  private take(line: string) {
    this.seen++;
    try {
      const e = JSON.parse(line);
      if (e && typeof e.event === "string") this.events.push(e);
    } catch {
      /* a line that is not an event (a warning) */
    }
  }

  send(command: Record<string, unknown>) {
    this.proc.child.stdin?.write(JSON.stringify(command) + "\n");
  }

  /** The first event named so whose fields match, already seen or to come. */
  async waitFor(name: string, fields: Record<string, unknown> = {}, timeoutMs = 15_000): Promise<PhoneEvent> {
    const until = Date.now() + timeoutMs;
    for (;;) {
      const hit = this.events.find((e) => e.event === name && Object.entries(fields).every(([k, v]) => JSON.stringify(e[k]) === JSON.stringify(v)));
      if (hit) return hit;
      if (Date.now() > until) throw new Error(`no phone event ${name} ${JSON.stringify(fields)}; events:\n${this.events.map((e) => JSON.stringify(e)).join("\n")}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }
}

export async function startBluezPhone(t: TestContext): Promise<BluezPhone> {
  const dir = await mkdtemp(path.join(tmpdir(), "hl-bluez-"));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const socket = path.join(dir, "bus");
  await writeFile(
    path.join(dir, "bus.conf"),
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=${socket}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
`,
  );
  const bus = new Proc("dbus-daemon", spawn("/usr/bin/dbus-daemon", ["--nofork", `--config-file=${path.join(dir, "bus.conf")}`], { stdio: ["ignore", "pipe", "pipe"] }));
  t.after(() => bus.stop());
  const until = Date.now() + 5_000;
  while (!existsSync(socket)) {
    if (Date.now() > until) throw new Error(`the private bus did not start:\n${bus.lines.join("\n")}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  const address = `unix:path=${socket}`;
  const python = process.env.HL_PYTHON ?? "/usr/bin/python3";
  const child = spawn(python, [path.join(repoRoot, "tools", "bluez_phone", "bluez_phone.py"), "--bus", address], {
    stdio: ["pipe", "pipe", "pipe"],
  });
  const proc = new Proc("bluez_phone", child);
  t.after(() => {
    child.stdin?.end();
    return proc.stop();
  });
  await proc.waitFor(/"event": "ready"/, 10_000);
  return new BluezPhone(address, proc);
}
