// Whole files both ways over the LAN routes and the data port: uploads that
// resume where they stopped, folders sent with their structure, and the PC's
// outgoing queue fetched into a folder. Files are read and written a chunk at
// a time; nothing holds a whole file in memory.

import { createHash } from "node:crypto";
import { mkdir, open, readdir, rename, stat, type FileHandle } from "node:fs/promises";
import { basename, dirname, join, resolve } from "node:path";
import type { ByteRange, PhoneClient, QueuedDownload } from "./client.js";
import { type BackendConfig, markTransferSuccessful } from "./backend.js";
import { DEFAULT_CHUNK, downloadRange, ID_FIELD, uploadRange } from "./data_port.js";
import { err, ok, type Result } from "./session_key.js";

// Bytes per data-port connection. The PC records a range when its connection
// ends, so an upload cut off loses at most the range in flight.
export const DEFAULT_RANGE_BYTES = 16 * 1024 * 1024;

export interface Progress {
  name: string;
  done: number;
  total: number;
  // Bytes per second since this transfer started (resumed bytes excluded).
  rate: number;
}

export interface TransferOptions {
  rangeBytes?: number;
  chunkSize?: number;
  // Data-port connections at once.
  parallel?: number;
  timeoutMs?: number;
  onProgress?: (p: Progress) => void;
  // With the account's session, a fetched file's history row is marked received.
  history?: { backend: BackendConfig; jwt: string };
}

export interface SendOptions extends TransferOptions {
  transferId?: string;
  relativePath?: string;
  historyRecordId?: string;
  // The PC took the upload on (its id and name), and later holds it whole.
  onStart?: (transferId: string, name: string) => void;
  onDone?: (transferId: string) => void;
  // The PC holds none of the file: every byte is sent.
  onFromStart?: (transferId: string, name: string) => void;
}

export interface SendOutcome {
  transferId: string;
  filename: string;
  relativePath: string | null;
  totalBytes: number;
  // Bytes the PC already held when this run started.
  resumedBytes: number;
  destination: string | null;
}

export interface FetchOutcome {
  transferId: string;
  path: string;
  totalBytes: number;
  resumedBytes: number;
}

const MIME: Record<string, string> = {
  jpg: "image/jpeg", jpeg: "image/jpeg", png: "image/png", gif: "image/gif", heic: "image/heic",
  mp4: "video/mp4", mov: "video/quicktime", mp3: "audio/mpeg", m4a: "audio/mp4", wav: "audio/wav",
  pdf: "application/pdf", zip: "application/zip", txt: "text/plain",
};

export function guessMimetype(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? (MIME[name.slice(dot + 1).toLowerCase()] ?? "application/octet-stream") : "application/octet-stream";
}

// The same file (path, size, modification time) gets the same id, so that a
// second run of an interrupted upload continues it. 36 characters in UUID
// form, which fits the data port's id field.
export function stableUploadId(absolutePath: string, size: number, mtimeMs: number): string {
  const h = createHash("sha256").update(`${absolutePath}\0${size}\0${Math.floor(mtimeMs)}`, "utf8").digest("hex");
  const id = `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20, 32)}`;
  if (id.length !== ID_FIELD) throw new Error("upload id has the wrong length");
  return id;
}

// Ranges cut into pieces of at most `size` bytes.
export function splitRanges(ranges: ByteRange[], size: number): ByteRange[] {
  const out: ByteRange[] = [];
  for (const r of ranges) {
    for (let at = r.start; at < r.end; at += size) out.push({ start: at, end: Math.min(r.end, at + size) });
  }
  return out;
}

class Meter {
  private readonly started = Date.now();
  private moved = 0;
  constructor(private readonly name: string, private done: number, private readonly total: number, private readonly report?: (p: Progress) => void) {
    this.emit();
  }
  add(bytes: number): void {
    this.moved += bytes;
    this.done += bytes;
    this.emit();
  }
  private emit(): void {
    const seconds = Math.max((Date.now() - this.started) / 1000, 1e-3);
    this.report?.({ name: this.name, done: this.done, total: this.total, rate: this.moved / seconds });
  }
}

