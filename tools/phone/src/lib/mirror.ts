// The phone's side of the mirror ingest port (the desktop's server port + 2):
// one JSON authentication line carrying a mirror LAN token, the desktop's
// one-line reply, then typed frames, each a 13-byte header and its payload:
//
//   offset 0  type (1 video, 2 audio, 3 metadata, 4 heartbeat, 5 log line)
//   offset 1  8 bytes the desktop does not read; this phone puts its clock
//             there (microseconds since the stream began, u64 big-endian)
//   offset 9  payload length, u32 big-endian, at most 16,000,000
//
// While the stream runs the desktop may send one line, {"cmd":"stop"}.

import { connect as tcpConnect, type Socket } from "node:net";
import { err, ok, type Result } from "./session_key.js";

export const FRAME_VIDEO = 1;
export const FRAME_AUDIO = 2;
export const FRAME_METADATA = 3;
export const FRAME_HEARTBEAT = 4;
export const FRAME_LOG = 5;
export const FRAME_HEADER_SIZE = 13;
export const MAX_FRAME_PAYLOAD = 16_000_000;

export const REPLY_READY = `{"status":"ready"}`;
export const REPLY_BAD_AUTH = `{"status":"error","message":"bad auth"}`;
export const REPLY_UNAUTHORIZED = `{"status":"error","message":"unauthorized"}`;
export const STOP_COMMAND = `{"cmd":"stop"}`;

export function encodeFrame(type: number, payload: Uint8Array, stampMicros: bigint = 0n): Buffer {
  if (payload.length > MAX_FRAME_PAYLOAD) throw new RangeError(`a frame payload holds at most ${MAX_FRAME_PAYLOAD} bytes`);
  const header = Buffer.alloc(FRAME_HEADER_SIZE);
  header.writeUInt8(type, 0);
  header.writeBigUInt64BE(BigInt.asUintN(64, stampMicros), 1);
  header.writeUInt32BE(payload.length, 9);
  return Buffer.concat([header, payload]);
}

export interface AuthLine {
  jwt: string;
  device_uuid: string;
  device_name?: string;
}

export function authLineText(line: AuthLine): string {
  const o: Record<string, string> = { jwt: line.jwt, device_uuid: line.device_uuid };
  if (line.device_name !== undefined) o.device_name = line.device_name;
  return JSON.stringify(o) + "\n";
}

// ---- sound ------------------------------------------------------------------

// An audio payload: the sample rate (u32 big-endian), then the samples as
// signed 16-bit little-endian, two channels interleaved.
export function audioPayload(sampleRate: number, samples: Int16Array): Buffer {
  const out = Buffer.alloc(4 + samples.length * 2);
  out.writeUInt32BE(sampleRate, 0);
  for (let i = 0; i < samples.length; i++) out.writeInt16LE(samples[i]!, 4 + 2 * i);
  return out;
}

// A sine tone, the same on both channels: `frames` stereo frames from frame
// number `start` on.
export function toneSamples(hz: number, sampleRate: number, start: number, frames: number, amplitude = 8000): Int16Array {
  const out = new Int16Array(frames * 2);
  for (let i = 0; i < frames; i++) {
    const v = Math.round(amplitude * Math.sin((2 * Math.PI * hz * (start + i)) / sampleRate));
    out[2 * i] = v;
    out[2 * i + 1] = v;
  }
  return out;
}

// Raw PCM as a file holds it (16-bit little-endian, interleaved stereo); a
// trailing byte or half frame is left off.
export function pcmFromBytes(bytes: Uint8Array): Int16Array {
  const frames = Math.floor(bytes.length / 4);
  const out = new Int16Array(frames * 2);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (let i = 0; i < out.length; i++) out[i] = view.getInt16(2 * i, true);
  return out;
}

// ---- H.264 Annex B ----------------------------------------------------------

