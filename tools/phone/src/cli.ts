// `phone`: the phone simulator for people. It keeps its identity and pairing
// in a state folder and talks to the desktop's LAN API.
// Exit codes: 0 done, 1 refused or failed, 2 usage.

import { readFileSync } from "node:fs";
import { isIP } from "node:net";
import { parseArgs } from "node:util";
import { type BackendConfig, queueHelperCommand, recordClipboardSync, signIn } from "./lib/backend.js";
import { type ClipItem, PAIRING_CODE_REFUSED, PhoneClient } from "./lib/client.js";
import { type DownloadList, fetchQueue, type Progress, sendPath } from "./lib/files.js";
import { mdnsEndpoint, presenceEndpoint } from "./lib/find_pc.js";
import { mintMirrorToken } from "./lib/lan_token.js";
import { pcmFromBytes } from "./lib/mirror.js";
import { type MirrorSound, streamMirror } from "./lib/mirror_stream.js";
import type { Unreachable } from "./lib/session_key.js";
import {
  defaultStateDir,
  forgetPairing,
  forgetUpload,
  loadOrCreateIdentity,
  loadPairing,
  type Identity,
  loadUploads,
  type Pairing,
  rememberUpload,
  savePairing,
} from "./lib/state.js";

export interface Io {
  out: (line: string) => void;
  err: (line: string) => void;
}

export const EXIT_OK = 0;
export const EXIT_REFUSED = 1;
export const EXIT_USAGE = 2;

type Str = (k: string) => string | undefined;

// One row per command: its name (and the other names it answers to), its
// lines in --help, what it takes, and its step. A step gets as much of the
// state folder as its command needs: none of it, the phone's identity, or
// the pairing too.
type CommandRow = {
  name: string;
  aliases?: string[];
  // Each synopsis with what it does, the first line beside it.
  usage: [synopsis: string, what: string, ...more: string[]][];
  // Its arguments, checked before anything is read: how many and what they
  // are, or a check of its own.
  args: [count: number, what: string] | ((rest: string[], str: Str) => void);
  // Options of its own, checked after the ones every command shares.
  options?: (str: Str) => void;
} & (
  | { needs: "state"; handler: (c: Ctx) => number }
  | { needs: "identity"; handler: (c: Ctx, client: PhoneClient, identity: Identity) => number | Promise<number> }
  | { needs: "pairing"; handler: (c: Paired) => Promise<number> }
);

const COMMAND_TABLE: CommandRow[] = [
  { name: "identity", usage: [["identity", "show this phone's device id and public key"]], args: [0, "no arguments"], needs: "identity", handler: identityCommand },
  { name: "pair", usage: [["pair <qr-json | file>", "sign in to the backend, then pair with the PC of the QR code", "(its code pairs once, within 60 s: each pairing takes a new one)"]], args: [1, "the QR code's JSON text or a file holding it"], needs: "identity", handler: pairCommand },
  { name: "health", usage: [["health", "heartbeat (GET /health) with a LAN token; --bye says goodbye"]], args: [0, "no arguments"], needs: "pairing", handler: healthCommand },
  { name: "command", usage: [["command <word>", "send a sealed command (lock, sleep, media_next, ...)"]], args: [1, "one command word"], needs: "pairing", handler: commandCommand },
  { name: "queue", usage: [["queue <word>", "leave a sealed command for the PC's helper at the backend", "(it runs it while the desktop program does not answer)"]], args: [1, "one command word"], needs: "pairing", handler: queueCommand },
  {
    name: "clip",
    usage: [
      ["clip push <text>", "push plain text; --html <html> for rich text, --image <file>"],
      ["clip pull", "fetch the PC's clipboard item; --since <unix-ms>"],
    ],
    args: checkClipArgs,
    needs: "pairing",
    handler: clipCommand,
  },
  { name: "send", aliases: ["upload"], usage: [["send <file | folder>", "upload into the PC's receive folder (alias upload); a second", "run of an interrupted upload continues it"]], args: [1, "one file or folder"], needs: "pairing", handler: sendCommand },
  { name: "fetch", aliases: ["download"], usage: [["fetch", "download the PC's outgoing queue into --dir (alias download);", "with the account, each file's history row is marked received"]], args: [0, "no arguments"], needs: "pairing", handler: fetchCommand },
  { name: "downloads", usage: [["downloads", "list the PC's outgoing queue"]], args: [0, "no arguments"], needs: "pairing", handler: downloadsCommand },
  { name: "abort", usage: [["abort <transfer-id>", "give one of this phone's unfinished uploads up (the PC", "deletes what it received)"]], args: [1, "the transfer id of the upload"], needs: "pairing", handler: abortCommand },
  { name: "mirror", usage: [["mirror <file.h264>", "stream an H.264 Annex B file to the mirror port, with sound", "(a 440 Hz tone; --pcm <file> of 16-bit stereo, --tone <hz>, 0 for none)"]], args: [1, "the H.264 file to stream"], options: checkMirrorOptions, needs: "pairing", handler: mirrorCommand },
  { name: "unpair", usage: [["unpair", "forget the pairing kept in the state folder"]], args: [0, "no arguments"], needs: "state", handler: unpairCommand },
];

// A synopsis and what it does as --help shows them: what it does in a
// column of its own, its further lines under the first.
function usageLines([synopsis, what, ...more]: CommandRow["usage"][number]): string {
  return `  ${synopsis.padEnd(30)}${what}\n` + more.map((line) => `${" ".repeat(32)}${line}\n`).join("");
}

