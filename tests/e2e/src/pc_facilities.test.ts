// What the phone is told is what happened, on a desktop that changes under the
// program: the desktop's services (a system and a session bus of the test's
// own with the logind and screen-saver stand-in, a sound server with a null
// sink) go away and come back while the program runs. A word that can't be
// carried out is refused with its reason; a service that comes back is used
// by the next word, without a restart, and the facility line says so.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { eventually, everything, makeHome, repoRoot, startBackend, startDesktop } from "./harness.js";
import { SERVICE_TOOLS, startDesktopServices } from "./desktop_services.js";
import { signInAndPair } from "./phone_state.js";

const escaped = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

test("the phone hears refusals with their reasons while the services go, and reaches them again when they come back", { skip: !SERVICE_TOOLS.every(existsSync) && "dbus-daemon, python3 or pulseaudio missing" }, async (t) => {
  const services = await startDesktopServices(t, { soundServer: true });
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home, services.env);
  // A facility line printed after the program's line `since` naming what the
  // PC actions use now (in between, one service of a stand-in may have gone
  // before the other).
  const facilities = (pc: string, since: number) => eventually(async () => {
    const re = new RegExp(`^🖥️ PC actions: ${escaped(pc)}; clipboard: `);
    return desktop.proc.lines.slice(since).some((l) => re.test(l));
  }, `the facility line "${pc}"`);
  const now = () => desktop.proc.lines.length;
  let since = 0;
  await facilities("logind, MPRIS, PulseAudio", 0);
  const phone = await signInAndPair(t, backend, home, desktop, { email: "facilities@example.test", password: "facilities-password-1" }, { name: "E2E iPhone" });
  const say = async (word: string) => {
    const r = await phone.client.command(word);
    assert.ok(r.ok, r.ok ? "" : r.error);
    return { success: r.value.success, error: r.value.error, status: r.value.status };
  };
  const refused = (error: string | RegExp) => (r: { success: boolean; error: string | null; status: number }, word: string) => {
    assert.equal(r.status, 200, word);
    assert.equal(r.success, false, word);
    if (typeof error === "string") assert.equal(r.error, error, word);
    else assert.match(r.error ?? "", error, word);
  };
  const volume = () => services.pactl("get-sink-volume", "@DEFAULT_SINK@");

  // Media with no player: the reason, not "no reason given".
  refused("There is no media player on the session bus.")(await say("media_playpause"), "media_playpause");

  // Power words logind says it can't do: refused before the answer, nothing called.
  const power: Array<[string, string, string, string]> = [
    ["sleep", "can_suspend", "suspend failed (CanSuspend no)", "Suspend"],
    ["hibernate", "can_hibernate", "suspend failed (CanHibernate no)", "Hibernate"],
    ["restart", "can_reboot", "shutdown failed (CanReboot no)", "Reboot"],
    ["shutdown", "can_power_off", "shutdown failed (CanPowerOff no)", "PowerOff"],
  ];
  for (const [word, key, error] of power) {
    await services.set(key, "no");
    refused(error)(await say(word), word);
    await services.set(key, "yes");
  }

  // The sound server goes: the volume words are refused with its reason; back, they reach it.
  since = now();
  await services.stop("sound server");
  await facilities("logind, MPRIS, volume: refused (no sound server)", since);
  refused(/^The sound server could not be reached: /)(await say("volume_up"), "volume_up");
  since = now();
  await services.start("sound server");
  await facilities("logind, MPRIS, PulseAudio", since);
  await services.pactl("set-sink-volume", "@DEFAULT_SINK@", "50%");
  assert.equal((await say("volume_up")).success, true);
  assert.match(await volume(), /\b55%/);

  // logind goes (with the screen saver, the same stand-in): every power word
  // and the lock are refused with the reason; back, the next word reaches it.
  since = now();
  await services.stop("session services");
  await facilities("lock and power: refused (no logind), MPRIS, PulseAudio", since);
  for (const [word, , error] of power) refused(error.replace(/\(.*\)/, "(no logind)"))(await say(word), word);
  assert.equal((await say("lock")).success, false);
  since = now();
  await services.start("session services");
  await facilities("logind, MPRIS, PulseAudio", since);
  assert.equal((await say("sleep")).success, true);
  await services.waitCall("Suspend");

  // The session bus goes and comes back: the media words follow it.
  since = now();
  await services.stop("session bus");
  await facilities("logind, media: refused (no session bus), PulseAudio", since);
  refused(/session bus/)(await say("media_next"), "media_next");
  since = now();
  await services.start("session bus");
  await facilities("logind, MPRIS, PulseAudio", since);
  // Reached: the bus answers that no player is on it.
  refused("There is no media player on the session bus.")(await say("media_next"), "media_next");

  assert.equal(existsSync(path.join(home, "data", "Harborlume", "host-actions.log")), false, "nothing in the journal");
});

// The stand-in's --help, as the other tools' do: what it stands in for, how
// to start it and what it takes, exiting 0 and making nothing.
test("the session services stand-in's --help says what it stands in for and how to start it", { skip: !existsSync("/usr/bin/python3") && "python3 missing" }, async (t) => {
  const home = await makeHome(t);
  const before = await everything(home);
  const script = path.join(repoRoot, "tools", "session_services", "session_services.py");
  const { stdout } = await promisify(execFile)("/usr/bin/python3", [script, "--help"], { cwd: repoRoot, env: { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: home } });
  for (const w of [/^usage: session_services\.py /, /logind/, /screen saver/, /dbus-daemon/, /--system/, /--session/, /"cmd": "set"/, /can_suspend/, /standard input ends it/])
    assert.match(stdout, w);
  assert.deepEqual(await everything(home), before, "made nothing");
});
