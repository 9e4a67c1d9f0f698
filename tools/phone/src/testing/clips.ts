// Small H.264 clips for tests, encoded at test time by ffmpeg (Debian's
// package) from its generated test pattern, so that no video file is kept in
// the repository.

import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export interface ClipOptions {
  width?: number;
  height?: number;
  fps?: number;
  frames?: number;
  // Frames from one key frame to the next.
  gop?: number;
}

export function ffmpegAvailable(): boolean {
  return spawnSync("ffmpeg", ["-version"], { stdio: "ignore" }).status === 0;
}

// An Annex B byte stream: High profile, no B-frames, parameter sets in band.
export function makeH264Clip(o: ClipOptions = {}): Buffer {
  const { width = 320, height = 240, fps = 30, frames = 30, gop = 10 } = o;
  const dir = mkdtempSync(join(tmpdir(), "hl-clip-"));
  try {
    const out = join(dir, "clip.h264");
    const r = spawnSync("ffmpeg", [
      "-hide_banner", "-loglevel", "error", "-nostdin",
      "-f", "lavfi", "-i", `testsrc2=size=${width}x${height}:rate=${fps}`,
      "-frames:v", String(frames),
      "-c:v", "libx264", "-profile:v", "high", "-pix_fmt", "yuv420p", "-preset", "veryfast",
      "-g", String(gop), "-bf", "0", "-threads", "1",
      "-f", "h264", out,
    ], { encoding: "utf8" });
    if (r.status !== 0) throw new Error(`ffmpeg could not make the test clip: ${r.stderr || r.error?.message}`);
    return readFileSync(out);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