export interface NalUnit {
  // Where its start code begins and where the unit ends, in the stream.
  start: number;
  end: number;
  // The first byte after the start code.
  header: number;
  type: number;
  // The unit without its start code.
  body: Buffer;
}

// The NAL units of an Annex B byte stream (start codes 00 00 01 or 00 00 00 01).
export function nalUnits(stream: Buffer): NalUnit[] {
  const starts: Array<{ at: number; code: number }> = [];
  for (let i = 0; i + 2 < stream.length; i++) {
    if (stream[i] === 0 && stream[i + 1] === 0 && stream[i + 2] === 1) {
      const at = i > 0 && stream[i - 1] === 0 ? i - 1 : i;
      starts.push({ at, code: i + 3 - at });
      i += 2;
    }
  }
  return starts.map((s, k) => {
    const end = k + 1 < starts.length ? starts[k + 1]!.at : stream.length;
    const body = stream.subarray(s.at + s.code, end);
    const header = body[0] ?? 0;
    return { start: s.at, end, header, type: header & 0x1f, body };
  });
}

const isSlice = (type: number) => type === 1 || type === 5;

// first_mb_in_slice is the first Exp-Golomb number after the header: 0 (a
// new picture) when the first bit is set.
const firstSliceOfPicture = (nal: NalUnit) => ((nal.body[1] ?? 0) & 0x80) !== 0;

// The access units of a stream, each the exact bytes of the file from the
// start code of its first unit to the next access unit. A unit starts when an
// access unit delimiter, SEI, SPS or PPS follows a slice, or when the first
// slice of a new picture does.
export function accessUnits(stream: Buffer): Buffer[] {
  const units = nalUnits(stream);
  const out: Buffer[] = [];
  let begin = -1;
  let sawSlice = false;
  for (const nal of units) {
    const opens = [6, 7, 8, 9].includes(nal.type) || (isSlice(nal.type) && firstSliceOfPicture(nal));
    if (begin < 0) begin = nal.start;
    else if (sawSlice && opens) {
      out.push(stream.subarray(begin, nal.start));
      begin = nal.start;
      sawSlice = false;
    }
    if (isSlice(nal.type)) sawSlice = true;
  }
  if (begin >= 0) out.push(stream.subarray(begin));
  return out;
}

export const isKeyFrame = (unit: Buffer) => nalUnits(unit).some((n) => n.type === 5);

// Reads bits of a NAL unit's payload, emulation-prevention bytes removed.
class BitReader {
  private readonly bytes: number[] = [];
  private pos = 0;
  constructor(body: Uint8Array) {
    for (let i = 0; i < body.length; i++) {
      if (i >= 2 && body[i] === 3 && body[i - 1] === 0 && body[i - 2] === 0) continue;
      this.bytes.push(body[i]!);
    }
  }
  bit(): number {
    const byte = this.bytes[this.pos >> 3];
    if (byte === undefined) throw new RangeError("the parameter set ends early");
    const b = (byte >> (7 - (this.pos & 7))) & 1;
    this.pos++;
    return b;
  }
  bits(n: number): number {
    let v = 0;
    for (let i = 0; i < n; i++) v = v * 2 + this.bit();
    return v;
  }
  ue(): number {
    let zeros = 0;
    while (this.bit() === 0) if (++zeros > 31) throw new RangeError("a number in the parameter set is too long");
    return 2 ** zeros - 1 + this.bits(zeros);
  }
  se(): number {
    const k = this.ue();
    return k % 2 === 1 ? (k + 1) / 2 : -(k / 2);
  }
}

export interface SpsInfo {
  profile: number;
  level: number;
  width: number;
  height: number;
  // From the timing information, when the stream carries it.
  fps: number | null;
}