export const USAGE = `usage: phone [options] <command>

commands:
${COMMAND_TABLE.flatMap((row) => row.usage.map(usageLines)).join("")}
options:
  --state <dir>                 state folder (default ~/.harborlume-phone)
  --backend <url>               backend base URL (env VITE_SUPABASE_URL; default the local stand-in)
  --apikey <key>                backend publishable key (env VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY)
  --email <address>             account e-mail (env HL_PHONE_EMAIL)
  --password <password>         account password (env HL_PHONE_PASSWORD)
  --pc-public-key <base64>      the PC's public key, instead of reading it from the backend
  --name <text>                 the phone's display name when its identity is created
  --token <text>                sign-in token for the command session_handoff
  --beat <n>                    heartbeat interval to announce (x-hl-beat)
  --timeout <ms>                time-out of each request (default 10000)
  --from <address>              connect to the PC from this local address (a phone on another network)
  --port <port>                 ask the PC at this port (the desktop's start line names it); kept once it answers
  --dir <folder>                where fetch puts the files (default the current folder)
  --id <transfer-id>            the upload's id (default: derived from the file's path, size and time)
  --range-mib <n>               MiB per data-port connection (default 16)
  --parallel <n>                data-port connections at once (default 1)
  --stop-after-bytes <n>        end this process abruptly (SIGKILL) once n bytes were sent,
                                as a phone that is killed mid-transfer
  --fps <n>                     mirror: frame rate (default: the file's, else 30)
  --rate <hz>                   mirror: sample rate of the sound (default 48000)
  --loop                        mirror: start the file again at its end, until stopped
  --duration <ms>               mirror: stream for at most this long
  --mirror-port <port>          mirror: the ingest port (default the paired port + 2)
  --log <text>                  mirror: a line for the desktop's console
  --json                        print the outcome as JSON
`;

class UsageError extends Error {}

// A usage error: its reason, and where the whole usage is, so that the
// reason is not scrolled away by it.
export const USAGE_HINT = "   `phone --help` lists the commands and options.";
function usageError(io: Io, reason: string): number {
  io.err(`❌ ${reason}`);
  io.err(USAGE_HINT);
  return EXIT_USAGE;
}

// The local backend stand-in as `make run` starts it (scripts/run.sh).
const LOCAL_BACKEND_URL = "http://127.0.0.1:54321";
const LOCAL_PUBLISHABLE_KEY = "hl-dev-publishable-key";

// What to do when nothing answers at all: the program is not running.
export const HOW_TO_START: Record<Unreachable, string> = {
  desktop:
    "Start it with `make run` in the repository (it starts the local backend stand-in with it), then try again; " +
    "if it now runs at another address, pair again.",
  backend:
    "Start the local backend stand-in: `make run` in the repository starts it with the desktop program " +
    "(on its own: `node tools/devbackend/dist/main.js --port 54321 --db build/release/devbackend.sqlite`); " +
    "--backend or VITE_SUPABASE_URL names another backend.",
};

const MiB = 1024 * 1024;

// The PC's refusal of this phone's token or session. Its answer is the same
// whatever the reason, and the phone cannot ask which without the account's
// password: the usual one is a desktop program that has just started, which
// is signed out until its window signs it in; then a PC signed in to another
// account than the phone's (`account`, the e-mail the phone paired as), which
// takes only that account's phones; last, a pairing the PC no longer holds.
export function refusedLine(pc: string, what: string, status: number, account: string): string {
  return (
    `🔒 ${pc} refused ${what} (${status}): the PC is signed out, or signed in to another account than ${account}, ` +
    "or no longer holds this phone's pairing.\n" +
    "   A desktop program that has just (re)started is signed out until its window signs it in; without a window, " +
    `sign it in with \`node tools/bridge/bin/bridge.js signin --email ${account} --password <password>\` ` +
    "(signed in to another account: `bridge.js signout` first). " +
    `If it is signed in as ${account}, pair again.`
  );
}

// The PC's refusal of the QR code's pairing code: it pairs once, within 60 s.
export function codeRefusedLine(status: number): string {
  return (
    `🔒 Pairing refused (${status}): the QR code expired or was used already (its code pairs once, within 60 seconds of showing).\n` +
    "   Show a new one with `node tools/bridge/bin/bridge.js invoke get_pairing_qr` and pair with that."
  );
}

// A refusal by the session check: the PC answers as if the route were not
// there (404; 405 for the clipboard, whose other method's route answers),
// while every other refusal of a route that is there gives a reason.
const sessionRefused = (status: number) => status === 404 || status === 405;

// A clipboard item's time (milliseconds since 1970) as the local date and time.
export function readableTime(ms: number): string {
  const d = new Date(ms);
  if (!Number.isFinite(ms) || ms <= 0 || Number.isNaN(d.getTime())) return "at an unknown time";
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// The words the desktop program carries out (session_handoff needs --token;
// the last three are what the phone app says of its account and session).
export const PC_COMMAND_WORDS = [
  "lock", "sleep", "hibernate", "restart", "shutdown",
  "volume_up", "volume_down", "media_mute", "media_next", "media_prev", "media_playpause", "session_handoff",
  "account_deleted", "phone_signed_out", "mirror_stop",
];

function editDistance(a: string, b: string): number {
  let row = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    const next = [i];
    for (let j = 1; j <= b.length; j++) {
      next[j] = Math.min(row[j]! + 1, next[j - 1]! + 1, row[j - 1]! + (a[i - 1] === b[j - 1] ? 0 : 1));
    }
    row = next;
  }
  return row[b.length]!;
}