// The PC takes ranges only from the address the phone last proved with a
// sealed request. A phone that moved (another network, a new lease) has its
// next range refused: closed before a frame, or without the acknowledgement.
// As the phone app does, it then proves its new address with an
// authenticated health request and tries that range once more. `attempt`
// reports its bytes through `count`; those of a try that failed are taken
// back from the meter.
async function withAddressProved<T>(
  client: PhoneClient,
  meter: Meter,
  attempt: (count: (bytes: number) => void) => Promise<Result<T>>,
  taken: (outcome: T) => boolean,
): Promise<Result<T>> {
  let counted = 0;
  const first = await attempt((n) => {
    counted += n;
    meter.add(n);
  });
  if (first.ok && taken(first.value)) return first;
  if (counted > 0) meter.add(-counted);
  const proved = await client.health();
  if (!proved.ok) return first.ok ? proved : first;
  return attempt((n) => meter.add(n));
}

// Runs `work` over the items with at most `parallel` at once; the first
// failure stops handing out items and is returned.
async function eachLimited<T>(items: T[], parallel: number, work: (item: T) => Promise<Result<void>>): Promise<Result<void>> {
  let next = 0;
  let failure: Result<void> | null = null;
  const lane = async () => {
    while (failure === null && next < items.length) {
      const r = await work(items[next++]!);
      if (!r.ok && failure === null) failure = r;
    }
  };
  await Promise.all(Array.from({ length: Math.max(1, parallel) }, lane));
  return failure ?? ok(undefined);
}

async function readExactly(fh: FileHandle, position: number, length: number): Promise<Buffer> {
  const buf = Buffer.allocUnsafe(length);
  let got = 0;
  while (got < length) {
    const { bytesRead } = await fh.read(buf, got, length - got, position + got);
    if (bytesRead === 0) break;
    got += bytesRead;
  }
  return got === length ? buf : buf.subarray(0, got);
}

// Where an upload's ranges go: the PC's data port, with the pairing's key.
interface DataPortTarget {
  host: string;
  port: number;
  key: Buffer;
  localAddress?: string;
}

// The ranges of the file the PC still misses, cut into pieces of
// `rangeBytes`, a data-port connection each, `parallel` at once.
async function sendRanges(
  client: PhoneClient,
  to: DataPortTarget,
  upload: { path: string; file: string; filename: string; transferId: string },
  missing: ByteRange[],
  meter: Meter,
  options: SendOptions,
): Promise<Result<void>> {
  const { path, file, filename, transferId } = upload;
  let fh: FileHandle;
  try {
    fh = await open(path, "r");
  } catch (e) {
    return err(`Cannot read ${file}: ${(e as Error).message}.`);
  }
  try {
    const pieces = splitRanges(missing, options.rangeBytes ?? DEFAULT_RANGE_BYTES);
    return await eachLimited(pieces, options.parallel ?? 1, async (piece) => {
      const r = await withAddressProved(
        client,
        meter,
        (count) => uploadRange(
          { host: to.host, port: to.port, key: to.key, transferId, offset: piece.start, length: piece.end - piece.start, timeoutMs: options.timeoutMs, localAddress: to.localAddress },
          { read: (position, length) => readExactly(fh, position, length), chunkSize: options.chunkSize ?? DEFAULT_CHUNK, onFrame: count },
        ),
        (outcome) => outcome.acked,
      );
      if (!r.ok) return r;
      if (!r.value.acked) return err(`The PC did not take the range ${piece.start}-${piece.end} of ${filename}.`);
      return ok(undefined);
    });
  } finally {
    await fh.close();
  }
}

