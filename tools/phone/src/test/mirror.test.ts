import assert from "node:assert/strict";
import { once } from "node:events";
import { readFileSync } from "node:fs";
import { createServer, type Server, type Socket } from "node:net";
import type { AddressInfo } from "node:net";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { accessUnits, audioPayload, encodeFrame, isKeyFrame, MirrorConnection, nalUnits, parseSps, pcmFromBytes, REPLY_READY, REPLY_UNAUTHORIZED, STOP_COMMAND, toneSamples } from "../lib/mirror.js";
import { describeStream, streamMirror } from "../lib/mirror_stream.js";
import { ffmpegAvailable, makeH264Clip } from "../testing/clips.js";
import { mirrorVectorsText } from "../tools/mirror_vectors.js";

const here = dirname(fileURLToPath(import.meta.url));
const noFfmpeg = ffmpegAvailable() ? false : "ffmpeg is not installed (scripts/install-deps.sh installs it)";

test("a frame is the 13-byte header and its payload", () => {
  const f = encodeFrame(2, Buffer.from([0xaa, 0xbb]), 0x0102030405060708n);
  assert.equal(f.toString("hex"), "02" + "0102030405060708" + "00000002" + "aabb");
  assert.equal(encodeFrame(4, Buffer.alloc(0)).toString("hex"), "04" + "0000000000000000" + "00000000");
  assert.throws(() => encodeFrame(1, Buffer.alloc(16_000_001)), /at most 16000000/);
});

test("audio payloads: the rate word, then 16-bit little-endian samples", () => {
  assert.equal(audioPayload(48_000, Int16Array.from([-32768, 32767, 1, -1])).toString("hex"), "0000bb80" + "0080" + "ff7f" + "0100" + "ffff");
  const tone = toneSamples(1000, 8000, 0, 8);
  assert.deepEqual(Array.from(tone.subarray(0, 6)), [0, 0, 5657, 5657, 8000, 8000]);
  assert.deepEqual(Array.from(pcmFromBytes(Buffer.from([1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6]))), [1, 2, 3, 4], "a half frame and an odd byte are left off");
});

test("the committed mirror vectors are the ones this phone makes", () => {
  const file = join(here, "..", "..", "..", "..", "tests", "vectors", "mirror_vectors.json");
  assert.equal(readFileSync(file, "utf8"), mirrorVectorsText(), "run npm run mirror-vectors and commit the result");
});

test("a clip splits into one access unit per picture, byte for byte", { skip: noFfmpeg }, () => {
  const clip = makeH264Clip({ width: 320, height: 240, fps: 30, frames: 25, gop: 10 });
  const units = accessUnits(clip);
  assert.equal(units.length, 25);
  assert.ok(Buffer.concat(units).equals(clip));
  assert.deepEqual(units.map((u, i) => (isKeyFrame(u) ? i : -1)).filter((i) => i >= 0), [0, 10, 20]);
  assert.deepEqual(Array.from(units[0]!.subarray(0, 4)), [0, 0, 0, 1]);
  assert.ok(nalUnits(units[0]!).some((n) => n.type === 7) && nalUnits(units[0]!).some((n) => n.type === 8));
});

test("the sequence parameter set gives the size, cropped, and the frame rate", { skip: noFfmpeg }, () => {
  const cases = [
    { width: 320, height: 240, fps: 30 },
    { width: 250, height: 142, fps: 60 },
    { width: 1170, height: 2532, fps: 30 },
  ];
  for (const c of cases) {
    const clip = makeH264Clip({ ...c, frames: 1 });
    const sps = nalUnits(clip).find((n) => n.type === 7)!;
    const info = parseSps(sps);
    assert.ok(info.ok, info.ok ? "" : info.error);
    assert.deepEqual([info.value.width, info.value.height, info.value.fps, info.value.profile], [c.width, c.height, c.fps, 100]);
  }
  const described = describeStream(makeH264Clip({ frames: 3 }), 24);
  assert.ok(described.ok && described.value.fps === 24, "--fps overrides the stream's rate");
  assert.deepEqual(describeStream(Buffer.from("no video here")), { ok: false, error: "The file holds no H.264 access unit (no Annex B start code found)." });
});

// A stand-in for the desktop's ingest: reads the line, answers, records the
// frames, and can send the stop command after some video frames.
class FakeIngest {
  server!: Server;
  port = 0;
  lines: string[] = [];
  frames: Array<{ type: number; payload: Buffer }> = [];
  constructor(private readonly reply: string, private readonly stopAfterVideo = Infinity) {}

  async start(): Promise<void> {
    this.server = createServer((socket) => this.serve(socket));
    this.server.listen(0, "127.0.0.1");
    await once(this.server, "listening");
    this.port = (this.server.address() as AddressInfo).port;
  }