// The answer to a word the PC does not know, with the nearest known word when one is close.
export function unknownCommandLine(pc: string, word: string): string {
  const nearest = PC_COMMAND_WORDS.map((w) => ({ w, d: editDistance(word.toLowerCase(), w) })).sort((x, y) => x.d - y.d)[0]!;
  const hint = nearest.d <= 2 ? ` Did you mean '${nearest.w}'?` : "";
  return `❓ ${pc} has no command '${word}'.${hint} The words it knows: ${PC_COMMAND_WORDS.join(", ")}.`;
}

// A size in the unit that shows it: bytes, KiB or MiB.
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < MiB) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / MiB).toFixed(1)} MiB`;
}

export function progressLine(arrow: string, p: Progress): string {
  const percent = p.total === 0 ? 100 : Math.floor((p.done * 100) / p.total);
  const rate = Number.isFinite(p.rate) ? Math.round(p.rate) : 0;
  return `${arrow} ${p.name}: ${formatSize(p.done)} of ${formatSize(p.total)} (${percent}%) at ${formatSize(rate)}/s`;
}

// One progress line per tenth of a transfer (rewritten in place on a
// terminal); `end` finishes a line left open there, so that what is said next
// stands on a line of its own.
function progressPrinter(io: Io, arrow: string, tty: boolean) {
  const lastStep = new Map<string, number>();
  let open = false;
  const print = (p: Progress) => {
    const percent = p.total === 0 ? 100 : Math.floor((p.done * 100) / p.total);
    const step = Math.floor(percent / 10);
    if (!tty && lastStep.get(p.name) === step) return;
    lastStep.set(p.name, step);
    const line = progressLine(arrow, p);
    open = tty && percent < 100;
    if (tty) process.stderr.write(`\r${line}${percent >= 100 ? "\n" : ""}`);
    else io.err(line);
  };
  const end = () => {
    if (open) process.stderr.write("\n");
    open = false;
  };
  return { print, end };
}

function intOption(value: string | undefined, name: string): number | undefined {
  if (value === undefined) return undefined;
  if (!/^-?[0-9]+$/.test(value) || !Number.isSafeInteger(Number(value))) throw new UsageError(`--${name} takes an integer, not "${value}".`);
  return Number(value);
}

export async function main(argv: string[], env: NodeJS.ProcessEnv, io: Io): Promise<number> {
  let parsed;
  try {
    parsed = parseArgs({
      args: argv,
      allowPositionals: true,
      options: {
        state: { type: "string" },
        backend: { type: "string" },
        apikey: { type: "string" },
        email: { type: "string" },
        password: { type: "string" },
        "pc-public-key": { type: "string" },
        name: { type: "string" },
        token: { type: "string" },
        beat: { type: "string" },
        bye: { type: "boolean" },
        since: { type: "string" },
        html: { type: "string" },
        image: { type: "string" },
        timeout: { type: "string" },
        from: { type: "string" },
        port: { type: "string" },
        fps: { type: "string" },
        rate: { type: "string" },
        pcm: { type: "string" },
        tone: { type: "string" },
        loop: { type: "boolean" },
        duration: { type: "string" },
        "mirror-port": { type: "string" },
        log: { type: "string" },
        json: { type: "boolean" },
        dir: { type: "string" },
        id: { type: "string" },
        "range-mib": { type: "string" },
        parallel: { type: "string" },
        "stop-after-bytes": { type: "string" },
        help: { type: "boolean", short: "h" },
      },
    });
  } catch (e) {
    return usageError(io, (e as Error).message);
  }
  const { values: o, positionals: args } = parsed;
  if (o.help) {
    io.out(USAGE);
    return EXIT_OK;
  }
  try {
    return await run(args, o, env, io);
  } catch (e) {
    if (e instanceof UsageError) return usageError(io, e.message);
    io.err(`❌ ${(e as Error).message}`);
    return EXIT_REFUSED;
  }
}

type Options = Record<string, string | boolean | undefined>;

// What every command's step sees: the options, the state folder, and how an
// outcome is said.
interface Ctx {
  o: Options;
  env: NodeJS.ProcessEnv;
  io: Io;
  command: string;
  rest: string[];
  str: (k: string) => string | undefined;
  stateDir: string;
  timeoutMs: number | undefined;
  json: boolean;
  stopAfter: number | undefined;
  failed: (r: { error: string; unreachable?: Unreachable }) => number;
  report: (outcome: unknown, line: string, good: boolean) => number;
  // The backend and the account, for the commands that sign in.
  accountOptions: (what: string) => { backend: BackendConfig; email: string; password: string };
}

// ...and, once the phone is paired, the PC it talks to.
interface Paired extends Ctx {
  client: PhoneClient;
  identity: Identity;
  pairing: Pairing;
  pc: string;
  account: string;
  pcUuid: string;
  // The PC's download list, or the exit code once its refusal is said: a
  // refusal of this phone's session names the signed-out PC and the fix.
  downloadList: () => Promise<{ ok: true; value: DownloadList } | { ok: false; exit: number }>;
}

async function run(args: string[], o: Options, env: NodeJS.ProcessEnv, io: Io): Promise<number> {
  const str = (k: string) => (typeof o[k] === "string" ? (o[k] as string) : undefined);
  const [given, ...rest] = args;
  if (given === undefined) throw new UsageError("No command given.");
  const row = COMMAND_TABLE.find((r) => r.name === given || r.aliases?.includes(given));
  if (row === undefined) throw new UsageError(`Unknown command "${given}".`);
  // Arity first, so that a usage error never depends on the state folder.
  checkUsage(row, rest, str);
  const c = context(row.name, rest, o, env, io, str);
  if (row.needs === "state") return row.handler(c);

  const identity = loadOrCreateIdentity(c.stateDir, str("name"));
  if (!identity.ok) return c.failed(identity);
  const client = new PhoneClient({ identity: identity.value, timeoutMs: c.timeoutMs, localAddress: str("from") });
  if (row.needs === "identity") return row.handler(c, client, identity.value);

  const paired = pairedContext(c, client, identity.value);
  if (typeof paired === "number") return paired;
  const code = await row.handler(paired);
  // A port given on the command line at which the PC answered is where the
  // pairing finds it from then on.
  const at = client.pairing;
  if (code === EXIT_OK && at !== null && str("port") !== undefined && at.port !== paired.pairing.port) {
    savePairing(c.stateDir, { ...paired.pairing, pc_ip: at.pc_ip, port: at.port });
  }
  return code;
}

// The paired phone's context, or the exit code once a missing or unreadable
// pairing is said.
function pairedContext(c: Ctx, client: PhoneClient, identity: Identity): Paired | number {
  const pairing = loadPairing(c.stateDir);
  if (!pairing.ok) return c.failed(pairing);
  if (pairing.value === null) {
    c.io.err(`❌ This phone is not paired (state folder ${c.stateDir}); run "phone pair" first.`);
    return EXIT_REFUSED;
  }
  const saved = pairing.value;
  const port = intOption(c.str("port"), "port");
  client.pairing = port === undefined ? saved : { ...saved, port };
  const pc = saved.pc_device_name || saved.pc_uuid;
  const account = saved.user_email || "this phone's account";
  const pcUuid = saved.pc_uuid;
  client.relocate = () => lookForPc(c, pcUuid);
  client.onMoved = (from, to) => {
    savePairing(c.stateDir, { ...saved, pc_ip: to.ip, port: to.port });
    c.io.err(`🔎 ${pc} answers at ${to.ip}:${to.port}, not ${from.ip}:${from.port} (found through ${to.how}); the pairing keeps the new address.`);
  };
  const downloadList = async (): Promise<{ ok: true; value: DownloadList } | { ok: false; exit: number }> => {
    const r = await client.downloadInfo();
    if (!r.ok) return { ok: false, exit: c.failed(r) };
    if (r.value.success) return { ok: true, value: r.value };
    const line = sessionRefused(r.value.status)
      ? refusedLine(pc, "the download list", r.value.status, account)
      : `🔒 ${pc} refused the download list: ${r.value.error}`;
    return { ok: false, exit: c.report(r.value, line, false) };
  };
  return { ...c, client, identity, pairing: saved, pc, account, pcUuid, downloadList };
}

// A PC that does not answer where it was paired is looked for as the phone
// app looks: its presence row at the backend (with the account), then mDNS.
async function lookForPc(c: Ctx, pcUuid: string) {
  if (signedIn(c)) {
    const { backend, email, password } = c.accountOptions("Looking for the PC");
    const session = await signIn(backend, email, password);
    const found = session.ok ? await presenceEndpoint(backend, session.value.access_token, pcUuid) : null;
    if (found !== null) return { found: { ...found, how: "its presence row at the backend" }, looked: "" };
    const mdns = await mdnsEndpoint(pcUuid, { bus: c.env.DBUS_SYSTEM_BUS_ADDRESS });
    return { found: mdns && { ...mdns, how: "mDNS" }, looked: "neither its presence row at the backend nor mDNS shows it elsewhere" };
  }
  const mdns = await mdnsEndpoint(pcUuid, { bus: c.env.DBUS_SYSTEM_BUS_ADDRESS });
  const looked = "mDNS shows it nowhere else (given the account, --email and --password, the phone also reads its presence row at the backend)";
  return { found: mdns && { ...mdns, how: "mDNS" }, looked };
}

// The arguments and options each command takes, checked before anything is read.
function checkUsage(row: CommandRow, rest: string[], str: Str): void {
  if (typeof row.args === "function") row.args(rest, str);
  else if (rest.length !== row.args[0]) throw new UsageError(`${row.name} takes ${row.args[1]}.`);
  if ((intOption(str("beat"), "beat") ?? 0) < 0) throw new UsageError("--beat takes a number of zero or more.");
  intOption(str("since"), "since");
  for (const name of ["range-mib", "parallel"]) {
    const v = intOption(str(name), name);
    if (v !== undefined && v < 1) throw new UsageError(`--${name} takes a number of 1 or more.`);
  }
  intOption(str("stop-after-bytes"), "stop-after-bytes");
  const port = intOption(str("port"), "port");
  if (port !== undefined && (port < 1 || port > 65535)) throw new UsageError("--port takes 1 to 65535.");
  row.options?.(str);
}

function checkClipArgs(rest: string[], str: Str): void {
  const [sub, ...clipArgs] = rest;
  if (sub !== "push" && sub !== "pull") throw new UsageError("clip takes push or pull.");
  if (sub === "pull" && clipArgs.length !== 0) throw new UsageError("clip pull takes no arguments.");
  if (sub === "push" && str("image") === undefined && str("html") === undefined && clipArgs.length !== 1) {
    throw new UsageError("clip push takes the text to push (or --html / --image).");
  }
}

function checkMirrorOptions(str: Str): void {
  const fps = intOption(str("fps"), "fps");
  if (fps !== undefined && (fps < 1 || fps > 240)) throw new UsageError("--fps takes 1 to 240.");
  const rate = intOption(str("rate"), "rate");
  if (rate !== undefined && (rate < 8000 || rate > 192000)) throw new UsageError("--rate takes 8000 to 192000.");
  if ((intOption(str("tone"), "tone") ?? 0) < 0) throw new UsageError("--tone takes a frequency of zero or more.");
  if ((intOption(str("duration"), "duration") ?? 0) < 0) throw new UsageError("--duration takes a number of zero or more.");
  const port = intOption(str("mirror-port"), "mirror-port");
  if (port !== undefined && (port < 1 || port > 65535)) throw new UsageError("--mirror-port takes 1 to 65535.");
  if (str("pcm") !== undefined && str("tone") !== undefined) throw new UsageError("mirror takes --pcm or --tone, not both.");
}

function context(
  command: string,
  rest: string[],
  o: Options,
  env: NodeJS.ProcessEnv,
  io: Io,
  str: (k: string) => string | undefined,
): Ctx {
  const stateDir = str("state") ?? defaultStateDir();
  const timeoutMs = intOption(str("timeout"), "timeout");
  const from = str("from");
  if (from !== undefined && isIP(from) === 0) throw new UsageError(`--from takes an IP address, not "${from}".`);
  const json = o.json === true;
  const failed = (r: { error: string; unreachable?: Unreachable }) => {
    io.err(`❌ ${r.error}`);
    if (r.unreachable !== undefined) io.err(`   ${HOW_TO_START[r.unreachable]}`);
    return EXIT_REFUSED;
  };
  const report = (outcome: unknown, line: string, good: boolean) => {
    if (json) io.out(JSON.stringify(outcome));
    else (good ? io.out : io.err)(line);
    return good ? EXIT_OK : EXIT_REFUSED;
  };
  const accountOptions = (what: string) => {
    // Defaults: the local backend stand-in as `make run` starts it.
    const backendUrl = str("backend") ?? env.VITE_SUPABASE_URL ?? LOCAL_BACKEND_URL;
    const apikey = str("apikey") ?? env.VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY ?? LOCAL_PUBLISHABLE_KEY;
    const email = str("email") ?? env.HL_PHONE_EMAIL;
    const password = str("password") ?? env.HL_PHONE_PASSWORD;
    if (!backendUrl) throw new UsageError(`${what} needs the backend: --backend or VITE_SUPABASE_URL.`);
    if (!apikey) throw new UsageError(`${what} needs the backend's publishable key: --apikey or VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY.`);
    if (!email || !password) throw new UsageError(`${what} needs the account: --email and --password, or HL_PHONE_EMAIL and HL_PHONE_PASSWORD.`);
    const backend: BackendConfig = { url: backendUrl, apikey, timeoutMs };
    return { backend, email, password };
  };
  const stopAfter = intOption(str("stop-after-bytes"), "stop-after-bytes");
  return { o, env, io, command, rest, str, stateDir, timeoutMs, json, stopAfter, failed, report, accountOptions };
}

