// scripts/run.sh, the command behind `make run`, as a person uses it: a first
// run starts the stand-ins and the program; a second run while it runs uses
// the stand-ins already there and hands over to the running program. The
// stand-ins get ports and a folder of this test's own.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFile } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import path from "node:path";
import { buildDir, freePort, makeHome, Proc, refuseMachineServices, repoRoot, waitForFile } from "./harness.js";

const runScript = path.join(repoRoot, "scripts", "run.sh");

async function runEnv(home: string): Promise<Record<string, string>> {
  const backendPort = await freePort();
  // The program run.sh starts gets no bus or sound server of the machine's.
  return refuseMachineServices({
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_DATA_HOME: path.join(home, "data"),
    TMPDIR: path.join(home, "tmp"),
    HL_RUN_DIR: path.join(home, "run"),
    HL_RUN_BACKEND_PORT: String(backendPort),
    HL_RUN_FEED_PORT: String(await freePort()),
    VITE_SUPABASE_URL: `http://127.0.0.1:${backendPort}`,
    HL_WINDOW: "none",
    HL_LAN_IP: "127.0.0.1",
    ASAN_OPTIONS: "detect_leaks=0",
  }, home);
}

function startRun(name: string, env: Record<string, string>): Proc {
  return new Proc(name, spawn("bash", [runScript, buildDir], { cwd: repoRoot, env, stdio: ["ignore", "pipe", "pipe"] }));
}

async function answers(url: string): Promise<boolean> {
  return fetch(url).then(() => true, () => false);
}

test("a second make run hands over to the running program and leaves the stand-ins alone", async (t) => {
  const home = await makeHome(t);
  const env = await runEnv(home);
  const backendUrl = env.VITE_SUPABASE_URL!;
  const first = startRun("run 1", env);
  let desktopPid = 0;
  t.after(async () => {
    if (desktopPid > 0) {
      try {
        process.kill(desktopPid, "SIGTERM");
      } catch {
        /* already gone */
      }
    }
    // run.sh stops its stand-ins, by their process ids, when the program has ended.
    await first.stop(20_000);
  });
  await first.waitFor(/🌐 local backend stand-in at /, 30_000);
  await first.waitFor(/Harborlume desktop started/, 60_000);
  const bridge = JSON.parse(await waitForFile(path.join(env.XDG_CONFIG_HOME!, "Harborlume", "page-bridge.json"), first));
  desktopPid = bridge.pid;

  // The machine-wide folders are the run's own, not /var/lib and /opt.
  const environ = (await readFile(`/proc/${desktopPid}/environ`, "utf8")).split("\0");
  assert.ok(environ.includes(`HL_PROGRAMDATA=${path.join(home, ".hl-machine")}`), environ.join(" "));
  assert.ok(environ.includes(`HL_PROGRAMFILES=${path.join(home, ".hl-machine", "programs")}`));

  const log = path.join(env.HL_RUN_DIR!, "devbackend.log");
  const before = await readFile(log);
  assert.match(before.toString(), /listening/);

  const second = startRun("run 2", env);
  const startedAt = Date.now();
  assert.equal(await second.exited, 0, second.lines.join("\n"));
  assert.ok(Date.now() - startedAt < 15_000, "the second run ends at once");
  const said = second.lines.join("\n");
  assert.match(said, /🌐 local backend stand-in already running at /);
  assert.match(said, /update site stand-in already running/);
  assert.match(said, /➡️ Harborlume is already running: handed the arguments to it/);
  assert.doesNotMatch(said, /EADDRINUSE|❌/);

  // The running stand-in's log is as it was (not emptied, no hole of NUL bytes),
  // and the stand-in and the program still answer.
  const after = await readFile(log);
  assert.ok(after.subarray(0, before.length).equals(before), "the log keeps what it held");
  assert.ok(!after.includes(0), "the log has no NUL bytes");
  assert.ok(await answers(`${backendUrl}/`), "the stand-in still answers");
  assert.equal(first.child.exitCode, null, "the first run goes on");

  // Ending the program ends the first run, which stops its stand-ins.
  process.kill(desktopPid, "SIGTERM");
  assert.equal(await first.exited, 0, first.lines.join("\n"));
  desktopPid = 0;
  assert.ok(!(await answers(`${backendUrl}/`)), "the stand-in is stopped with the run that started it");
});

test("make run says at once when the stand-in's port is another program's", async (t) => {
  const home = await makeHome(t);
  const env = await runEnv(home);
  const squatter: Server = createServer((_req, res) => res.end("not a backend"));
  await new Promise<void>((resolve) => squatter.listen(Number(env.HL_RUN_BACKEND_PORT), "127.0.0.1", resolve));
  t.after(() => new Promise((r) => squatter.close(r)));
  const run = startRun("run", env);
  t.after(() => run.stop());
  assert.equal(await run.exited, 1);
  // It names the holder (this test's own process) and the knob that moves the stand-in.
  const said = run.lines.join("\n");
  assert.match(said, new RegExp(`❌ 127\\.0\\.0\\.1:\\d+ is taken by \\S+ \\(process ${process.pid}\\), which is not the local backend stand-in`));
  assert.match(said, /HL_RUN_BACKEND_PORT=<port> make run/);
  assert.doesNotMatch(run.lines.join("\n"), /Harborlume desktop started/);
});
