// `bridge`: drives a running desktop program through its page bridge, as the
// page would, for people trying the program by hand (with or without its
// window: it drives the native side; a sign-in leaves the account's session
// where the window's page keeps it, so the window takes it).
//
//   bridge signin --email a@b.c --password pw [--signup]   sign in (and sign up at the stand-in)
//   bridge signout
//   bridge invoke <command> ['{"json":"args"}']
//   bridge listen [event ...]                              print events until Ctrl-C
//
// The bridge file is found in the desktop's data folder (--file to name it).

import path from "node:path";
import os from "node:os";
import { readdirSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { type Bridge, CommandError, connect } from "./index.js";

const USAGE =
  "usage: bridge [--file <page-bridge.json>] signin --email <e> --password <p> [--signup] [--backend <url>] [--apikey <key>]\n" +
  "       bridge [--file F] signout [--backend <url>] | invoke <command> [json-args] | listen [event ...]\n" +
  "       bridge commands\n" +
  "       bridge --help\n";

const HELP =
  USAGE +
  "\nDrives the running desktop program through its page bridge, as its page does.\n\n" +
  "  signin     sign the program in (the account's session from the backend, which the program's window takes too;\n" +
  "             --signup creates the account at the stand-in)\n" +
  "  signout    sign the program out, and out of the session it keeps for its window (its logout sent)\n" +
  "  invoke     call one of the program's page commands with its arguments as one JSON object\n" +
  "  listen     print the program's events (by default the pairing, presence, mirroring and notification ones) until Ctrl-C\n" +
  "  commands   list the page commands invoke takes, with their arguments\n\n" +
  "  --file     the page bridge file (default: page-bridge.json in the program's data folder, ~/.config/Harborlume)\n" +
  "  --backend  the backend's address (env VITE_SUPABASE_URL; default the local stand-in, http://127.0.0.1:54321)\n" +
  "  --apikey   the backend's publishable key (env VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY)\n" +
  "  --email, --password  the account (env HL_PHONE_EMAIL, HL_PHONE_PASSWORD)\n";

const VERBS = ["signin", "signout", "invoke", "listen", "commands"];
const HELP_WORDS = ["--help", "-h"];

/** A command line that cannot be run; its message says why. */
class UsageError extends Error {}

function usage(why: string): never {
  throw new UsageError(why);
}

function defaultBridgeFile(): string {
  const config = process.env.XDG_CONFIG_HOME || path.join(os.homedir(), ".config");
  return path.join(config, "Harborlume", "page-bridge.json");
}

function take(args: string[], flag: string): string | undefined {
  const i = args.indexOf(flag);
  if (i < 0) return undefined;
  const v = args[i + 1];
  if (v === undefined) usage(`${flag} takes a value.`);
  args.splice(i, 2);
  return v;
}

// What to do when nothing answers at the backend's address.
const HOW_TO_START_BACKEND =
  "Start the local backend stand-in: `make run` in the repository starts it with the desktop program " +
  "(on its own: `node tools/devbackend/dist/main.js --port 54321 --db build/release/devbackend.sqlite`); " +
  "--backend or VITE_SUPABASE_URL names another backend.";

// fetch() says only "fetch failed"; the reason is in its cause.
function backendUnreachable(backend: string, e: unknown): Error {
  const cause = (e as { cause?: NodeJS.ErrnoException }).cause;
  if (cause?.code === "ECONNREFUSED") return new Error(`The backend is not running: nothing answers at ${backend}.\n   ${HOW_TO_START_BACKEND}`);
  return new Error(`Could not reach the backend at ${backend}: ${cause?.message ?? (e as Error).message}.`);
}

async function backendSession(backend: string, apikey: string, email: string, password: string, signup: boolean) {
  const post = (p: string, body: unknown) =>
    fetch(`${backend}/auth/v1${p}`, {
      method: "POST",
      headers: { apikey, "content-type": "application/json" },
      body: JSON.stringify(body),
    }).catch((e: unknown) => {
      throw backendUnreachable(backend, e);
    });
  let r = await post("/token?grant_type=password", { email, password });
  const signedIn = r.ok;
  if (!r.ok && signup) r = await post("/signup", { email, password });
  const j: any = await r.json().catch(() => null);
  if (r.ok && typeof j?.access_token === "string") {
    // The page's backend client reads a session only with its end time.
    const expiresAt = typeof j.expires_at === "number" ? j.expires_at : Math.floor(Date.now() / 1000) + Number(j.expires_in ?? 3600);
    return { jwt: j.access_token as string, userId: j.user.id as string, session: { ...j, expires_at: expiresAt } as Record<string, unknown> };
  }
  throw new Error(signInRefusal(backend, email, r.status, j, signup && !signedIn));
}

// A refused sign-in in words that name the fix: a backend answers its refusals
// as a JSON object with its reason; anything else is another program.
function signInRefusal(backend: string, email: string, status: number, body: any, signedUp: boolean): string {
  const why = body && typeof body === "object" ? body.msg ?? body.message ?? body.error_description ?? body.error : undefined;
  if (typeof why !== "string" || why === "") {
    return (
      `sign-in failed: ${backend} answered HTTP ${status}, which is not a backend's answer. ` +
      "If `make run` started the local stand-in on another port (HL_RUN_BACKEND_PORT), name it with --backend http://127.0.0.1:<port>."
    );
  }
  if (signedUp && /already registered|already exists/i.test(why)) {
    return `${why}: ${email} has an account at ${backend} with another password. Give its password (--signup only creates an account that does not exist yet).`;
  }
  // The backend answers a wrong password and a missing account alike.
  if (!signedUp && /invalid login credentials/i.test(why)) {
    return (
      `${why} at ${backend}: wrong password, or no such account. ` +
      `If ${email} has an account there, give its password; to create the account, add --signup.`
    );
  }
  return `${why} (${backend}, HTTP ${status})`;
}

// The backend keeps one row per PC in `devices`, owned by the account that
// first published it; another account's upsert of it is refused by its
// row-level security. The command's own text is the backend's reply.
function publishRefusal(error: string, email: string): string {
  if (!/^HTTP 403\b/.test(error) || !/row-level security/.test(error)) return error;
  return (
    `This PC is registered to another account at the backend, so it could not be published for ${email} ` +
    `(only the account that registered it may change its device row). The desktop holds the sign-in of ${email}, ` +
    `but no phone of ${email} can pair with it; sign it in as the account this PC belongs to.`
  );
}

// The key under which the page's backend client keeps its session in the
// program's secure store: "sb-" + the first label of the backend host + "-auth-token".
function pageSessionKey(backend: string): string {
  return `sb-${new URL(backend).hostname.split(".")[0]}-auth-token`;
}

/** The account of the session the program keeps for its page, if any. */
async function pageSessionUser(bridge: Bridge, key: string): Promise<{ id: string; email: string } | null> {
  const stored = await bridge.invoke("secure_get", { key });
  if (typeof stored !== "string") return null;
  try {
    const user = (JSON.parse(stored) as { user?: { id?: unknown; email?: unknown } }).user;
    return typeof user?.id === "string" ? { id: user.id, email: typeof user.email === "string" ? user.email : user.id } : null;
  } catch {
    return null;
  }
}

// Where the page keeps the logouts it owes the backend (a JSON list of access tokens).
const LOGOUTS_OWED_KEY = "hl.logoutsOwed";

/**
 * Signs out the session the program keeps for its page, as the page's own
 * Sign Out does: its logout is owed first (the page's next start sends it if
 * the backend does not answer now), then the program forgets it, so that no
 * window takes it again.
 */
async function forgetPageSession(bridge: Bridge, backend: string, apikey: string): Promise<void> {
  const key = pageSessionKey(backend);
  const stored = await bridge.invoke("secure_get", { key });
  let token: string | null = null;
  try {
    const t = typeof stored === "string" ? (JSON.parse(stored) as { access_token?: unknown }).access_token : null;
    token = typeof t === "string" && t ? t : null;
  } catch {
    token = null;
  }
  const owed = async (change: (tokens: string[]) => string[]) => {
    const v = await bridge.invoke("secure_get", { key: LOGOUTS_OWED_KEY });
    let tokens: string[] = [];
    try {
      const j = typeof v === "string" ? (JSON.parse(v) as unknown) : [];
      tokens = Array.isArray(j) ? j.filter((x): x is string => typeof x === "string") : [];
    } catch {
      tokens = [];
    }
    await bridge.invoke("secure_set", { key: LOGOUTS_OWED_KEY, value: JSON.stringify(change(tokens)) });
  };
  if (token) await owed((tokens) => [...tokens.filter((x) => x !== token), token!]);
  await bridge.invoke("forget_session", { keys: [key, `${key}-user`, `${key}-code-verifier`] });
  if (!token) return;
  const r = await fetch(`${backend}/auth/v1/logout?scope=local`, { method: "POST", headers: { apikey, authorization: `Bearer ${token}` } }).catch(() => null);
  await r?.text().catch(() => undefined);
  // Ended, or a token the backend no longer takes: nothing is owed any more.
  if (r && (r.ok || r.status === 401 || r.status === 403 || r.status === 404)) await owed((tokens) => tokens.filter((x) => x !== token));
}

// The JSON arguments of `invoke`, or a usage error naming them.
function invokeArgs(name: string, json: string | undefined): Record<string, unknown> {
  if (json === undefined) return {};
  let value: unknown;
  try {
    value = JSON.parse(json);
  } catch (e) {
    usage(`The arguments of ${name}, ${json}, are not JSON (${(e as Error).message}); give them as one JSON object, such as '{"enabled":true}'.`);
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) {
    usage(`The arguments of ${name}, ${json}, are not a JSON object; give them as one, such as '{"enabled":true}'.`);
  }
  return value as Record<string, unknown>;
}

// No bridge file, or one whose port no longer answers: the desktop program is
// not running (or ended without removing its file).
function notRunning(file: string, e: unknown): string | null {
  const code = (e as NodeJS.ErrnoException).code;
  if (code === "ENOENT") return `The desktop program is not running: there is no page bridge file ${file}.`;
  if (code === "ECONNREFUSED") return `The desktop program is not running: nothing answers at the port in ${file}.`;
  return null;
}

const HOW_TO_START =
  "Start it with `make run` in the repository (it starts the local backend stand-in with it), then try again; " +
  "--file names another page-bridge.json.";

// Whether the program shows its window (open, or minimised, which is how it
// hides here): the window answers its own questions only while it is there.
async function windowOpen(bridge: Bridge): Promise<boolean> {
  return bridge.invoke("plugin:window|is_minimized").then(() => true, () => false);
}

// The helper's state after a command that changed it, from helper_status.
async function helperStatus(bridge: Bridge): Promise<Record<string, unknown> | null> {
  const status = await bridge.invoke("helper_status").catch(() => null);
  return status !== null && typeof status === "object" ? (status as Record<string, unknown>) : null;
}

// What a command that answers only null (done) has done, in words.
const DONE: Record<string, (bridge: Bridge, args: Record<string, unknown>) => Promise<string>> = {
  async setup_helper(bridge) {
    const s = await helperStatus(bridge);
    if (s === null) return "✅ helper set up (`bridge invoke helper_status` shows its state)";
    const installed = s.service_installed === true ? "installed" : "not installed";
    const running = s.process_running === true ? "running" : "not running";
    const version = typeof s.version === "string" && s.version !== "" ? `, version ${s.version}` : "";
    return `✅ helper set up: its service is ${installed} and ${running}${version}`;
  },
  async write_helper_config(bridge, args) {
    const who = typeof args.userId === "string" ? ` for user id ${args.userId}` : "";
    const s = await helperStatus(bridge);
    if (s?.config_present === true) return `✅ the helper holds its configuration${who}: it reports this PC's session events to that account`;
    // The helper did not take it over its IPC port: it waits in helper.json, which the helper looks at every minute.
    return `✅ helper configuration written${who} (the helper did not take it over its IPC port; it reads it from helper.json within a minute)`;
  },
};

// The program's page commands in this repository: each feature declares its
// own rows, and the program dispatches by those, so they are read rather than
// copied.
const DESKTOP_SOURCES = fileURLToPath(new URL("../../../desktop/src", import.meta.url));

/** The product sources under `dir`: no tests, no stand-ins. */
function productSources(dir: string): string[] {
  const out: string[] = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const at = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (entry.name !== "testing") out.push(...productSources(at));
    } else if (entry.name.endsWith(".cpp") && !entry.name.endsWith("_test.cpp")) {
      out.push(at);
    }
  }
  return out.sort();
}

