// The desktop's TCP data port as the phone speaks it. One connection carries
// one range: the phone sends the 52-byte transfer header (36 bytes of
// transfer id, UTF-8 padded with spaces; u64 LE offset; u64 LE length), then
// for an upload its frames and waits for the byte 0x01; for a download it
// reads the PC's frames until the PC closes. A frame is the u32 LE ct_len,
// the 12-byte nonce and ct_len bytes of AES-256-GCM ciphertext with its tag;
// each chunk is sealed under the session key with its absolute file offset
// (u64 LE) as associated data.

import { randomBytes } from "node:crypto";
import { connect, type Socket } from "node:net";
import { gcmOpen, gcmSeal, NONCE_LENGTH, TAG_LENGTH } from "./envelope.js";
import { err, ok, type Result } from "./session_key.js";

export const HEADER_SIZE = 52;
export const ID_FIELD = 36;
export const FRAME_HEAD = 4 + NONCE_LENGTH;
// The desktop accepts ct_len 16 to 3 MiB from the phone and sends chunks of
// at most 2 MiB.
export const MIN_CT_LEN = TAG_LENGTH;
export const MAX_CT_LEN = 0x300000;
export const DEFAULT_CHUNK = 2 * 1024 * 1024;

function checkOffset(value: number, what: string): void {
  if (!Number.isSafeInteger(value) || value < 0) throw new Error(`${what} must be a whole number of bytes from 0 to 2^53 - 1`);
}

export function transferHeader(transferId: string, offset: number, length: number): Buffer {
  checkOffset(offset, "offset");
  checkOffset(length, "length");
  const id = Buffer.from(transferId, "utf8");
  if (id.length > ID_FIELD) throw new Error(`transfer id "${transferId}" is longer than ${ID_FIELD} bytes`);
  const out = Buffer.alloc(HEADER_SIZE, 0x20);
  id.copy(out, 0);
  out.writeBigUInt64LE(BigInt(offset), 36);
  out.writeBigUInt64LE(BigInt(length), 44);
  return out;
}

export function chunkAad(offset: number): Buffer {
  const aad = Buffer.alloc(8);
  aad.writeBigUInt64LE(BigInt(offset));
  return aad;
}

export function sealFrame(key: Uint8Array, chunk: Uint8Array, offset: number, nonce: Uint8Array = randomBytes(NONCE_LENGTH)): Buffer {
  const sealed = gcmSeal(key, nonce, chunkAad(offset), chunk);
  const head = Buffer.alloc(4);
  head.writeUInt32LE(sealed.length);
  return Buffer.concat([head, nonce, sealed]);
}

export interface Frame {
  ctLen: number;
  nonce: Buffer;
  sealed: Buffer;
}

// Splits a byte stream into frames, whatever pieces it arrives in.
export class FrameParser {
  private pieces: Buffer[] = [];
  private have = 0;
  // A ct_len outside 16..3 MiB; nothing after it is parsed.
  badLength: number | null = null;

  push(data: Buffer): Frame[] {
    this.pieces.push(data);
    this.have += data.length;
    const out: Frame[] = [];
    while (this.badLength === null && this.have >= 4) {
      const ctLen = this.peek(4).readUInt32LE(0);
      if (ctLen < MIN_CT_LEN || ctLen > MAX_CT_LEN) {
        this.badLength = ctLen;
        break;
      }
      if (this.have < FRAME_HEAD + ctLen) break;
      const whole = this.take(FRAME_HEAD + ctLen);
      out.push({ ctLen, nonce: whole.subarray(4, FRAME_HEAD), sealed: whole.subarray(FRAME_HEAD) });
    }
    return out;
  }

  // Bytes of an unfinished frame.
  get pending(): number {
    return this.have;
  }

  private peek(n: number): Buffer {
    if (this.pieces[0]!.length < n) this.pieces = [Buffer.concat(this.pieces)];
    return this.pieces[0]!.subarray(0, n);
  }

  private take(n: number): Buffer {
    const first = this.pieces[0]!;
    let whole: Buffer;
    if (first.length >= n) {
      whole = first.subarray(0, n);
      if (first.length === n) this.pieces.shift();
      else this.pieces[0] = first.subarray(n);
    } else {
      const all = Buffer.concat(this.pieces);
      whole = all.subarray(0, n);
      this.pieces = all.length > n ? [all.subarray(n)] : [];
    }
    this.have -= n;
    return whole;
  }
}

export interface RangeTarget {
  host: string;
  port: number;
  key: Uint8Array;
  transferId: string;
  offset: number;
  length: number;
  timeoutMs?: number;
  // The phone's source address; the system's choice when absent.
  localAddress?: string;
}

function openSocket(host: string, port: number, timeoutMs: number, localAddress?: string): Promise<Result<Socket>> {
  return new Promise((resolve) => {
    const socket = connect({ host, port, noDelay: true, localAddress });
    const fail = (e: Error) => {
      socket.destroy();
      resolve(err(`Could not reach the data port ${host}:${port}: ${e.message}.`));
    };
    socket.setTimeout(timeoutMs, () => fail(new Error("timed out")));
    socket.once("error", fail);
    socket.once("connect", () => {
      socket.off("error", fail);
      resolve(ok(socket));
    });
  });
}

