// Screen mirroring through the real desktop program: tools/phone streams an
// H.264 clip (encoded here by ffmpeg from a generated pattern) with PCM sound
// to the ingest port; a WebSocket client on the viewer route receives the
// metadata and then every access unit unchanged and in order; the null sound
// sink records the samples; the window's stop_mirror and the phone's own
// "mirror_stop" end the stream at the phone with the stop command; and a
// second phone connection takes over from the first without mixing the two.
// Everything goes to 127.0.0.1.

import { test, type TestContext } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import WebSocket from "ws";
import { eventually, makeHome, repoRoot, startBackend, startDesktop, type Desktop } from "./harness.js";
import { type Bridge, connect, waitForBridgeInfo } from "../../../tools/bridge/dist/index.js";
import {
  accessUnits,
  mintMirrorToken,
  type Pairing,
  PhoneClient,
  streamMirror,
  toneSamples,
} from "../../../tools/phone/dist/lib/index.js";
import { ffmpegAvailable, makeH264Clip } from "../../../tools/phone/dist/testing/clips.js";
import { signInAndPair } from "./phone_state.js";

const run = promisify(execFile);
const phoneCli = path.join(repoRoot, "tools", "phone", "bin", "phone.js");
const noFfmpeg = ffmpegAvailable() ? false : "ffmpeg is not installed (scripts/install-deps.sh installs it)";

interface Setup {
  desktop: Desktop;
  bridge: Bridge;
  home: string;
  state: string;
  pairing: Pairing;
  phone: PhoneClient;
  serverPort: number;
  cli: (...args: string[]) => Promise<any>;
}

// A signed-in desktop with the sound going to the null sink, and a phone
// paired with it (its command line's state folder ready).
async function pairedDesktop(t: TestContext): Promise<Setup> {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home, { HL_AUDIO_OUTPUT: "null" });
  const { client: phone, pairing, state, bridge, serverPort } = await signInAndPair(
    t, backend, home, desktop, { email: "mira@example.test", password: "mira-password-1" }, { name: "Mirror iPhone", seqStart: 500_000 });
  const cli = async (...args: string[]) => {
    const r: any = await run(process.execPath, [phoneCli, "--state", state, "--json", ...args]).catch((e: any) => e);
    const out = String(r.stdout ?? "").trim();
    assert.ok(out, `phone ${args.join(" ")} printed nothing: ${String(r.stderr ?? "")}`);
    return JSON.parse(out.split("\n").pop()!);
  };
  await desktop.proc.waitFor(/✅ Mirror ingest listener on 0\.0\.0\.0:(\d+)/);
  return { desktop, bridge, home, state, pairing, phone, serverPort, cli };
}

// Opens the viewer route with this query, from this origin: the open socket,
// or the status of the refusal.
async function tryViewer(serverPort: number, query: string, origin: string): Promise<WebSocket | number> {
  const ws = new WebSocket(`ws://127.0.0.1:${serverPort}/mirror/view${query}`, { origin });
  return await new Promise<WebSocket | number>((resolve, reject) => {
    ws.once("open", () => resolve(ws));
    ws.once("unexpected-response", (_req, res) => {
      resolve(res.statusCode ?? 0);
      ws.terminate();
    });
    ws.once("error", reject);
  });
}

// A viewer as the window opens it, from the page's own origin (the page
// bridge serves the page here) with the viewer token the page gets over the
// bridge; records every message.
async function openViewer(t: TestContext, s: Setup) {
  const token = await s.bridge.invoke("get_mirror_viewer_token");
  const ws = await tryViewer(s.serverPort, `?token=${token}`, `http://127.0.0.1:${s.bridge.info.port}`);
  if (typeof ws === "number") throw new Error(`the viewer route refused: HTTP ${ws}`);
  t.after(() => ws.terminate());
  const messages: Array<{ binary: boolean; data: Buffer }> = [];
  ws.on("message", (data: Buffer, isBinary: boolean) => messages.push({ binary: isBinary, data: Buffer.from(data) }));
  return { ws, messages };
}

function statusEvents(bridge: Bridge): any[] {
  const seen: any[] = [];
  bridge.listen("mirror:status", (p: unknown) => seen.push(p));
  return seen;
}

