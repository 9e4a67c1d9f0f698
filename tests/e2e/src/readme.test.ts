// The README's steps for trying the program with the simulated phone, run as
// a person would type them: each command of its "Trying it" section, in
// order, in a home folder of its own (the default data folders, as the README
// names them), against the desktop program started as the README starts it.
// A comment `# shows "<text>"` after a command is what it must print.

import { test, type TestContext } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readdir, readFile, rm } from "node:fs/promises";
import path from "node:path";
import { existsSync } from "node:fs";
import { buildDir, type Desktop, eventually, freePort, makeHome, PUBLISHABLE_KEY, repoRoot, startBackend, startDesktop, startXvfb, toolEnv, waitForFile } from "./harness.js";
import { SERVICE_TOOLS, startDesktopServices } from "./desktop_services.js";
import { helperProcesses, services } from "./helper_service.js";
import { connect } from "harborlume-bridge";

/** The commands of the README's section, continuation lines joined. */
export function readmeSteps(readme: string, section: string): string[] {
  const start = readme.indexOf(`## ${section}`);
  assert.ok(start >= 0, `the README has a section "${section}"`);
  const end = readme.indexOf("\n## ", start + 1);
  const body = readme.slice(start, end < 0 ? undefined : end);
  const steps: string[] = [];
  let pending = "";
  for (const line of body.split("\n")) {
    if (!line.startsWith("    ")) continue;
    const text = line.slice(4);
    pending = pending ? `${pending.slice(0, -1)} ${text.trim()}` : text;
    if (!pending.endsWith("\\")) {
      steps.push(pending);
      pending = "";
    }
  }
  return steps;
}

function run(command: string, env: NodeJS.ProcessEnv): Promise<{ code: number; out: string }> {
  return new Promise((resolve) => {
    execFile("bash", ["-c", command], { cwd: repoRoot, env, timeout: 30_000 }, (err, stdout, stderr) => {
      const code = err ? (typeof err.code === "number" ? err.code : 1) : 0;
      resolve({ code, out: `${stdout}${stderr}` });
    });
  });
}

// The browser of the window may reach nothing but loopback.
const browserArgs = "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1";
const haveWindowTools = ["/usr/bin/Xvfb", "/usr/bin/chromium", "/usr/bin/xclip"].every((p) => existsSync(p));

/** The established TCP connections to local port `port` (in this test's own network namespace). */
async function establishedTo(port: number): Promise<number> {
  let n = 0;
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    for (const line of (await readFile(table, "utf8").catch(() => "")).split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 3 && f[3] === "01" && parseInt(f[1].split(":")[1] ?? "", 16) === port) n++;
    }
  }
  return n;
}

/**
 * Runs the walk-through's steps as typed, against a program started as the
 * README starts it, with `session` added to the program's environment and the
 * reader's (a display, for the windowed run); resolves with the program.
 */