// Whether the account is given, so that a command also writes the history.
function signedIn(c: Ctx): boolean {
  return Boolean((c.str("email") ?? c.env.HL_PHONE_EMAIL) && (c.str("password") ?? c.env.HL_PHONE_PASSWORD));
}

function unpairCommand(c: Ctx): number {
  forgetPairing(c.stateDir);
  c.io.out("🔌 Pairing forgotten (the identity is kept).");
  return EXIT_OK;
}

function identityCommand(c: Ctx, client: PhoneClient, identity: Identity): number {
  const info = { phone_uuid: client.phoneUuid, public_key: client.publicKey, device_name: identity.device_name };
  return c.report(info, `📱 ${info.device_name}\n   phone_uuid  ${info.phone_uuid}\n   public key  ${info.public_key}`, true);
}

async function pairCommand(c: Ctx, client: PhoneClient): Promise<number> {
  const { io, rest, str, failed, report, accountOptions, stateDir } = c;
  const arg = rest[0]!;
  let qr = arg;
  if (!arg.trimStart().startsWith("{")) {
    try {
      qr = readFileSync(arg, "utf8");
    } catch (e) {
      throw new UsageError(`"${arg}" is neither QR JSON nor a readable file (${(e as Error).message}).`);
    }
  }
  const { backend, email, password } = accountOptions("Pairing");
  const r = await client.pair(qr, { backend, email, password, pcPublicKey: str("pc-public-key") });
  if (!r.ok) return failed(r);
  for (const w of r.value.warnings) io.err(`⚠️ ${w}`);
  if (r.value.pairing !== null) {
    savePairing(stateDir, r.value.pairing);
    const p = r.value.pairing;
    return report(r.value, `✅ Paired with ${p.pc_device_name || p.pc_uuid} on ${p.pc_ip}:${p.port} as ${p.user_email}`, true);
  }
  if (r.value.status === 403 && r.value.message === PAIRING_CODE_REFUSED) return report(r.value, codeRefusedLine(r.value.status), false);
  return report(r.value, `🔒 Pairing refused (${r.value.status}): ${r.value.message}`, false);
}