// The picture size and frame rate of a sequence parameter set (NAL type 7).
export function parseSps(nal: NalUnit): Result<SpsInfo> {
  try {
    const r = new BitReader(nal.body.subarray(1));
    const profile = r.bits(8);
    r.bits(8); // constraint flags
    const level = r.bits(8);
    r.ue(); // seq_parameter_set_id
    let chromaFormat = 1;
    let separatePlanes = 0;
    if ([100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135].includes(profile)) {
      chromaFormat = r.ue();
      if (chromaFormat === 3) separatePlanes = r.bit();
      r.ue(); // bit_depth_luma_minus8
      r.ue(); // bit_depth_chroma_minus8
      r.bit(); // qpprime_y_zero_transform_bypass_flag
      if (r.bit()) {
        const lists = chromaFormat !== 3 ? 8 : 12;
        for (let i = 0; i < lists; i++) {
          if (!r.bit()) continue;
          const size = i < 6 ? 16 : 64;
          let last = 8;
          let next = 8;
          for (let j = 0; j < size; j++) {
            if (next !== 0) next = (last + r.se() + 256) % 256;
            last = next === 0 ? last : next;
          }
        }
      }
    }
    r.ue(); // log2_max_frame_num_minus4
    const pocType = r.ue();
    if (pocType === 0) r.ue();
    else if (pocType === 1) {
      r.bit();
      r.se();
      r.se();
      const n = r.ue();
      for (let i = 0; i < n; i++) r.se();
    }
    r.ue(); // max_num_ref_frames
    r.bit(); // gaps_in_frame_num_value_allowed_flag
    const widthMbs = r.ue() + 1;
    const heightMapUnits = r.ue() + 1;
    const frameMbsOnly = r.bit();
    if (!frameMbsOnly) r.bit();
    r.bit(); // direct_8x8_inference_flag
    let crop = [0, 0, 0, 0];
    if (r.bit()) crop = [r.ue(), r.ue(), r.ue(), r.ue()];
    const arrayType = separatePlanes ? 0 : chromaFormat;
    const cropX = arrayType === 0 ? 1 : arrayType === 3 ? 1 : 2;
    const cropY = (arrayType === 1 ? 2 : 1) * (2 - frameMbsOnly);
    const width = widthMbs * 16 - cropX * (crop[0]! + crop[1]!);
    const height = (2 - frameMbsOnly) * heightMapUnits * 16 - cropY * (crop[2]! + crop[3]!);
    let fps: number | null = null;
    if (r.bit()) fps = vuiFrameRate(r);
    return ok({ profile, level, width, height, fps });
  } catch (e) {
    return err(`The sequence parameter set cannot be read: ${(e as Error).message}.`);
  }
}

function vuiFrameRate(r: BitReader): number | null {
  if (r.bit()) {
    if (r.bits(8) === 255) r.bits(32); // extended sample aspect ratio
  }
  if (r.bit()) r.bit(); // overscan
  if (r.bit()) {
    r.bits(4);
    if (r.bit()) r.bits(24);
  }
  if (r.bit()) {
    r.ue();
    r.ue();
  }
  if (!r.bit()) return null;
  const unitsInTick = r.bits(32);
  const timeScale = r.bits(32);
  if (unitsInTick === 0) return null;
  return timeScale / (2 * unitsInTick);
}

// ---- the connection ---------------------------------------------------------

export interface IngestReply {
  // The desktop's reply line without its line feed; null when it closed
  // without one.
  line: string | null;
  ready: boolean;
}

// One connection to the ingest port. Lines the desktop sends after the
// reply (the stop command) are collected in `commands`.
export class MirrorConnection {
  readonly commands: string[] = [];
  private buffered = Buffer.alloc(0);
  private replyWaiter: ((line: string | null) => void) | null = null;
  private reply: string | null | undefined = undefined;
  private closedFlag = false;
  private readonly closeWaiters: Array<() => void> = [];
  private readonly commandWaiters: Array<(line: string) => void> = [];
  error: string | null = null;

