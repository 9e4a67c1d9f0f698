// Fixed vectors of the mirror ingest's frames, made by the phone's own
// encoder, for the desktop's tests: every frame type, one after another as
// one stream, with the phone's clock in the header bytes the desktop does not
// read. `npm run mirror-vectors <file>` writes them.

import { renameSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { hex } from "../lib/base64.js";
import { audioPayload, encodeFrame, FRAME_AUDIO, FRAME_HEARTBEAT, FRAME_LOG, FRAME_METADATA, FRAME_VIDEO } from "../lib/mirror.js";

const utf8 = (s: string) => Buffer.from(s, "utf8");

// A made-up access unit in Annex B form: parameter sets and a key slice.
const accessUnit = Buffer.concat([
  Buffer.from([0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78]),
  Buffer.from([0, 0, 0, 1, 0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0]),
  Buffer.from([0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xff, 0xfe, 0xf6, 0xf0, 0xfe, 0x05, 0x36]),
]);

interface FrameCase {
  name: string;
  type: number;
  stamp: bigint;
  payload: Buffer;
}

function frameCases(): FrameCase[] {
  return [
    {
      name: "metadata",
      type: FRAME_METADATA,
      stamp: 1n,
      payload: utf8(JSON.stringify({ orientation: "portrait", width: 1170, height: 2532, fps: 30, bitrate: 8_000_000, device_model: "iPhone15,3", paused: false, preset: "balanced" })),
    },
    { name: "video key frame", type: FRAME_VIDEO, stamp: 33_333n, payload: accessUnit },
    { name: "audio, 48 kHz, extremes", type: FRAME_AUDIO, stamp: 40_000n, payload: audioPayload(48_000, Int16Array.from([0, 0, -32768, 32767, 1, -1, 16384, -16384])) },
    { name: "heartbeat", type: FRAME_HEARTBEAT, stamp: 1_000_000n, payload: Buffer.alloc(0) },
    { name: "phone log line", type: FRAME_LOG, stamp: 1_000_001n, payload: utf8("encoder started: 1170x2532 @ 30 fps") },
    { name: "empty video", type: FRAME_VIDEO, stamp: 1_033_333n, payload: Buffer.alloc(0) },
    { name: "unknown type 9", type: 9, stamp: 0xffff_ffff_ffff_ffffn, payload: Buffer.from([1, 2, 3]) },
    { name: "audio, rate word 0, odd byte", type: FRAME_AUDIO, stamp: 1_040_000n, payload: Buffer.concat([Buffer.from([0, 0, 0, 0]), Buffer.from([0x00, 0x80, 0xff, 0x7f, 0x2a])]) },
  ];
}

export function buildMirrorVectors() {
  const frames = frameCases().map((c) => ({
    name: c.name,
    type: c.type,
    payload_hex: hex(c.payload),
    frame_hex: hex(encodeFrame(c.type, c.payload, c.stamp)),
  }));
  return {
    about: "Mirror ingest frames made by tools/phone (npm run mirror-vectors): a 13-byte header (type, 8 bytes the desktop does not read, u32 big-endian length) and the payload. stream_hex is every frame in order.",
    frames,
    stream_hex: frames.map((f) => f.frame_hex).join(""),
  };
}

export function mirrorVectorsText(): string {
  return JSON.stringify(buildMirrorVectors(), null, 2) + "\n";
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const target = process.argv[2];
  if (!target) {
    process.stderr.write("usage: mirror_vectors <output.json>\n");
    process.exit(2);
  }
  const tmp = `${target}.tmp`;
  writeFileSync(tmp, mirrorVectorsText());
  renameSync(tmp, target);
  process.stdout.write(`✅ wrote ${target}\n`);
}