async function healthCommand(c: Paired): Promise<number> {
  const { o, str, client, pc, account, failed, report } = c;
  const r = await client.health({ beat: intOption(str("beat"), "beat"), bye: o.bye === true });
  if (!r.ok) return failed(r);
  const { status, body, sealed } = r.value;
  if (status === 403) return report(r.value, refusedLine(pc, "this phone's heartbeat", status, account), false);
  if (status !== 200) return report(r.value, `🔒 ${pc} answered ${status} (${String(body.status ?? "")})`, false);
  if (body.bye === true) return report(r.value, `👋 Said goodbye to ${pc}`, true);
  if (sealed === null) return report(r.value, `⚠️ ${pc} answered without a sealed status: the token was not accepted`, false);
  const battery = sealed.battery_level === null || sealed.battery_level === undefined ? "no battery" : `battery ${sealed.battery_level}%`;
  const charging = sealed.is_charging === true ? ", charging" : "";
  return report(r.value, `✅ ${pc} is up: ${battery}${charging}, theme ${String(sealed.theme)}, mirror port ${String(sealed.mirror_port)}`, true);
}

async function commandCommand(c: Paired): Promise<number> {
  const { rest, str, client, pc, account, failed, report } = c;
  const word = rest[0]!;
  const r = await client.command(word, str("token"));
  if (!r.ok) return failed(r);
  // "Unknown command" is the PC's answer to a word it has no action for;
  // any other failure is the PC refusing a word it knows.
  // A power word says which side of the PC ran it.
  const side = r.value.ran_by === "helper" ? " through its helper" : r.value.ran_by === "desktop" ? " in the desktop program" : "";
  const line = r.value.success
    ? `✅ ${pc} ran '${word}'${side}`
    : r.value.status === 200 && r.value.error === "Unknown command"
      ? unknownCommandLine(pc, word)
      : sessionRefused(r.value.status)
        ? refusedLine(pc, `'${word}'`, r.value.status, account)
        : `🔒 ${pc} refused '${word}' (${r.value.status}): ${r.value.error ?? "no reason given"}`;
  return report(r.value, line, r.value.success);
}