  private constructor(readonly socket: Socket) {
    socket.setNoDelay(true);
    socket.on("data", (chunk: Buffer) => this.onData(chunk));
    socket.on("error", (e) => {
      this.error = e.message;
    });
    socket.on("close", () => {
      this.closedFlag = true;
      if (this.reply === undefined) this.settleReply(null);
      for (const w of this.closeWaiters.splice(0)) w();
    });
  }

  static open(host: string, port: number, timeoutMs = 10_000): Promise<Result<MirrorConnection>> {
    return new Promise((resolve) => {
      const socket = tcpConnect({ host, port });
      const timer = setTimeout(() => {
        socket.destroy();
        resolve(err(`No connection to the mirror port ${host}:${port} within ${timeoutMs} ms.`));
      }, timeoutMs);
      socket.once("connect", () => {
        clearTimeout(timer);
        resolve(ok(new MirrorConnection(socket)));
      });
      socket.once("error", (e) => {
        clearTimeout(timer);
        resolve(err(`Could not reach the mirror port ${host}:${port}: ${e.message}.`));
      });
    });
  }

  get closed(): boolean {
    return this.closedFlag;
  }

  // Sends the authentication line (or any bytes in its place) and waits for
  // the desktop's reply line.
  async authenticate(line: AuthLine | string | Buffer, timeoutMs = 10_000): Promise<IngestReply> {
    const bytes = typeof line === "string" || Buffer.isBuffer(line) ? line : authLineText(line);
    this.socket.write(bytes);
    const reply = await this.nextReply(timeoutMs);
    return { line: reply, ready: reply === REPLY_READY };
  }

  // Writes bytes, waiting while the socket's buffer is full; false once the
  // connection is gone.
  async write(bytes: Uint8Array): Promise<boolean> {
    if (this.closedFlag || this.socket.destroyed) return false;
    if (this.socket.write(bytes)) return true;
    await new Promise<void>((resolve) => {
      const done = () => {
        this.socket.off("drain", done);
        this.socket.off("close", done);
        resolve();
      };
      this.socket.on("drain", done);
      this.socket.on("close", done);
    });
    return !this.closedFlag;
  }

  sendFrame(type: number, payload: Uint8Array, stampMicros = 0n): Promise<boolean> {
    return this.write(encodeFrame(type, payload, stampMicros));
  }

  // The next command line from the desktop.
  nextCommand(): Promise<string> {
    const line = this.commands.shift();
    if (line !== undefined) return Promise.resolve(line);
    return new Promise((resolve) => this.commandWaiters.push(resolve));
  }

  whenClosed(): Promise<void> {
    if (this.closedFlag) return Promise.resolve();
    return new Promise((resolve) => this.closeWaiters.push(resolve));
  }

  // Ends our side; the desktop sees the end of the stream.
  async close(): Promise<void> {
    this.socket.end();
    const timer = setTimeout(() => this.socket.destroy(), 2_000);
    await this.whenClosed();
    clearTimeout(timer);
  }

  private onData(chunk: Buffer): void {
    this.buffered = Buffer.concat([this.buffered, chunk]);
    for (;;) {
      const nl = this.buffered.indexOf(0x0a);
      if (nl < 0) break;
      const line = this.buffered.subarray(0, nl).toString("utf8");
      this.buffered = this.buffered.subarray(nl + 1);
      if (this.reply === undefined) this.settleReply(line);
      else {
        const w = this.commandWaiters.shift();
        if (w) w(line);
        else this.commands.push(line);
      }
    }
  }

  private settleReply(line: string | null): void {
    this.reply = line;
    const w = this.replyWaiter;
    this.replyWaiter = null;
    if (w) w(line);
  }

  private nextReply(timeoutMs: number): Promise<string | null> {
    if (this.reply !== undefined) return Promise.resolve(this.reply);
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.replyWaiter = null;
        resolve(null);
      }, timeoutMs);
      this.replyWaiter = (line) => {
        clearTimeout(timer);
        resolve(line);
      };
    });
  }
}
