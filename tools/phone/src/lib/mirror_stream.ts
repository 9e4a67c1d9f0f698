// Streams a recorded H.264 file to the desktop as the phone streams its
// screen: the metadata first, then one video frame per access unit at the
// file's frame rate, sound in 20 ms audio frames alongside, a heartbeat every
// second, until the file ends (or, looping, until told to stop). A stop
// command from the desktop ends the stream at once.

import { accessUnits, audioPayload, FRAME_AUDIO, FRAME_HEARTBEAT, FRAME_LOG, FRAME_METADATA, FRAME_VIDEO, MirrorConnection, nalUnits, parseSps, STOP_COMMAND, toneSamples } from "./mirror.js";
import { err, ok, type Result } from "./session_key.js";

export interface MirrorSound {
  sampleRate: number;
  // Interleaved stereo; played once, then silence.
  pcm?: Int16Array;
  // A sine tone of this frequency for as long as the stream runs.
  toneHz?: number;
}

export interface StreamOptions {
  host: string;
  port: number;
  jwt: string;
  deviceUuid: string;
  deviceName?: string;
  video: Buffer;
  // Overrides the frame rate read from the stream (30 when it has none).
  fps?: number;
  sound?: MirrorSound | null;
  loop?: boolean;
  // Stop after this long even when looping.
  maxDurationMs?: number;
  logLine?: string;
  metadata?: { orientation?: string; device_model?: string; preset?: string; paused?: boolean };
  timeoutMs?: number;
  // Called with every access unit once it has been written.
  onUnit?: (unit: Buffer, index: number) => void;
}

export interface StreamOutcome {
  reply: string | null;
  ready: boolean;
  width: number;
  height: number;
  fps: number;
  videoFrames: number;
  audioFrames: number;
  heartbeats: number;
  // Stereo frames of sound sent.
  soundFrames: number;
  // The desktop sent {"cmd":"stop"}.
  stoppedByDesktop: boolean;
  // The desktop closed the connection while we were streaming.
  closedByDesktop: boolean;
  // The metadata frame's JSON text as sent; null before the ready reply.
  metadata: string | null;
}

const AUDIO_CHUNK_MS = 20;
const HEARTBEAT_MS = 1_000;

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, Math.max(0, ms)));

export interface StreamInfo {
  units: Buffer[];
  width: number;
  height: number;
  fps: number;
}

// The access units and the picture size and rate of an Annex B file.
export function describeStream(video: Buffer, fpsOverride?: number): Result<StreamInfo> {
  const units = accessUnits(video);
  if (units.length === 0) return err("The file holds no H.264 access unit (no Annex B start code found).");
  const sps = nalUnits(video).find((n) => n.type === 7);
  let width = 0;
  let height = 0;
  let fps: number | null = null;
  if (sps) {
    const info = parseSps(sps);
    if (!info.ok) return info;
    ({ width, height } = info.value);
    fps = info.value.fps;
  }
  fps = fpsOverride ?? fps ?? 30;
  if (!(fps > 0 && fps <= 240)) return err(`A frame rate of ${fps} cannot be streamed; 1 to 240 can.`);
  return ok({ units, width, height, fps });
}

export async function streamMirror(o: StreamOptions): Promise<Result<StreamOutcome>> {
  const described = describeStream(o.video, o.fps);
  if (!described.ok) return described;
  const info = described.value;
  const opened = await MirrorConnection.open(o.host, o.port, o.timeoutMs);
  if (!opened.ok) return opened;
  const conn = opened.value;
  const line: { jwt: string; device_uuid: string; device_name?: string } = { jwt: o.jwt, device_uuid: o.deviceUuid };
  if (o.deviceName !== undefined) line.device_name = o.deviceName;
  const reply = await conn.authenticate(line, o.timeoutMs);
  const outcome: StreamOutcome = {
    reply: reply.line, ready: reply.ready, width: info.width, height: info.height, fps: Math.round(info.fps),
    videoFrames: 0, audioFrames: 0, heartbeats: 0, soundFrames: 0, stoppedByDesktop: false, closedByDesktop: false, metadata: null,
  };
  if (!reply.ready) {
    await conn.close();
    return ok(outcome);
  }

  const stream = readyStream(conn, outcome);
  outcome.metadata = JSON.stringify(streamMetadata(o, info));
  await stream.send(FRAME_METADATA, Buffer.from(outcome.metadata, "utf8"));
  if (o.logLine !== undefined) await stream.send(FRAME_LOG, Buffer.from(o.logLine, "utf8"));
  await sendFrames(o, info, stream, outcome);
  // A stop command that came with the last frames still counts.
  await sleep(0);
  await conn.close();
  return ok(outcome);
}