  private serve(socket: Socket): void {
    let buf = Buffer.alloc(0);
    let authed = false;
    let videos = 0;
    socket.on("data", (chunk: Buffer) => {
      buf = Buffer.concat([buf, chunk]);
      if (!authed) {
        const nl = buf.indexOf(0x0a);
        if (nl < 0) return;
        this.lines.push(buf.subarray(0, nl).toString("utf8"));
        buf = buf.subarray(nl + 1);
        authed = true;
        socket.write(this.reply + "\n");
        if (this.reply !== REPLY_READY) socket.end();
      }
      while (buf.length >= 13) {
        const len = buf.readUInt32BE(9);
        if (buf.length < 13 + len) break;
        const type = buf[0]!;
        this.frames.push({ type, payload: Buffer.from(buf.subarray(13, 13 + len)) });
        buf = buf.subarray(13 + len);
        if (type === 1 && ++videos === this.stopAfterVideo) {
          socket.write(STOP_COMMAND + "\n");
          socket.end();
        }
      }
    });
    socket.on("error", () => {});
  }

  close(): Promise<void> {
    return new Promise((r) => this.server.close(() => r()));
  }
}

test("streaming: the line, metadata, every access unit in order, sound and heartbeats", { skip: noFfmpeg }, async () => {
  const ingest = new FakeIngest(REPLY_READY);
  await ingest.start();
  const clip = makeH264Clip({ width: 320, height: 240, fps: 60, frames: 70, gop: 30 });
  const r = await streamMirror({
    host: "127.0.0.1", port: ingest.port, jwt: "hl1.token", deviceUuid: "PHONE-1", deviceName: "Test iPhone",
    video: clip, sound: { sampleRate: 48_000, toneHz: 440 }, logLine: "hello",
  });
  await ingest.close();
  assert.ok(r.ok, r.ok ? "" : r.error);
  assert.deepEqual(JSON.parse(ingest.lines[0]!), { jwt: "hl1.token", device_uuid: "PHONE-1", device_name: "Test iPhone" });
  assert.deepEqual([r.value.ready, r.value.videoFrames, r.value.width, r.value.height, r.value.fps, r.value.stoppedByDesktop], [true, 70, 320, 240, 60, false]);
  const meta = JSON.parse(ingest.frames[0]!.payload.toString("utf8"));
  assert.equal(ingest.frames[0]!.type, 3);
  assert.deepEqual([meta.orientation, meta.width, meta.height, meta.fps, meta.paused], ["portrait", 320, 240, 60, false]);
  assert.deepEqual(ingest.frames[1], { type: 5, payload: Buffer.from("hello") });
  const videos = ingest.frames.filter((f) => f.type === 1).map((f) => f.payload);
  assert.ok(Buffer.concat(videos).equals(clip), "the access units arrive unchanged and in order");
  const audio = ingest.frames.filter((f) => f.type === 2);
  // 70 frames at 60 fps is about 1.17 s: some 58 chunks of 20 ms.
  assert.ok(audio.length >= 50 && audio.length <= 62, `audio frames: ${audio.length}`);
  assert.equal(audio[0]!.payload.readUInt32BE(0), 48_000);
  assert.equal(audio[0]!.payload.length, 4 + 960 * 4);
  assert.ok(ingest.frames.filter((f) => f.type === 4).length >= 1, "a heartbeat every second");
});

test("streaming: a refusal is reported with the desktop's reply; a stop ends the stream", { skip: noFfmpeg }, async () => {
  const refusing = new FakeIngest(REPLY_UNAUTHORIZED);
  await refusing.start();
  const clip = makeH264Clip({ frames: 20 });
  const refused = await streamMirror({ host: "127.0.0.1", port: refusing.port, jwt: "hl1.x", deviceUuid: "P", video: clip });
  await refusing.close();
  assert.ok(refused.ok);
  assert.deepEqual([refused.value.ready, refused.value.reply, refused.value.videoFrames], [false, REPLY_UNAUTHORIZED, 0]);

  const stopping = new FakeIngest(REPLY_READY, 5);
  await stopping.start();
  const stopped = await streamMirror({ host: "127.0.0.1", port: stopping.port, jwt: "hl1.x", deviceUuid: "P", video: clip, loop: true, fps: 60 });
  await stopping.close();
  assert.ok(stopped.ok);
  assert.equal(stopped.value.stoppedByDesktop, true);
  assert.ok(stopped.value.videoFrames >= 5 && stopped.value.videoFrames < 20, `video frames: ${stopped.value.videoFrames}`);
});

test("a connection reports a closed port as an error", async () => {
  const server = createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const port = (server.address() as AddressInfo).port;
  await new Promise<void>((r) => server.close(() => r()));
  const r = await MirrorConnection.open("127.0.0.1", port, 2_000);
  assert.ok(!r.ok && /Could not reach the mirror port 127\.0\.0\.1:\d+/.test(r.error));
});
