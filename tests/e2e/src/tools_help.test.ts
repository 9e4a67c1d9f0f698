// The tools' --help as a newcomer types it, from the repository's folder:
// each says what it takes (its commands, flags and variables), exits 0 and
// makes nothing. (The desktop program's, the helper's and hl-services' are
// in startup.test and helper_help.test.) And Ctrl-C ends the BlueZ stand-in
// without a traceback.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import { everything, makeHome, Proc, repoRoot } from "./harness.js";

const python = "/usr/bin/python3";
const bluezPhone = path.join(repoRoot, "tools", "bluez_phone", "bluez_phone.py");

function run(program: string, args: string[], home: string): Promise<{ code: number; out: string; err: string }> {
  const env = { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: home };
  return new Promise((resolve) => {
    execFile(program, args, { cwd: repoRoot, env, timeout: 30_000 }, (e, stdout, stderr) => {
      resolve({ code: e ? (typeof e.code === "number" ? e.code : 1) : 0, out: stdout, err: stderr });
    });
  });
}

test("every tool's --help says what it takes and makes nothing", async (t) => {
  const home = await makeHome(t);
  const before = await everything(home);
  const node = process.execPath;
  const cases: Array<[string, string[], RegExp[]]> = [
    [node, ["tools/phone/bin/phone.js", "--help"], [/^usage: phone /, /\bpair\b/, /\bfetch\b/, /--state/, /HL_PHONE_EMAIL/]],
    [node, ["tools/bridge/bin/bridge.js", "--help"], [/^usage: bridge /, /\bsignin\b/, /\binvoke\b/, /--signup/]],
    [node, ["tools/devbackend/dist/main.js", "--help"], [/^usage: node dist\/main\.js /, /--db/, /HL_DEV_MAILBOX/, /HL_DEV_REQUIRE_REAUTH/]],
    [node, ["tools/devbackend/dist/feed_main.js", "--help"], [/^usage: node dist\/feed_main\.js /, /--dir/]],
    [python, [bluezPhone, "--help"], [/^usage: bluez_phone\.py /, /--bus/, /--address/, /--name/, /"cmd": "notify"/, /"cmd": "battery"/, /Ctrl-C/]],
  ];
  for (const [program, args, words] of cases) {
    const name = args.join(" ");
    if (program === python && !existsSync(python)) continue;
    const r = await run(program, args, home);
    assert.equal(r.code, 0, `${name}: ${r.err}`);
    for (const w of words) assert.match(r.out, w, name);
    assert.deepEqual(await everything(home), before, `${name} made nothing`);
  }
});

test("Ctrl-C ends the BlueZ stand-in quietly", { skip: ![python, "/usr/bin/dbus-daemon"].every(existsSync) && "python3 or dbus-daemon missing" }, async (t) => {
  const home = await makeHome(t);
  const bus = new Proc("dbus-daemon", spawn("/usr/bin/dbus-daemon", ["--session", "--nofork", "--print-address=1"], { env: { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: home }, stdio: ["ignore", "pipe", "pipe"] }));
  t.after(() => bus.stop());
  const address = (await bus.waitFor(/^(unix:\S+)$/))[1];
  const child = spawn(python, [bluezPhone, "--bus", address], { stdio: ["pipe", "pipe", "pipe"] });
  const phone = new Proc("bluez_phone", child);
  t.after(() => phone.stop());
  await phone.waitFor(/"event": "ready"/);
  child.kill("SIGINT");
  assert.equal(await phone.exited, 0);
  assert.doesNotMatch(phone.lines.join("\n"), /Traceback|KeyboardInterrupt/);
});