export async function sendFile(client: PhoneClient, file: string, options: SendOptions = {}): Promise<Result<SendOutcome>> {
  const path = resolve(file);
  let info;
  try {
    info = await stat(path);
  } catch (e) {
    return err(`Cannot read ${file}: ${(e as Error).message}.`);
  }
  if (!info.isFile()) return err(`${file} is not a file.`);
  const peer = client.dataPortPeer();
  if (!peer.ok) return peer;
  const filename = basename(path);
  const size = info.size;
  const transferId = options.transferId ?? stableUploadId(path, size, info.mtimeMs);

  const init = await client.transferInit({
    transfer_id: transferId,
    filename,
    mimetype: guessMimetype(filename),
    total_size: size,
    history_record_id: options.historyRecordId ?? null,
    relative_path: options.relativePath ?? null,
  });
  if (!init.ok) return init;
  if (!init.value.success) return err(`The PC refused the upload of ${filename}: ${init.value.error}.`);
  if (init.value.tcpPort === 0) return err("The PC has no data port open.");
  options.onStart?.(transferId, options.relativePath ?? filename);

  // A new upload and a finished one both answer with no missing ranges; the
  // completion says which.
  let missing = init.value.resume;
  if (missing.length === 0) {
    const probe = await client.transferComplete(transferId);
    if (!probe.ok) return probe;
    if (probe.value.success) {
      options.onDone?.(transferId);
      const dest = probe.value.body.destination;
      return ok({ transferId, filename, relativePath: options.relativePath ?? null, totalBytes: size, resumedBytes: size, destination: typeof dest === "string" ? dest : null });
    }
    if (probe.value.error !== "incomplete") return err(`The PC could not complete ${filename}: ${probe.value.error}.`);
    missing = [{ start: 0, end: size }];
  }
  const missingBytes = missing.reduce((n, r) => n + (r.end - r.start), 0);
  const resumedBytes = size - missingBytes;
  if (resumedBytes === 0 && size > 0) options.onFromStart?.(transferId, options.relativePath ?? filename);
  const meter = new Meter(options.relativePath ?? filename, resumedBytes, size, options.onProgress);

  const sent = await sendRanges(client, { ...peer.value, port: init.value.tcpPort }, { path, file, filename, transferId }, missing, meter, options);
  if (!sent.ok) return sent;

  const done = await client.transferComplete(transferId);
  if (!done.ok) return done;
  if (!done.value.success) {
    const b = done.value.body;
    const counts = done.value.error === "incomplete" ? ` (${String(b.received)} of ${String(b.total)} bytes arrived)` : "";
    return err(`The PC could not complete ${filename}: ${done.value.error}${counts}.`);
  }
  options.onDone?.(transferId);
  const dest = done.value.body.destination;
  return ok({ transferId, filename, relativePath: options.relativePath ?? null, totalBytes: size, resumedBytes, destination: typeof dest === "string" ? dest : null });
}

// Every file below `dir`, in name order, with its path below the folder's
// parent ("Photos/2024/a.jpg" for the folder Photos).
export async function folderFiles(dir: string): Promise<{ path: string; relativePath: string }[]> {
  const root = resolve(dir);
  const out: { path: string; relativePath: string }[] = [];
  const walk = async (folder: string, rel: string) => {
    const entries = await readdir(folder, { withFileTypes: true });
    entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    for (const e of entries) {
      const p = join(folder, e.name);
      if (e.isDirectory()) await walk(p, `${rel}/${e.name}`);
      else if (e.isFile()) out.push({ path: p, relativePath: `${rel}/${e.name}` });
    }
  };
  await walk(root, basename(root));
  return out;
}

// A file, or a folder with its structure.
export async function sendPath(client: PhoneClient, path: string, options: SendOptions = {}): Promise<Result<SendOutcome[]>> {
  let info;
  try {
    info = await stat(path);
  } catch (e) {
    return err(`Cannot read ${path}: ${(e as Error).message}.`);
  }
  if (!info.isDirectory()) {
    const one = await sendFile(client, path, options);
    return one.ok ? ok([one.value]) : one;
  }
  const outcomes: SendOutcome[] = [];
  for (const f of await folderFiles(path)) {
    const r = await sendFile(client, f.path, { ...options, transferId: undefined, relativePath: f.relativePath });
    if (!r.ok) return r;
    outcomes.push(r.value);
  }
  return ok(outcomes);
}

// The parts of a path from the PC that may be used below our folder.
export function safeParts(rel: string): string[] {
  return rel.split(/[/\\]/).filter((p) => p !== "" && p !== "." && p !== ".." && !p.includes("\0"));
}

async function exists(p: string): Promise<boolean> {
  try {
    await stat(p);
    return true;
  } catch {
    return false;
  }
}

async function freeName(target: string): Promise<string> {
  if (!(await exists(target))) return target;
  const dir = dirname(target);
  const name = basename(target);
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : "";
  for (let n = 1; ; n++) {
    const candidate = join(dir, `${stem} (${n})${ext}`);
    if (!(await exists(candidate))) return candidate;
  }
}