async function queueCommand(c: Paired): Promise<number> {
  const { rest, client, pc, pcUuid, failed, report, accountOptions } = c;
  const word = rest[0]!;
  const { backend, email, password } = accountOptions("Queueing a command");
  const envelope = client.sealQueuedCommand(word);
  if (!envelope.ok) return failed(envelope);
  const session = await signIn(backend, email, password);
  if (!session.ok) return failed(session);
  const queued = await queueHelperCommand(backend, session.value.access_token, pcUuid, envelope.value);
  if (!queued.ok) return failed(queued);
  const outcome = { queued: queued.value, envelope: envelope.value };
  return report(outcome, `📨 '${word}' left for ${pc}'s helper (${queued.value} waiting)`, true);
}

// Signed in, the phone also records a clipboard sync in the history. The
// clipboard itself has moved by then, so a refused row is said but fails
// nothing.
async function recordSync(c: Paired, type: "clipboard" | "clipboard_image", bytes: number, fromPhone: boolean): Promise<void> {
  if (!signedIn(c)) return;
  const { backend, email, password } = c.accountOptions("Recording the clipboard sync");
  const session = await signIn(backend, email, password);
  const phone = c.client.phoneUuid;
  const desktop = c.pcUuid;
  const recorded = session.ok
    ? await recordClipboardSync(backend, session.value.access_token, {
        userId: session.value.user_id,
        type,
        sender: fromPhone ? phone : desktop,
        receiver: fromPhone ? desktop : phone,
        bytes,
      })
    : session;
  if (!recorded.ok) c.io.err(`⚠️ ${recorded.error}`);
}

async function clipCommand(c: Paired): Promise<number> {
  const [sub] = c.rest;
  if (sub === "push") return clipPush(c);
  if (sub === "pull") return clipPull(c);
  throw new UsageError("clip takes push or pull.");
}

async function clipPush(c: Paired): Promise<number> {
  const { io, str, client, pc, account, failed, report } = c;
  const clipArgs = c.rest.slice(1);
  let item: ClipItem;
  const html = str("html");
  const image = str("image");
  if (image !== undefined) {
    if (html !== undefined || clipArgs.length > 0) throw new UsageError("clip push --image takes no text and no --html.");
    let bytes: Buffer;
    try {
      bytes = readFileSync(image);
    } catch (e) {
      io.err(`❌ Could not read the image ${image}: ${(e as Error).message}.`);
      return EXIT_REFUSED;
    }
    item = { kind: "image", image: bytes };
  } else if (html !== undefined) {
    if (clipArgs.length > 1) throw new UsageError("clip push --html takes at most one plain-text alternative.");
    item = clipArgs.length === 1 ? { kind: "html", html, text: clipArgs[0]! } : { kind: "html", html };
  } else {
    if (clipArgs.length !== 1) throw new UsageError("clip push takes the text to push (or --html / --image).");
    item = { kind: "text", text: clipArgs[0]! };
  }
  const r = await client.clipPush(item);
  if (!r.ok) return failed(r);
  if (r.value.success) {
    const bytes = item.kind === "image" ? item.image.length : Buffer.byteLength(item.kind === "html" ? item.html : item.text);
    await recordSync(c, item.kind === "image" ? "clipboard_image" : "clipboard", bytes, true);
  }
  const line = r.value.success
    ? `📋 Clipboard pushed to ${pc} (${item.kind})`
    : sessionRefused(r.value.status)
      ? refusedLine(pc, "the clipboard", r.value.status, account)
      : `🔒 ${pc} refused the clipboard (${r.value.status}): ${r.value.error ?? "no reason given"}`;
  return report(r.value, line, r.value.success);
}