test("the phone's stream reaches the viewer unchanged and in order, and its sound the null sink", { skip: noFfmpeg }, async (t) => {
  const s = await pairedDesktop(t);
  const events = statusEvents(s.bridge);
  const viewer = await openViewer(t, s);

  const clip = makeH264Clip({ width: 320, height: 240, fps: 30, frames: 45, gop: 15 });
  const clipFile = path.join(s.home, "clip.h264");
  await writeFile(clipFile, clip);
  // Half a second of a 440 Hz tone, 16-bit stereo at 48 kHz.
  const pcm = toneSamples(440, 48_000, 0, 24_000);
  const pcmFile = path.join(s.home, "tone.pcm");
  await writeFile(pcmFile, Buffer.from(pcm.buffer, pcm.byteOffset, pcm.byteLength));

  const outcome = await s.cli("mirror", clipFile, "--pcm", pcmFile, "--log", "hello from the phone");
  assert.deepEqual([outcome.ready, outcome.videoFrames, outcome.width, outcome.height, outcome.fps, outcome.stoppedByDesktop],
    [true, 45, 320, 240, 30, false]);
  assert.equal(outcome.soundFrames, 24_000);

  const units = accessUnits(clip);
  await eventually(async () => viewer.messages.length >= 1 + units.length, "every access unit at the viewer");
  assert.deepEqual(viewer.messages[0], { binary: false, data: Buffer.from(outcome.metadata, "utf8") }, "the phone's metadata first, as sent");
  const videos = viewer.messages.slice(1);
  assert.equal(videos.length, units.length);
  videos.forEach((m, i) => {
    assert.equal(m.binary, true);
    assert.ok(m.data.equals(units[i]!), `access unit ${i} unchanged`);
  });

  // The session from start to end, as the window sees it.
  await eventually(async () => events.some((e) => e.active === false), "the inactive status");
  assert.deepEqual(events.map((e) => [e.active, e.device_name, e.width, e.height, e.fps]), [
    [true, "Mirror iPhone", 0, 0, 0],
    [true, "Mirror iPhone", 320, 240, 30],
    [false, null, null, null, null],
  ]);
  await s.desktop.proc.waitFor(/📱\[ext\] hello from the phone/);
  await s.desktop.proc.waitFor(/📺 Mirror stream closed by the phone - ending the session now/);
  assert.deepEqual(await s.bridge.invoke("get_mirror_status"), {
    active: false, device_name: null, orientation: null, width: null, height: null, fps: null, started_at: null, last_frame_at: null,
  });

  // The null sink recorded every sample, as float, at volume 1.
  const recorded = await eventually(async () => {
    const bytes = await readFile(path.join(s.home, "data", "Harborlume", "audio-out.f32")).catch(() => Buffer.alloc(0));
    return bytes.length === pcm.length * 4 ? bytes : undefined;
  }, "every sample in the null sink");
  for (let i = 0; i < pcm.length; i++) assert.equal(recorded.readFloatLE(4 * i), pcm[i]! / 32768, `sample ${i}`);
  const log = await readFile(path.join(s.home, "data", "Harborlume", "audio-out.log"), "utf8");
  assert.match(log.split("\n")[0]!, /^\d{4}-\d\d-\d\dT[\d:.]+Z rate=48000 channels=2 samples=1920 volume=1$/);
  assert.equal(await s.desktop.stop(), 0);
});

test("stop_mirror and the phone's own mirror_stop end the stream at the phone", { skip: noFfmpeg }, async (t) => {
  const s = await pairedDesktop(t);
  const clipFile = path.join(s.home, "clip.h264");
  await writeFile(clipFile, makeH264Clip({ frames: 30, gop: 10 }));
  assert.equal(await s.bridge.invoke("stop_mirror"), "No active mirror session");

  for (const stopper of ["window", "phone"]) {
    const streaming = s.cli("mirror", clipFile, "--loop", "--duration", "20000", "--tone", "0");
    await eventually(async () => ((await s.bridge.invoke("get_mirror_status")) as any).active === true, "an active session");
    if (stopper === "window") {
      assert.equal(await s.bridge.invoke("stop_mirror"), "Mirror stopped");
    } else {
      assert.deepEqual(await s.cli("command", "mirror_stop"), { status: 200, success: true, error: null });
    }
    const outcome = await streaming;
    assert.equal(outcome.stoppedByDesktop, true, `${stopper}: the phone got the stop command`);
    assert.ok(outcome.videoFrames > 0 && outcome.videoFrames < 600, `${stopper}: ${outcome.videoFrames} frames`);
    assert.equal(((await s.bridge.invoke("get_mirror_status")) as any).active, false);
  }
  assert.equal(await s.desktop.stop(), 0);
});