// Fetches one queued file into `dir` (below its rel_path), continuing a
// ".part" file left by an earlier run, then reports it done.
export async function fetchOne(client: PhoneClient, row: QueuedDownload, tcpPort: number, dir: string, options: TransferOptions = {}): Promise<Result<FetchOutcome>> {
  const peer = client.dataPortPeer();
  if (!peer.ok) return peer;
  const parts = safeParts(row.rel_path ?? row.filename);
  const target = join(resolve(dir), ...(parts.length > 0 ? parts : safeParts(row.filename).slice(-1)));
  if (target === resolve(dir)) return err(`The PC named no usable file name for ${row.transfer_id}.`);
  await mkdir(dirname(target), { recursive: true });
  const part = `${target}.part`;
  let start = 0;
  try {
    start = (await stat(part)).size;
  } catch {
    /* nothing fetched yet */
  }
  if (start > row.total_size) start = 0;
  const fh = await open(part, start > 0 ? "r+" : "w");
  const meter = new Meter(parts.join("/") || row.filename, start, row.total_size, options.onProgress);
  try {
    await fh.truncate(start);
    const pieces = splitRanges([{ start, end: row.total_size }], options.rangeBytes ?? DEFAULT_RANGE_BYTES);
    const got = await eachLimited(pieces, options.parallel ?? 1, async (piece) => {
      // A range refused sends nothing; it is fetched once more, whole.
      const r = await withAddressProved(
        client,
        meter,
        (count) => downloadRange(
          { host: peer.value.host, port: tcpPort, key: peer.value.key, transferId: row.transfer_id, offset: piece.start, length: piece.end - piece.start, timeoutMs: options.timeoutMs, localAddress: peer.value.localAddress },
          {
            write: async (position, chunk) => {
              await fh.write(chunk, 0, chunk.length, position);
            },
            onChunk: count,
          },
        ),
        (outcome) => outcome.bytes > 0 || piece.end === piece.start,
      );
      if (!r.ok) return r;
      if (r.value.bytes !== piece.end - piece.start) {
        return err(`The PC sent ${r.value.bytes} of ${piece.end - piece.start} bytes at ${piece.start} of ${row.filename} (paused, cancelled or changed on the PC).`);
      }
      return ok(undefined);
    });
    if (!got.ok) return got;
  } finally {
    await fh.close();
  }
  const final = await freeName(target);
  await rename(part, final);
  const done = await client.downloadDone(row.transfer_id);
  if (!done.ok) return done;
  if (options.history && row.history_id) {
    const marked = await markTransferSuccessful(options.history.backend, options.history.jwt, row.history_id);
    if (!marked.ok) return marked;
  }
  return ok({ transferId: row.transfer_id, path: final, totalBytes: row.total_size, resumedBytes: start });
}

export interface FetchReport {
  fetched: FetchOutcome[];
  skipped: { transferId: string; filename: string; reason: string }[];
}

// The PC's download list, as downloadInfo answers it.
export type DownloadList = Extract<Awaited<ReturnType<PhoneClient["downloadInfo"]>>, { ok: true }>["value"];

// Fetches every queued file that is not paused, in queue order; `listed` is
// the PC's download list when the caller asked for it already.
export async function fetchQueue(client: PhoneClient, dir: string, options: TransferOptions = {}, listed?: DownloadList): Promise<Result<FetchReport>> {
  const info = listed ? ok(listed) : await client.downloadInfo();
  if (!info.ok) return info;
  if (!info.value.success) return err(`The PC refused the download list: ${info.value.error}.`);
  if (info.value.downloads.length > 0 && info.value.tcpPort === 0) return err("The PC has no data port open.");
  const report: FetchReport = { fetched: [], skipped: [] };
  for (const row of info.value.downloads) {
    if (row.paused) {
      report.skipped.push({ transferId: row.transfer_id, filename: row.filename, reason: "paused on the PC" });
      continue;
    }
    const r = await fetchOne(client, row, info.value.tcpPort, dir, options);
    if (!r.ok) return r;
    report.fetched.push(r.value);
  }
  return ok(report);
}