async function clipPull(c: Paired): Promise<number> {
  const { str, client, pc, account, failed, report } = c;
  if (c.rest.length !== 1) throw new UsageError("clip pull takes no arguments.");
  const r = await client.clipPull(intOption(str("since"), "since"));
  if (!r.ok) return failed(r);
  const { status, payload } = r.value;
  if (status === 204) return report(r.value, `📋 Nothing newer on ${pc}`, true);
  if (payload === null && sessionRefused(status)) return report(r.value, refusedLine(pc, "the clipboard fetch", status, account), false);
  if (payload === null) return report(r.value, `🔒 ${pc} refused the clipboard fetch (${status}): ${r.value.error ?? ""}`, false);
  if (payload.content_type === null) return report(r.value, `📋 ${pc} has no clipboard item yet`, true);
  const image = payload.content_type === "image" ? Buffer.from(payload.image_base64 ?? "", "base64") : null;
  await recordSync(c, image ? "clipboard_image" : "clipboard", image ? image.length : Buffer.byteLength(payload.html ?? payload.text ?? ""), false);
  let what: string;
  if (image) what = `image, ${image.length} bytes`;
  else if (payload.html) what = `rich text: ${payload.text ?? ""}`;
  else what = `text: ${payload.text ?? ""}`;
  return report(r.value, `📋 ${pc} clipboard (${payload.source}, copied ${readableTime(payload.timestamp)}) ${what}`, true);
}

// The transfer options of send and fetch.
function transferOptions(c: Ctx) {
  const rangeMib = intOption(c.str("range-mib"), "range-mib");
  return {
    rangeBytes: rangeMib === undefined ? undefined : rangeMib * MiB,
    parallel: intOption(c.str("parallel"), "parallel"),
    timeoutMs: c.timeoutMs,
  };
}

async function sendCommand(c: Paired): Promise<number> {
  const { io, rest, str, json, stopAfter, stateDir, client, pc, pcUuid, failed, report } = c;
  const tty = !json && process.stderr.isTTY === true;
  const printer = json ? undefined : progressPrinter(io, "📤", tty);
  let moved = 0;
  const lastDone = new Map<string, number>();
  const onProgress = (p: Progress) => {
    moved += p.done - (lastDone.get(p.name) ?? p.done);
    lastDone.set(p.name, p.done);
    printer?.print(p);
    if (stopAfter !== undefined && moved >= stopAfter) process.kill(process.pid, "SIGKILL");
  };
  // Each upload is noted until it is whole, so that "abort" knows it, and so
  // that one the PC no longer knows (it restarted meanwhile, and a restart
  // keeps no part of an upload) is said to start over.
  const noted = loadUploads(stateDir, pcUuid);
  const begun = new Set(noted.ok ? noted.value.map((u) => u.transfer_id) : []);
  const uploads = {
    onStart: (transferId: string, name: string) => rememberUpload(stateDir, { transfer_id: transferId, name, pc_uuid: pcUuid }),
    onDone: (transferId: string) => forgetUpload(stateDir, transferId),
    onFromStart: (transferId: string, name: string) => {
      if (begun.has(transferId)) io.err(`🔄 ${pc} no longer knows the upload of ${name} begun before (it restarted since): the file is sent again from the start.`);
    },
  };
  const r = await sendPath(client, rest[0]!, { ...transferOptions(c), ...uploads, transferId: str("id"), onProgress });
  printer?.end();
  if (!r.ok) return failed(r);
  const bytes = r.value.reduce((n, o) => n + o.totalBytes, 0);
  const resumed = r.value.reduce((n, o) => n + o.resumedBytes, 0);
  const where = r.value.length === 1 && r.value[0]!.destination ? ` → ${r.value[0]!.destination}` : "";
  const also = resumed > 0 ? `, ${resumed} of them already there` : "";
  return report(r.value, `✅ Sent ${r.value.length} file(s), ${bytes} bytes${also}, to ${pc}${where}`, true);
}

async function fetchCommand(c: Paired): Promise<number> {
  const { io, str, json, client, pc, failed, report, accountOptions, downloadList } = c;
  const tty = !json && process.stderr.isTTY === true;
  const into = str("dir") ?? process.cwd();
  // Signed in, the phone also marks each fetched file received in the history.
  let history: { backend: BackendConfig; jwt: string } | undefined;
  if (signedIn(c)) {
    const { backend, email, password } = accountOptions("Marking fetched files received");
    const session = await signIn(backend, email, password);
    if (!session.ok) return failed(session);
    history = { backend, jwt: session.value.access_token };
  }
  const list = await downloadList();
  if (!list.ok) return list.exit;
  const printer = json ? undefined : progressPrinter(io, "📥", tty);
  const r = await fetchQueue(client, into, { ...transferOptions(c), history, onProgress: printer?.print }, list.value);
  printer?.end();
  if (!r.ok) return failed(r);
  for (const s of r.value.skipped) io.err(`⏸️ ${s.filename} waits: ${s.reason}`);
  // As send's summary: how much of it an earlier, interrupted run had fetched.
  const bytes = r.value.fetched.reduce((n, f) => n + f.totalBytes, 0);
  const resumed = r.value.fetched.reduce((n, f) => n + f.resumedBytes, 0);
  const also = resumed > 0 ? `, ${resumed} of them already there` : "";
  return report(r.value, `✅ Fetched ${r.value.fetched.length} file(s), ${bytes} bytes${also}, from ${pc} into ${into}`, true);
}