/** Each page command row of one source, with its arguments as `{"key": type, …}` ("" for none). */
function pageCommands(source: string): { name: string; args: string }[] {
  const lists = new Map<string, string>();
  for (const m of source.matchAll(/constexpr ArgSpec (k\w+)\[\] = \{(.*?)\};/gs)) {
    const keys = [...m[2].matchAll(/\{"(\w+)", ArgType::(\w+)\}/g)].map((k) => `"${k[1]}": ${k[2]}`);
    lists.set(m[1], `{${keys.join(", ")}}`);
  }
  return [...source.matchAll(/^\s*\{"([\w:|]+)", (?:sync|async), (\{\}|k\w+),/gm)].map((m) => ({
    name: m[1],
    args: m[2] === "{}" ? "" : (lists.get(m[2]) ?? m[2]),
  }));
}

const DEFAULT_EVENTS = ["hl:paired", "hl:presence", "hl:session-handoff", "hl:account-deleted", "mirror:status", "ancs:status", "ancs:list", "ancs:battery"];

interface Command {
  file: string;
  help?: boolean;
  local?: () => Promise<number>;
  run: (bridge: Bridge) => Promise<number>;
}

/** The backend a session is asked of: its address and publishable key, from the flags or the environment. */
function backendArgs(rest: string[]): { backend: string; apikey: string } {
  const backend = (take(rest, "--backend") ?? process.env.VITE_SUPABASE_URL ?? "http://127.0.0.1:54321").replace(/\/+$/, "");
  const apikey = take(rest, "--apikey") ?? process.env.VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY ?? "hl-dev-publishable-key";
  return { backend, apikey };
}

/** signin: the account's session from the backend, handed to the program's page and the program. */
function signinCommand(file: string, rest: string[]): Command {
  const email = take(rest, "--email") ?? process.env.HL_PHONE_EMAIL;
  const password = take(rest, "--password") ?? process.env.HL_PHONE_PASSWORD;
  const { backend, apikey } = backendArgs(rest);
  const signup = rest.includes("--signup");
  if (!email || !password) usage("signin needs the account: --email and --password, or HL_PHONE_EMAIL and HL_PHONE_PASSWORD.");
  return {
    file,
    run: async (bridge) => {
      const { jwt, userId, session } = await backendSession(backend, apikey, email, password, signup);
      // The program's page owns the account session: it is stored where
      // the page keeps it before the program is signed in, so that the
      // window (open now or later) takes this sign-in instead of undoing
      // it. A session the window holds for another account stays.
      const key = pageSessionKey(backend);
      const held = await pageSessionUser(bridge, key);
      if (held && held.id !== userId) {
        throw new Error(
          `The program's window is signed in as ${held.email}: sign out there first (Account, then Sign Out), then sign in as ${email} again.`,
        );
      }
      if (!held) await bridge.invoke("secure_set", { key, value: JSON.stringify(session) });
      await bridge.invoke("set_signed_out", { signedOut: false });
      await bridge.invoke("publish_device_key", { jwt, userId }).catch((e: unknown) => {
        throw e instanceof CommandError ? new Error(publishRefusal(e.message, email)) : e;
      });
      // The user id is what write_helper_config takes.
      console.log(`✅ desktop signed in as ${email} (user id ${userId})`);
      // A sign-out takes the helper's configuration with it; an installed
      // helper reports nothing until it is given again.
      const helper = await helperStatus(bridge);
      if (helper?.service_installed === true && helper.config_present !== true) {
        console.log(`   The helper holds no configuration (a sign-out takes it): give it again with \`node tools/bridge/bin/bridge.js invoke write_helper_config '{"userId":"${userId}"}'\`.`);
      }
      // The window's page heard the sign-in and takes the stored session.
      if (await windowOpen(bridge)) console.log(`   The program's window takes this sign-in too.`);
      return 0;
    },
  };
}

function signoutCommand(file: string, rest: string[]): Command {
  const { backend, apikey } = backendArgs(rest);
  return {
    file,
    run: async (bridge) => {
      await forgetPageSession(bridge, backend, apikey);
      await bridge.invoke("set_signed_out", { signedOut: true });
      console.log("✅ desktop signed out");
      return 0;
    },
  };
}

/** invoke: one of the program's commands, with its arguments as one JSON object. */
function invokeCommand(file: string, rest: string[]): Command {
  const [name, json, ...extra] = rest;
  if (!name) usage("invoke takes the name of one of the desktop program's commands (such as helper_status), then its arguments as one JSON object.");
  if (extra.length > 0) usage(`invoke takes one command and one JSON argument; quote the JSON as one argument (after ${name}: ${[json, ...extra].join(" ")}).`);
  const args = invokeArgs(name, json);
  return {
    file,
    run: async (bridge) => {
      const result = await bridge.invoke(name, args);
      const done = DONE[name];
      if (result !== null) console.log(JSON.stringify(result, null, 2));
      else console.log(done ? await done(bridge, args) : `✅ ${name} done`);
      return 0;
    },
  };
}

function listenCommand(file: string, rest: string[]): Command {
  const names = rest.length ? rest : DEFAULT_EVENTS;
  return {
    file,
    run: async (bridge) => {
      for (const n of names) bridge.listen(n, (payload) => console.log(`${n} ${JSON.stringify(payload)}`));
      await new Promise<void>((resolve) => process.once("SIGINT", () => resolve()));
      return 0;
    },
  };
}

/** commands: the program's page commands with their arguments, read from the features' rows. */
function commandsCommand(file: string): Command {
  return { file, run: async () => 0, local: async () => {
    const commands = productSources(DESKTOP_SOURCES).flatMap((file) => pageCommands(readFileSync(file, "utf8")));
    if (commands.length === 0) throw new Error(`Found no page command in ${DESKTOP_SOURCES}.`);
    commands.sort((a, b) => a.name.localeCompare(b.name));
    const width = Math.max(...commands.map((c) => c.name.length));
    for (const c of commands) console.log(c.args ? `${c.name.padEnd(width)}  ${c.args}` : c.name);
    return 0;
  } };
}

// The command line, checked whole before the program is contacted: a
// mistyped command is told as such, whether the program runs or not.
function parse(args: string[]): Command {
  const file = take(args, "--file") ?? defaultBridgeFile();
  const [verb, ...rest] = args;
  if (verb === "help" || args.some((a) => HELP_WORDS.includes(a))) return { file, help: true, run: async () => 0 };
  if (verb === undefined) usage(`No command given; the commands are ${VERBS.join(", ")}.`);
  switch (verb) {
    case "signin":
      return signinCommand(file, rest);
    case "signout":
      return signoutCommand(file, rest);
    case "invoke":
      return invokeCommand(file, rest);
    case "listen":
      return listenCommand(file, rest);
    case "commands":
      return commandsCommand(file);
    default:
      usage(`Unknown command "${verb}"; the commands are ${VERBS.join(", ")}.`);
  }
}

async function main(): Promise<number> {
  let command;
  try {
    command = parse(process.argv.slice(2));
  } catch (e) {
    if (!(e instanceof UsageError)) throw e;
    process.stderr.write(`❌ ${e.message}\n${USAGE}`);
    return 2;
  }
  if (command.help) {
    process.stdout.write(HELP);
    return 0;
  }
  // What needs no running program runs without one.
  if (command.local) {
    try {
      return await command.local();
    } catch (e) {
      console.error(`❌ ${(e as Error).message}`);
      return 1;
    }
  }
  let bridge;
  try {
    bridge = await connect({ file: command.file });
  } catch (e) {
    const why = notRunning(command.file, e);
    if (why === null) throw e;
    console.error(`❌ ${why}\n   ${HOW_TO_START}`);
    return 1;
  }
  try {
    return await command.run(bridge);
  } catch (e) {
    console.error(`❌ ${(e as Error).message}`);
    return 1;
  } finally {
    await bridge.close();
  }
}

main().then((code) => process.exit(code), (e) => {
  console.error(`❌ ${(e as Error).message}`);
  process.exit(1);
});