interface ReadyStream {
  // When the stream began: every frame is stamped and timed from it.
  t0: number;
  // Whether the frame went out; once one does not, the stream has ended.
  send: (type: number, payload: Uint8Array) => Promise<boolean>;
  // The desktop asked the phone to stop, or closed the connection.
  ended: () => boolean;
}

// The stream once the desktop took it: a stop command from the desktop ends
// it, as does a frame that can no longer be sent.
function readyStream(conn: MirrorConnection, outcome: StreamOutcome): ReadyStream {
  let stopped = false;
  void conn.nextCommand().then((cmd) => {
    if (cmd === STOP_COMMAND) {
      outcome.stoppedByDesktop = true;
      stopped = true;
    }
  });
  const t0 = Date.now();
  const stamp = () => BigInt(Date.now() - t0) * 1000n;
  const send = async (type: number, payload: Uint8Array) => {
    if (!(await conn.sendFrame(type, payload, stamp()))) {
      if (!stopped) outcome.closedByDesktop = true;
      stopped = true;
      return false;
    }
    return true;
  };
  return { t0, send, ended: () => stopped || conn.closed };
}

// What the metadata frame says of the stream: the picture, its rate, and the
// bit rate the file averages.
function streamMetadata(o: StreamOptions, { units, width, height, fps }: StreamInfo) {
  const totalBytes = units.reduce((n, u) => n + u.length, 0);
  const seconds = units.length / fps;
  return {
    orientation: o.metadata?.orientation ?? "portrait",
    width,
    height,
    fps: Math.round(fps),
    bitrate: Math.round((totalBytes * 8) / seconds),
    device_model: o.metadata?.device_model ?? "iPhone (tools/phone)",
    paused: o.metadata?.paused ?? false,
    preset: o.metadata?.preset ?? "file",
  };
}

// Video, sound and heartbeats, each frame when it is due, until the file
// ends (looping, until the time is up) or the stream has ended.
async function sendFrames(o: StreamOptions, { units, fps }: StreamInfo, stream: ReadyStream, outcome: StreamOutcome): Promise<void> {
  const { t0, send } = stream;
  const sound = o.sound ?? null;
  const rate = sound?.sampleRate ?? 48_000;
  const chunkFrames = Math.round((rate * AUDIO_CHUNK_MS) / 1000);
  let video = 0;
  let audio = 0;
  let beats = 0;
  let soundFrame = 0;
  for (;;) {
    if (stream.ended()) break;
    const elapsed = Date.now() - t0;
    if (o.maxDurationMs !== undefined && elapsed >= o.maxDurationMs) break;
    const nextVideo = (video * 1000) / fps;
    const nextAudio = audio * AUDIO_CHUNK_MS;
    const nextBeat = (beats + 1) * HEARTBEAT_MS;
    const videoLeft = o.loop || video < units.length;
    const soundLeft = sound !== null && (sound.toneHz !== undefined || (sound.pcm !== undefined && soundFrame * 2 < sound.pcm.length));
    if (!videoLeft) break;
    const due = Math.min(nextVideo, soundLeft ? nextAudio : Infinity, nextBeat);
    if (due > elapsed) await sleep(due - elapsed);
    if (stream.ended()) break;
    if (due === nextVideo) {
      const unit = units[video % units.length]!;
      if (!(await send(FRAME_VIDEO, unit))) break;
      o.onUnit?.(unit, video);
      video++;
      outcome.videoFrames = video;
    } else if (due === nextAudio && soundLeft) {
      let samples: Int16Array;
      if (sound!.pcm !== undefined) samples = sound!.pcm.subarray(soundFrame * 2, (soundFrame + chunkFrames) * 2);
      else samples = toneSamples(sound!.toneHz!, rate, soundFrame, chunkFrames);
      if (!(await send(FRAME_AUDIO, audioPayload(rate, samples)))) break;
      soundFrame += samples.length / 2;
      audio++;
      outcome.audioFrames = audio;
      outcome.soundFrames = soundFrame;
    } else {
      if (!(await send(FRAME_HEARTBEAT, Buffer.alloc(0)))) break;
      beats++;
      outcome.heartbeats = beats;
    }
  }
}