async function downloadsCommand(c: Paired): Promise<number> {
  const { io, json, pc, report, downloadList } = c;
  const r = await downloadList();
  if (!r.ok) return r.exit;
  if (json) return report(r.value.downloads, "", true);
  if (r.value.downloads.length === 0) io.out(`📭 Nothing queued on ${pc}`);
  for (const d of r.value.downloads) {
    io.out(`${d.paused ? "⏸️" : "📄"} ${d.rel_path ?? d.filename} (${d.total_size} bytes, ${d.served} served) ${d.transfer_id}`);
  }
  return EXIT_OK;
}

async function abortCommand(c: Paired): Promise<number> {
  const { io, rest, stateDir, client, pc, pcUuid, failed, report } = c;
  // The PC answers an abort of any id with success (giving up twice is not
  // an error there), so only the phone knows whether it has that upload.
  const id = rest[0]!;
  const uploads = loadUploads(stateDir, pcUuid);
  if (!uploads.ok) return failed(uploads);
  if (!uploads.value.some((u) => u.transfer_id === id)) {
    const known = uploads.value.map((u) => `${u.transfer_id} (${u.name})`).join(", ");
    io.err(`❌ This phone has no unfinished upload ${id} to ${pc}; ${known ? `its unfinished uploads: ${known}` : "it has none"}.`);
    return EXIT_REFUSED;
  }
  const r = await client.transferAbort(id);
  if (!r.ok) return failed(r);
  if (r.value.success) forgetUpload(stateDir, id);
  return report(r.value, r.value.success ? `🗑️ ${pc} gave the upload ${id} up` : `🔒 ${pc} refused: ${r.value.error}`, r.value.success);
}

// The sound a mirror stream carries: a PCM file, a tone, or none; or the
// exit code once a file that cannot be read is said.
function mirrorSound(c: Ctx): { ok: true; sound: MirrorSound | null } | { ok: false; exit: number } {
  const { io, str } = c;
  const rate = intOption(str("rate"), "rate") ?? 48_000;
  const pcmFile = str("pcm");
  if (pcmFile !== undefined) {
    let bytes: Buffer;
    try {
      bytes = readFileSync(pcmFile);
    } catch (e) {
      io.err(`❌ Could not read the sound ${pcmFile}: ${(e as Error).message}.`);
      return { ok: false, exit: EXIT_REFUSED };
    }
    return { ok: true, sound: { sampleRate: rate, pcm: pcmFromBytes(bytes) } };
  }
  const tone = intOption(str("tone"), "tone") ?? 440;
  return { ok: true, sound: tone > 0 ? { sampleRate: rate, toneHz: tone } : null };
}

async function mirrorCommand(c: Paired): Promise<number> {
  const { o, io, rest, str, timeoutMs, client, identity, pairing, pc, failed, report } = c;
  const file = rest[0]!;
  let video: Buffer;
  try {
    video = readFileSync(file);
  } catch (e) {
    io.err(`❌ Could not read the video ${file}: ${(e as Error).message}.`);
    return EXIT_REFUSED;
  }
  const sound = mirrorSound(c);
  if (!sound.ok) return sound.exit;
  const key = client.sessionKey();
  if (!key.ok) {
    io.err(`❌ The saved pairing's PC key is unusable: ${key.error}.`);
    return EXIT_REFUSED;
  }
  const jwt = mintMirrorToken(key.value, client.phoneUuid, client.nextSeq());
  const r = await streamMirror({
    // Where the PC answered last: a PC found at another address has it.
    host: (client.pairing ?? pairing).pc_ip,
    port: intOption(str("mirror-port"), "mirror-port") ?? (client.pairing ?? pairing).port + 2,
    jwt,
    deviceUuid: client.phoneUuid,
    deviceName: identity.device_name,
    video,
    fps: intOption(str("fps"), "fps"),
    sound: sound.sound,
    loop: o.loop === true,
    maxDurationMs: intOption(str("duration"), "duration"),
    logLine: str("log"),
    timeoutMs,
  });
  if (!r.ok) return failed(r);
  const v = r.value;
  if (!v.ready) return report(v, `🔒 ${pc} refused the stream: ${v.reply ?? "no reply"}`, false);
  const what = `${v.videoFrames} video frames (${v.width}x${v.height} at ${v.fps} fps), ${v.audioFrames} audio frames, ${v.heartbeats} heartbeats`;
  if (v.stoppedByDesktop) return report(v, `⏹️ ${pc} asked the phone to stop after ${what}`, true);
  if (v.closedByDesktop) return report(v, `⚠️ ${pc} closed the stream after ${what}`, false);
  return report(v, `📺 Streamed ${what} to ${pc}`, true);
}