async function walkThrough(t: TestContext, session: Record<string, string> = {}): Promise<Desktop> {
  const readme = await readFile(path.join(repoRoot, "README.md"), "utf8");
  const steps = readmeSteps(readme, "Trying it with the simulated phone");
  // The first step starts the desktop program; this test starts it itself,
  // with the same setting.
  const start = steps.shift() ?? "";
  assert.match(start, /^HL_LAN_IP=127\.0\.0\.1 make run$/);
  assert.ok(steps.length >= 5, `the walk-through has its steps: ${steps.join(" | ")}`);
  assert.ok(steps.some((s) => /#\s*shows "/.test(s)), "the walk-through shows what the phone receives");

  // The walk-through makes its clip in the repository's folder, where it is run;
  // one left by an earlier run would make ffmpeg ask before overwriting it.
  const clip = path.join(repoRoot, "clip.h264");
  await rm(clip, { force: true });
  t.after(() => rm(clip, { force: true }));

  const backend = await startBackend(t);
  const home = await makeHome(t);
  // The README's paths are the default folders of a fresh account.
  const folders = { HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"), XDG_DATA_HOME: path.join(home, ".local", "share") };
  const desktop = await startDesktop(t, backend, home, { ...folders, ...session, HL_LAN_IP: "127.0.0.1" });
  // As the reader does, the steps begin once the program said it started,
  // and with a window, once its page is there.
  await desktop.proc.waitFor(/Harborlume desktop started/, 60_000);
  if (session.DISPLAY) {
    await desktop.proc.waitFor(/✅ Main window shown/, 60_000);
    const bridge = JSON.parse(await waitForFile(path.join(folders.XDG_CONFIG_HOME, "Harborlume", "page-bridge.json"), desktop.proc));
    await eventually(async () => (await establishedTo(bridge.port)) > 0, "the window's page connected to the page bridge", 60_000);
  }

  const env = toolEnv(backend, home, session.DISPLAY ? { DISPLAY: session.DISPLAY } : {});
  let lastPhonePush = 0;
  for (const step of steps) {
    // The PC's clipboard takes no copy within 1.5 s of the phone writing it,
    // which a person typing the next command never meets; nor does this test.
    if (step.includes("Harborlume/clipboard/")) {
      const wait = lastPhonePush + 1_600 - Date.now();
      if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    }
    const shows = step.match(/#\s*shows "([^"]+)"/)?.[1];
    // What the PC copies reaches the phone a moment later (the listener
    // waits for the copy to settle), as it would for a person typing.
    const until = Date.now() + 5_000;
    for (;;) {
      const { code, out } = await run(step, env);
      assert.equal(code, 0, `${step}\n${out}\nthe program said:\n${desktop.proc.lines.join("\n")}`);
      if (step.includes("clip push")) lastPhonePush = Date.now();
      if (shows === undefined || out.includes(shows)) break;
      assert.ok(Date.now() < until, `${step}\nprinted:\n${out}`);
      await new Promise((r) => setTimeout(r, 250));
    }
  }
  return desktop;
}

test("every step of the README's walk-through works", async (t) => {
  await walkThrough(t);
});

// The machine most readers have: a display, so `make run` opens the window,
// whose page must not undo `bridge signin`: the program stays signed in
// through the walk-through and after it.
test("the walk-through works with the window open, and the program stays signed in", { skip: !haveWindowTools && "Xvfb, chromium or xclip missing" }, async (t) => {
  const display = await startXvfb(t);
  const desktop = await walkThrough(t, { DISPLAY: display, NO_AT_BRIDGE: "1", HL_BROWSER_EXTRA_ARGS: browserArgs });
  const lines = desktop.proc.lines;
  let signedIn = -1;
  lines.forEach((l, i) => (signedIn = l.startsWith("🔓 Signed in") ? i : signedIn));
  assert.ok(signedIn >= 0, "bridge signin signed the program in");
  assert.deepEqual(lines.slice(signedIn).filter((l) => l.startsWith("🔒 Signed out")), [], "the window's page signed the program out");
  // And the phone is still served once the walk-through is over.
  const health = await run("node tools/phone/bin/phone.js health", {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: desktop.home,
    DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${path.join(desktop.home, "no-system-bus")}`,
  });
  assert.equal(health.code, 0, `${health.out}\nthe program said:\n${lines.join("\n")}`);
});

// The same walk-through on a session that has the desktop's services (a system
// and a session bus of the test's own with the logind and screen-saver
// stand-ins, a sound server with a null sink): its PC words land there, and
// the action journal stays empty.
test("the walk-through's PC words reach the desktop's services, not the journal", { skip: !SERVICE_TOOLS.every(existsSync) && "dbus-daemon, python3 or pulseaudio missing" }, async (t) => {
  const readme = await readFile(path.join(repoRoot, "README.md"), "utf8");
  const steps = readmeSteps(readme, "Trying it with the simulated phone");
  steps.shift();
  const services = await startDesktopServices(t, { soundServer: true });
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const folders = { HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"), XDG_DATA_HOME: path.join(home, ".local", "share") };
  const desktop = await startDesktop(t, backend, home, { ...folders, ...services.env, HL_LAN_IP: "127.0.0.1" });
  await desktop.proc.waitFor(/^🖥️ PC actions: logind, MPRIS, PulseAudio; clipboard: folder \(no display\); opener: journal \(no desktop session\)$/);
  const env = toolEnv(backend, home);
  const words = steps.filter((s) => /phone\.js (pair|health|command) /.test(s) || s.includes("bridge.js signin"));
  assert.ok(words.some((s) => s.includes("phone.js command lock")), "the walk-through locks the PC");
  for (const step of words) {
    const { code, out } = await run(step, env);
    assert.equal(code, 0, `${step}\n${out}`);
  }
  const lock = (await services.waitCall("LockSession")).find((c) => c.method === "LockSession");
  assert.deepEqual(lock?.args, ["c2"]);
  await desktop.proc.waitFor(/🖥️ PC action lock: logind LockSession c2/);
  // The other PC words, as the phone sends them.
  const phone = (word: string) => run(`node tools/phone/bin/phone.js command ${word}`, env);
  await services.pactl("set-sink-volume", "@DEFAULT_SINK@", "50%");
  for (const word of ["volume_up", "sleep"]) assert.equal((await phone(word)).code, 0, word);
  await services.waitCall("Suspend");
  await eventually(async () => (await services.pactl("get-sink-volume", "@DEFAULT_SINK@")).includes("55%"), "one step up on the default output");
  assert.equal(existsSync(path.join(home, ".local", "share", "Harborlume", "host-actions.log")), false, "nothing in the journal");
});

// The helper section, typed back to back as written: the wait it shows holds
// the steps after it until the helper takes commands, so the phone's shutdown
// is carried out by the helper, not by the desktop program in its place.
test("the README's helper section works typed back to back", async (t) => {
  const readme = await readFile(path.join(repoRoot, "README.md"), "utf8");
  const steps = readmeSteps(readme, "Trying the helper service");
  // The section starts the program with the journal for the PC actions, so
  // that the phone's shutdown never reaches a reader's machine.
  const startLine = steps.shift() ?? "";
  assert.match(startLine, /^HL_PC_ACTIONS=journal HL_LAN_IP=127\.0\.0\.1 make run$/);
  const walk = readmeSteps(readme, "Trying it with the simulated phone");
  const signIn = walk.find((s) => s.includes("bridge.js signin")) ?? "";
  const pair = walk.find((s) => s.includes("phone.js pair")) ?? "";
  assert.ok(signIn && pair, "the walk-through signs in and pairs");

  const backend = await startBackend(t);
  const home = await makeHome(t);
  // The machine folders `make run` gives the helper, and a port of its own.
  const machine = {
    HL_PROGRAMDATA: path.join(home, ".hl-machine"),
    HL_PROGRAMFILES: path.join(home, ".hl-machine", "programs"),
    HL_HELPER_IPC_PORT: String(await freePort()),
    HL_HELPER_API_BASE: backend.url,
  };
  const folders = { HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"), XDG_DATA_HOME: path.join(home, ".local", "share") };
  const desktop = await startDesktop(t, backend, home, { ...folders, ...machine, HL_LAN_IP: "127.0.0.1", HL_PC_ACTIONS: "journal" });
  // As the reader does, the steps begin once the program says it started.
  await desktop.proc.waitFor(/Harborlume desktop started/);
  await waitForFile(path.join(folders.XDG_CONFIG_HOME, "Harborlume", "page-bridge.json"), desktop.proc);
  const svc = services(home, { ...machine });
  const helper = helperProcesses(t, svc);
  t.after(async () => {
    await helper().catch(() => undefined);
  });

  const env = toolEnv(backend, home, { ASAN_OPTIONS: "detect_leaks=0" });
  // "Sign in and pair as above."
  const signedIn = await run(signIn, env);
  assert.equal(signedIn.code, 0, signedIn.out);
  const userId = signedIn.out.match(/\(user id ([0-9a-f-]+)\)/)?.[1];
  assert.ok(userId, signedIn.out);
  const paired = await run(pair, env);
  assert.equal(paired.code, 0, paired.out);

  const said: string[] = [];
  for (const written of steps) {
    // The user id `bridge signin` printed, and the tests' own build folder.
    const step = written.replaceAll("<user id>", userId).replaceAll("build/release/", `${buildDir}/`);
    const { code, out } = await run(step, env);
    said.push(`$ ${step}\n${out}`);
    assert.equal(code, 0, said.join("\n"));
    const prints = written.match(/#\s*prints (\S+)/)?.[1];
    if (prints !== undefined) assert.equal(out.trim(), prints, said.join("\n"));
    if (step.includes("phone.js command shutdown")) assert.match(out, /through its helper/, said.join("\n"));
    if (step.includes("systemprofile") && step.includes("host-actions.log")) assert.match(out, /shutdown/, said.join("\n"));
  }

  // The queue's story, as the section tells it: the program frozen by the
  // id its bridge file names, the phone gets no answer, and a queued word is
  // carried out by the helper once the program has been silent for 15 s.
  const story = readme.slice(readme.indexOf("## Trying the helper service"), readme.indexOf("## When something fails"));
  const freeze = story.match(/`(kill -STOP [^`]+)`/)?.[1];
  const queue = story.match(/`(node tools\/phone\/bin\/phone\.js queue [^`]+)`/)?.[1];
  assert.ok(freeze && queue, "the section tells how to freeze the program and queue a word");
  // The reader sends a heartbeat and waits for the two lines the section
  // names before freezing the program.
  const beat = story.match(/`(node tools\/phone\/bin\/phone\.js health)`/)?.[1];
  assert.ok(beat, "the section names the heartbeat that hands the helper its queue key");
  assert.equal((await run(beat, env)).code, 0);
  for (const line of ["🔐 helper credential registered", "🔐 helper has the pairing key for sealed queued commands"]) {
    assert.ok(story.includes(`"${line}"`), `the section names "${line}"`);
    await desktop.proc.waitFor(new RegExp(`^${line}$`), 60_000);
  }
  const frozen = await run(freeze, env);
  assert.equal(frozen.code, 0, frozen.out);
  t.after(() => desktop.proc.child.kill("SIGCONT"));
  const silent = await run("node tools/phone/bin/phone.js command lock", env);
  assert.match(silent.out, /Could not reach the desktop program at 127\.0\.0\.1:\d+: timed out\./);
  assert.ok(story.includes(silent.out.match(/Could not reach .+ timed out\./)![0].replace(/:\d+:/, ":5000:")), "the README says what the phone prints");
  const queued = await run(queue, env);
  assert.equal(queued.code, 0, queued.out);
  assert.match(queued.out, /📨 'shutdown' left for .+'s helper \(1 waiting\)/);
  const helperLog = path.join(home, ".hl-machine", "hl-service-manager", "systemprofile", ".local", "share", "Harborlume", "helper.log");
  await eventually(async () => /queued command accepted: shutdown\n/.test(await readFile(helperLog, "utf8")), "the helper carrying out the queued word", 60_000)
    .catch(async (e) => assert.fail(`${e}\nhelper.log:\n${await readFile(helperLog, "utf8").catch(() => "")}`));
  desktop.proc.child.kill("SIGCONT");
  await helper();
});

// The support-logs copy lies where the README's table of folders says, and
// its "Starting over" step, typed in the default folders of a fresh account,
// leaves nothing of the program's behind, that copy included.
test("the support-logs copy is where the README says, and starting over removes it", async (t) => {
  const readme = await readFile(path.join(repoRoot, "README.md"), "utf8");
  const where = readme.match(/^\| the support-logs copy \| `(~\/[^`]+)`/m)?.[1];
  assert.ok(where, "the README's table names the support-logs copy's folder");
  const remove = readmeSteps(readme, "Starting over").filter((s) => s.startsWith("rm -rf ~/"));
  assert.equal(remove.length, 1, "the section removes the program's folders in one step");

  const backend = await startBackend(t);
  const home = await makeHome(t);
  const folders = { HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"), XDG_DATA_HOME: path.join(home, ".local", "share") };
  const desktop = await startDesktop(t, backend, home, folders);
  await desktop.proc.waitFor(/Harborlume desktop started/, 60_000);
  const bridgeFile = path.join(desktop.dataDir, "page-bridge.json");
  await waitForFile(bridgeFile, desktop.proc);
  const bridge = await connect({ file: bridgeFile });
  assert.equal(await bridge.invoke("open_support_logs"), null);
  await bridge.close();
  assert.equal(await desktop.stop(), 0);
  assert.ok(existsSync(path.join(where.replace(/^~/, home), "harborlume.log")), `the copy is in ${where}`);

  const removed = await run(remove[0], { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: home });
  assert.equal(removed.code, 0, removed.out);
  const left: string[] = [];
  for (const dir of [".config", ".local/share", ".cache"]) {
    for (const name of await readdir(path.join(home, dir)).catch(() => [] as string[])) if (/harborlume/i.test(name)) left.push(`${dir}/${name}`);
  }
  assert.deepEqual(left, [], "starting over leaves none of the program's folders");
});