// Resolves once the socket has taken the bytes, so at most one frame waits
// in the phone's memory.
export const PC_WENT_AWAY = "the PC went away; run the same send again to continue.";

function write(socket: Socket, data: Buffer): Promise<void> {
  return new Promise((resolve, reject) => {
    socket.write(data, (e?: Error | null) => (e ? reject(e) : resolve()));
  });
}

export interface UploadOptions {
  // Reads `length` bytes at `position` of the file being sent.
  read: (position: number, length: number) => Promise<Buffer>;
  chunkSize?: number;
  // Called after each frame has been handed to the socket.
  onFrame?: (bytes: number) => void;
}

// Sends one range and waits for the PC's acknowledgement. acked is false when
// the PC closed without the byte 0x01 (it refused the range).
export async function uploadRange(target: RangeTarget, options: UploadOptions): Promise<Result<{ acked: boolean }>> {
  const chunkSize = options.chunkSize ?? DEFAULT_CHUNK;
  if (!Number.isSafeInteger(chunkSize) || chunkSize < 0 || chunkSize + TAG_LENGTH > MAX_CT_LEN) {
    return err(`A chunk of ${chunkSize} bytes does not fit a frame.`);
  }
  const timeoutMs = target.timeoutMs ?? 30_000;
  const opened = await openSocket(target.host, target.port, timeoutMs, target.localAddress);
  if (!opened.ok) return opened;
  const socket = opened.value;
  const answer = new Promise<Result<{ acked: boolean }>>((resolve) => {
    const got: Buffer[] = [];
    socket.on("data", (d: Buffer) => got.push(d));
    socket.on("close", () => {
      const bytes = Buffer.concat(got);
      resolve(ok({ acked: bytes.length === 1 && bytes[0] === 0x01 }));
    });
    socket.on("error", () => {
      /* the close event follows and reports what arrived */
    });
    socket.setTimeout(timeoutMs, () => socket.destroy());
  });
  try {
    await write(socket, transferHeader(target.transferId, target.offset, target.length));
    let sent = 0;
    while (sent < target.length) {
      const n = Math.min(chunkSize, target.length - sent);
      const chunk = await options.read(target.offset + sent, n);
      if (chunk.length !== n) throw new Error(`the file gave ${chunk.length} of ${n} bytes at ${target.offset + sent}`);
      await write(socket, sealFrame(target.key, chunk, target.offset + sent));
      sent += n;
      options.onFrame?.(n);
    }
  } catch (e) {
    socket.destroy();
    // The PC's end closed under the phone's writes (the write that finds it
    // fails with EPIPE or ECONNRESET, a later one on the destroyed socket):
    // the ranges it took are kept, and the same send asks it for the rest.
    const code = (e as NodeJS.ErrnoException).code;
    if (code === "EPIPE" || code === "ECONNRESET" || code === "ERR_STREAM_DESTROYED") {
      return err(`The upload of ${target.transferId} broke off: ${PC_WENT_AWAY}`);
    }
    return err(`The upload of ${target.transferId} broke off: ${(e as Error).message}.`);
  }
  return answer;
}

export interface DownloadOptions {
  // Writes a chunk at its position of the file being fetched.
  write: (position: number, chunk: Buffer) => Promise<void>;
  onChunk?: (bytes: number) => void;
}

// Fetches one range; the PC sends fewer bytes than asked when the file is
// shorter, and nothing for a paused or cancelled transfer.
export async function downloadRange(target: RangeTarget, options: DownloadOptions): Promise<Result<{ bytes: number }>> {
  const timeoutMs = target.timeoutMs ?? 30_000;
  const opened = await openSocket(target.host, target.port, timeoutMs, target.localAddress);
  if (!opened.ok) return opened;
  const socket = opened.value;
  return new Promise((resolve) => {
    const parser = new FrameParser();
    let at = target.offset;
    let failed: string | null = null;
    let writing: Promise<void> = Promise.resolve();
    const stop = (why: string) => {
      if (failed === null) failed = why;
      socket.destroy();
    };
    socket.setTimeout(timeoutMs, () => stop("the PC went quiet"));
    socket.on("data", (data: Buffer) => {
      if (failed !== null) return;
      for (const frame of parser.push(data)) {
        const plain = gcmOpen(target.key, frame.nonce, chunkAad(at), frame.sealed);
        if (plain === null) return stop(`the frame at ${at} did not open`);
        const position = at;
        at += plain.length;
        socket.pause();
        writing = writing.then(() => options.write(position, plain)).then(
          () => {
            options.onChunk?.(plain.length);
            socket.resume();
          },
          (e: Error) => stop(`writing at ${position} failed: ${e.message}`),
        );
      }
      if (parser.badLength !== null) stop(`the PC sent a frame with ct_len ${parser.badLength}`);
    });
    socket.on("error", (e) => stop(e.message));
    socket.on("close", async () => {
      await writing;
      if (failed === null && parser.pending > 0) failed = "the PC closed inside a frame";
      resolve(failed === null ? ok({ bytes: at - target.offset }) : err(`The download of ${target.transferId} failed: ${failed}.`));
    });
    write(socket, transferHeader(target.transferId, target.offset, target.length)).catch((e: Error) => stop(e.message));
  });
}