test("a second phone connection takes over from the first without mixing the streams", { skip: noFfmpeg }, async (t) => {
  const s = await pairedDesktop(t);
  const viewer = await openViewer(t, s);
  const key = s.phone.sessionKey();
  assert.ok(key.ok);
  const first = makeH264Clip({ width: 320, height: 240, frames: 30, gop: 10 });
  const second = makeH264Clip({ width: 256, height: 144, frames: 30, gop: 10 });
  const common = { host: "127.0.0.1", port: s.serverPort + 2, deviceUuid: s.phone.phoneUuid, sound: null };

  const firstRun = streamMirror({ ...common, jwt: mintMirrorToken(key.value, s.phone.phoneUuid, s.phone.nextSeq()), video: first, loop: true, maxDurationMs: 20_000, deviceName: "First" });
  await eventually(async () => viewer.messages.filter((m) => m.binary).length >= 5, "the first stream at the viewer");
  const secondRun = streamMirror({ ...common, jwt: mintMirrorToken(key.value, s.phone.phoneUuid, s.phone.nextSeq()), video: second, deviceName: "Second" });

  const a = await firstRun;
  assert.ok(a.ok, a.ok ? "" : a.error);
  assert.equal(a.value.stoppedByDesktop, true, "the first connection was told to stop");
  const b = await secondRun;
  assert.ok(b.ok && b.value.ready && b.value.videoFrames === 30);
  await eventually(async () => viewer.messages.length > 0 && viewer.messages.filter((m) => !m.binary).length === 2 &&
    viewer.messages.filter((m) => m.binary && second.includes(m.data)).length === 30, "all of the second stream");

  // Each binary message belongs to one clip; once the second stream has
  // started, nothing of the first follows.
  const firstUnits = accessUnits(first);
  const secondUnits = accessUnits(second);
  const owner = (d: Buffer) => (firstUnits.some((u) => u.equals(d)) ? "first" : secondUnits.some((u) => u.equals(d)) ? "second" : "neither");
  const order = viewer.messages.map((m) => (m.binary ? owner(m.data) : "text"));
  assert.ok(!order.includes("neither"));
  const switchAt = order.lastIndexOf("text");
  assert.ok(order.slice(0, switchAt).every((o) => o !== "second"));
  assert.ok(order.slice(switchAt + 1).every((o) => o === "second"), `no frame of the first stream after the second began: ${order.join(",")}`);
  assert.equal(order.slice(switchAt + 1).length, 30);
  await s.desktop.proc.waitFor(/📺 Mirror stream closed by the phone - ending the session now/);
  assert.equal(await s.desktop.stop(), 0);
});

test("a viewer without this user's token is refused, and a flood of viewers is capped", async (t) => {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home);
  const port = Number((await desktop.proc.waitFor(/✅ HTTP server running on 0\.0\.0\.0:(\d+)/))[1]);
  await waitForBridgeInfo(path.join(desktop.dataDir, "page-bridge.json"));
  const bridge = await connect({ file: path.join(desktop.dataDir, "page-bridge.json") });
  t.after(() => bridge.close());
  const page = `http://127.0.0.1:${bridge.info.port}`;
  const token = String(await bridge.invoke("get_mirror_viewer_token"));
  assert.match(token, /^[0-9a-f]{64}$/);

  // Loopback and the page's Origin are what any local process can give.
  for (const [what, query] of [
    ["no token", ""],
    ["a wrong token", `?token=${"0".repeat(64)}`],
    ["the page bridge's token", `?token=${bridge.info.token}`],
  ]) {
    assert.equal(await tryViewer(port, query!, page), 404, what);
  }
  await desktop.proc.waitFor(/🔒 mirror viewer refused: remote=127\.0\.0\.1:\d+ origin="http:\/\/127\.0\.0\.1:\d+"/);
  assert.ok(!desktop.proc.lines.some((l) => l.includes(token)), "the viewer token is never printed");

  // A flood with the token: a few are served, the rest refused (503, or,
  // past one address's share of the server's connections, closed before
  // their request is answered: 0), and the program serves on.
  const outcomes = await Promise.all(Array.from({ length: 40 }, () => tryViewer(port, `?token=${token}`, page).catch(() => 0)));
  const open = outcomes.filter((o): o is WebSocket => typeof o !== "number");
  t.after(() => open.forEach((ws) => ws.terminate()));
  assert.ok(open.length >= 1 && open.length <= 16, `${open.length} viewers served`);
  const refusals = new Set(outcomes.filter((o) => typeof o === "number"));
  assert.ok(refusals.has(503) && [...refusals].every((o) => o === 503 || o === 0), `refused with ${[...refusals]}`);
  await desktop.proc.waitFor(/🔒 mirror viewer refused: remote=127\.0\.0\.1:\d+ \(too many viewers\)/);
  assert.equal((await fetch(`http://127.0.0.1:${port}/health`)).status, 200);
  assert.equal(desktop.proc.child.exitCode, null);
});
