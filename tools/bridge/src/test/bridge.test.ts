// The client against a small stand-in of the bridge's protocol on 127.0.0.1
// (the real one is exercised by the end-to-end tests).

import { test } from "node:test";
import assert from "node:assert/strict";
import { createServer, type IncomingMessage } from "node:http";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { createServer as createTcpServer, type AddressInfo } from "node:net";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { fileURLToPath } from "node:url";
import { WebSocketServer, type WebSocket } from "ws";

import { CommandError, connect, invokeOnce, readBridgeInfo } from "../index.js";

const TOKEN = "0123456789abcdef".repeat(4);

function tokenOf(req: IncomingMessage): string | null {
  const url = new URL(req.url ?? "/", "http://127.0.0.1");
  return url.searchParams.get("token") ?? req.headers.authorization?.replace(/^Bearer /, "") ?? null;
}

// The backend's refusal of a devices row another account owns, as the
// desktop passes it on.
const HELD_ELSEWHERE =
  'HTTP 403 Forbidden: {"code":"42501","details":null,"hint":null,"message":"new row violates row-level security policy (USING expression) for table \\"devices\\""}';

// What the stand-in's program shows: its window, and whether its helper took a
// configuration; what its secure store holds, and the commands it ran.
const desk = { window: false, helperConfig: false };
const secure = new Map<string, string>();
const ran: string[] = [];

function answer(msg: any): object {
  ran.push(msg.cmd === "secure_set" ? `secure_set ${msg.args.key}` : msg.cmd);
  if (msg.cmd === "secure_get") return { id: msg.id, ok: true, result: secure.get(msg.args.key) ?? null };
  if (msg.cmd === "secure_set") {
    secure.set(msg.args.key, msg.args.value);
    return { id: msg.id, ok: true, result: null };
  }
  if (msg.cmd === "forget_session") {
    for (const k of msg.args.keys) secure.delete(k);
    return { id: msg.id, ok: true, result: null };
  }
  if (msg.cmd === "echo") return { id: msg.id, ok: true, result: msg.args };
  if (msg.cmd === "plugin:window|is_minimized") {
    return desk.window ? { id: msg.id, ok: true, result: false } : { id: msg.id, ok: false, error: "The window main is not open." };
  }
  if (msg.cmd === "setup_helper" || msg.cmd === "write_helper_config") return { id: msg.id, ok: true, result: null };
  if (msg.cmd === "helper_status") {
    const status = { config_present: desk.helperConfig, ipc_denied: false, log_tail: "", process_running: true, service_installed: true, version: "0.2.7" };
    return { id: msg.id, ok: true, result: status };
  }
  if (msg.cmd === "set_signed_out") return { id: msg.id, ok: true, result: null };
  if (msg.cmd === "publish_device_key") {
    return msg.args.userId === "user-of-a-held-pc" ? { id: msg.id, ok: false, error: HELD_ELSEWHERE } : { id: msg.id, ok: true, result: null };
  }
  if (msg.cmd === "fail") return { id: msg.id, ok: false, error: "That did not work." };
  return { id: msg.id, ok: false, error: `Command ${msg.cmd} not found` };
}

async function standIn(t: { after: (fn: () => unknown) => void }) {
  const pages = new Set<WebSocket>();
  const server = createServer((req, res) => {
    if (tokenOf(req) !== TOKEN) {
      res.writeHead(401).end("Missing or wrong page bridge token.\n");
      return;
    }
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(answer(JSON.parse(body))));
    });
  });
  const wss = new WebSocketServer({ noServer: true });
  server.on("upgrade", (req, socket, head) => {
    if (tokenOf(req) !== TOKEN) {
      socket.end("HTTP/1.1 401 Unauthorized\r\ncontent-length: 0\r\n\r\n");
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      pages.add(ws);
      ws.on("message", (data) => ws.send(JSON.stringify(answer(JSON.parse(data.toString())))));
      ws.on("close", () => pages.delete(ws));
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = (server.address() as AddressInfo).port;
  const dir = await mkdtemp(path.join(tmpdir(), "hl-bridge-"));
  const file = path.join(dir, "page-bridge.json");
  await writeFile(file, JSON.stringify({ port, token: TOKEN, url: `http://127.0.0.1:${port}/?token=${TOKEN}` }));
  t.after(async () => {
    for (const ws of pages) ws.terminate();
    wss.close();
    await new Promise((r) => server.close(r));
    await rm(dir, { recursive: true, force: true });
  });
  return {
    port,
    file,
    emit(event: string, payload: unknown) {
      for (const ws of pages) ws.send(JSON.stringify({ event, payload }));
    },
  };
}

test("invoke answers with the result or a CommandError", async (t) => {
  const s = await standIn(t);
  const bridge = await connect({ file: s.file });
  t.after(() => bridge.close());
  assert.deepEqual(await bridge.invoke("echo", { a: [1, 2] }), { a: [1, 2] });
  await assert.rejects(bridge.invoke("fail"), (e: unknown) => {
    assert.ok(e instanceof CommandError);
    assert.equal(e.message, "That did not work.");
    assert.equal(e.command, "fail");
    return true;
  });
  await assert.rejects(bridge.invoke("nope"), { message: "Command nope not found" });
  // Answers find their calls whatever order they are sent in.
  const results = await Promise.all([1, 2, 3].map((n) => bridge.invoke("echo", { n })));
  assert.deepEqual(results, [{ n: 1 }, { n: 2 }, { n: 3 }]);
});

test("listen and next receive events by name", async (t) => {
  const s = await standIn(t);
  const bridge = await connect({ port: s.port, token: TOKEN });
  t.after(() => bridge.close());
  const seen: unknown[] = [];
  const stop = bridge.listen("hl:presence", (p) => seen.push(p));
  const paired = bridge.next("hl:paired");
  await bridge.invoke("echo"); // the page connection is registered by now
  s.emit("hl:presence", { online: true });
  s.emit("hl:paired", null);
  assert.equal(await paired, null);
  stop();
  s.emit("hl:presence", { online: false });
  await bridge.invoke("echo");
  assert.deepEqual(seen, [{ online: true }]);
});

test("a wrong token is refused, and the file is checked", async (t) => {
  const s = await standIn(t);
  await assert.rejects(connect({ port: s.port, token: "f".repeat(64) }), /refused the connection: HTTP 401/);
  await assert.rejects(invokeOnce({ port: s.port, token: "f".repeat(64) }, "echo"), /HTTP 401/);
  assert.deepEqual(await invokeOnce({ file: s.file }, "echo", { x: 1 }), { x: 1 });
  assert.equal((await readBridgeInfo(s.file)).token, TOKEN);
  const bad = path.join(path.dirname(s.file), "bad.json");
  await writeFile(bad, JSON.stringify({ port: "1", token: TOKEN }));
  await assert.rejects(readBridgeInfo(bad), /no valid "port"/);
});

// A port on which nothing listens: one that was just free.
async function closedPort(): Promise<number> {
  const probe = createTcpServer();
  await new Promise<void>((resolve) => probe.listen(0, "127.0.0.1", resolve));
  const port = (probe.address() as AddressInfo).port;
  await new Promise((r) => probe.close(r));
  return port;
}

const bin = fileURLToPath(new URL("../../bin/bridge.js", import.meta.url));

/** The command line's exit code and output. */
async function bridgeCli(...args: string[]): Promise<{ code: number; stdout: string; stderr: string }> {
  return promisify(execFile)(process.execPath, [bin, ...args]).then(
    (r) => ({ code: 0, ...r }),
    (e: { code: number; stdout: string; stderr: string }) => e,
  );
}

test("the command line says what is wrong with it, and names the commands, before it looks for the program", async () => {
  const cases: [string[], string][] = [
    [[], "No command given; the commands are signin, signout, invoke, listen, commands."],
    [["foo"], 'Unknown command "foo"; the commands are signin, signout, invoke, listen, commands.'],
    [["invoke"], "invoke takes the name of one of the desktop program's commands (such as helper_status), then its arguments as one JSON object."],
    [["invoke", "toggle_clipboard_sync", "{enabled:true}"], "The arguments of toggle_clipboard_sync, {enabled:true}, are not JSON ("],
    [["invoke", "toggle_clipboard_sync", "[true]"], "The arguments of toggle_clipboard_sync, [true], are not a JSON object; give them as one, such as '{\"enabled\":true}'."],
    [["invoke", "toggle_clipboard_sync", '{"enabled":', "true}"], 'invoke takes one command and one JSON argument; quote the JSON as one argument (after toggle_clipboard_sync: {"enabled": true}).'],
    [["signin", "--email", "a@b.c"], "signin needs the account: --email and --password, or HL_PHONE_EMAIL and HL_PHONE_PASSWORD."],
    [["signin", "--email"], "--email takes a value."],
  ];
  for (const [args, why] of cases) {
    const r = await bridgeCli("--file", "/nonexistent/page-bridge.json", ...args);
    assert.equal(r.code, 2, args.join(" "));
    assert.ok(r.stderr.startsWith(`❌ ${why}`), `${args.join(" ")}: ${r.stderr}`);
    assert.match(r.stderr, /\nusage: bridge /);
    assert.doesNotMatch(r.stderr, /not running/);
  }
});

test("signin says which side failed: the backend stopped, or a PC that another account holds", async (t) => {
  const s = await standIn(t);
  const accounts: Record<string, string> = { "ada@example.test": "user-1", "bea@example.test": "user-of-a-held-pc" };
  const backend = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const id = accounts[JSON.parse(body).email];
      const email = JSON.parse(body).email;
      res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify({ access_token: `jwt-${id}`, refresh_token: `refresh-${id}`, expires_in: 3600, user: { id, email } }));
    });
  });
  await new Promise<void>((resolve) => backend.listen(0, "127.0.0.1", resolve));
  t.after(() => new Promise((r) => backend.close(r)));
  const url = `http://127.0.0.1:${(backend.address() as AddressInfo).port}`;
  const stopped = `http://127.0.0.1:${await closedPort()}`;
  const signin = (email: string, at: string) => bridgeCli("--file", s.file, "signin", "--email", email, "--password", "pw", "--backend", at);

  // The session is stored where the page keeps it before the program is
  // signed in, so that the window takes it: said only while there is a window.
  desk.helperConfig = true;
  const key = `sb-127-auth-token`;
  for (const window of [false, true]) {
    desk.window = window;
    secure.clear();
    ran.length = 0;
    const ok = await signin("ada@example.test", url);
    assert.equal(ok.code, 0, ok.stderr);
    const hint = window ? "   The program's window takes this sign-in too.\n" : "";
    assert.equal(ok.stdout, `✅ desktop signed in as ada@example.test (user id user-1)\n${hint}`);
    const stored = JSON.parse(secure.get(key) ?? "null");
    assert.equal(stored.access_token, "jwt-user-1");
    assert.equal(stored.refresh_token, "refresh-user-1");
    assert.equal(typeof stored.expires_at, "number");
    assert.ok(ran.indexOf(`secure_set ${key}`) < ran.indexOf("set_signed_out"), ran.join(" "));
  }
  desk.window = false;
  desk.helperConfig = false;

  // A session the window holds for another account is left alone, and said.
  const ada = secure.get(key);
  ran.length = 0;
  const other = await signin("bea@example.test", url);
  assert.equal(other.code, 1);
  assert.equal(other.stderr, "❌ The program's window is signed in as ada@example.test: sign out there first (Account, then Sign Out), then sign in as bea@example.test again.\n");
  assert.equal(secure.get(key), ada);
  assert.ok(!ran.includes("set_signed_out"));
  secure.clear();

  const down = await signin("ada@example.test", stopped);
  assert.equal(down.code, 1);
  assert.match(down.stderr, new RegExp(`^❌ The backend is not running: nothing answers at ${stopped}\\.\n   Start the local backend stand-in: \`make run\``));
  assert.doesNotMatch(down.stderr, /fetch failed/);

  const held = await signin("bea@example.test", url);
  assert.equal(held.code, 1);
  assert.equal(held.stderr,
    "❌ This PC is registered to another account at the backend, so it could not be published for bea@example.test " +
    "(only the account that registered it may change its device row). The desktop holds the sign-in of bea@example.test, " +
    "but no phone of bea@example.test can pair with it; sign it in as the account this PC belongs to.\n");
  secure.clear();
});

test("signout signs out the session kept for the window: its logout sent, or owed when the backend does not answer", async (t) => {
  const s = await standIn(t);
  const logouts: string[] = [];
  const backend = createServer((req, res) => {
    logouts.push(req.headers.authorization ?? "");
    res.writeHead(204).end();
  });
  await new Promise<void>((resolve) => backend.listen(0, "127.0.0.1", resolve));
  t.after(() => new Promise((r) => backend.close(r)));
  const url = `http://127.0.0.1:${(backend.address() as AddressInfo).port}`;
  const stopped = `http://127.0.0.1:${await closedPort()}`;
  const key = "sb-127-auth-token";
  for (const [at, sent, owed] of [[url, ["Bearer jwt-1"], []], [stopped, [], ["jwt-1"]]] as const) {
    secure.clear();
    logouts.length = 0;
    ran.length = 0;
    secure.set(key, JSON.stringify({ access_token: "jwt-1", refresh_token: "r-1", user: { id: "user-1" } }));
    const r = await bridgeCli("--file", s.file, "signout", "--backend", at);
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout, "✅ desktop signed out\n");
    assert.equal(secure.has(key), false, "no window takes it again");
    assert.deepEqual(logouts, sent);
    assert.deepEqual(JSON.parse(secure.get("hl.logoutsOwed") ?? "[]"), owed);
    assert.ok(ran.indexOf("forget_session") < ran.indexOf("set_signed_out"), ran.join(" "));
  }
  secure.clear();
});

test("invoke says what a command that answers only null has done; others print their answer", async (t) => {
  const s = await standIn(t);
  const invoke = (...args: string[]) => bridgeCli("--file", s.file, "invoke", ...args);
  const cases: [boolean, string[], string][] = [
    [false, ["setup_helper"], "✅ helper set up: its service is installed and running, version 0.2.7\n"],
    [true, ["write_helper_config", '{"userId":"user-1"}'], "✅ the helper holds its configuration for user id user-1: it reports this PC's session events to that account\n"],
    [false, ["write_helper_config", '{"userId":"user-1"}'], "✅ helper configuration written for user id user-1 (the helper did not take it over its IPC port; it reads it from helper.json within a minute)\n"],
    [false, ["echo", '{"a":1}'], '{\n  "a": 1\n}\n'],
    [false, ["set_signed_out", '{"signedOut":false}'], "✅ set_signed_out done\n"],
  ];
  for (const [config, args, out] of cases) {
    desk.helperConfig = config;
    const r = await invoke(...args);
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout, out, args.join(" "));
  }
  desk.helperConfig = false;
});

test("the command line says when the desktop program is not running", async (t) => {
  const dir = await mkdtemp(path.join(tmpdir(), "hl-bridge-cli-"));
  t.after(() => rm(dir, { recursive: true, force: true }));
  // A file left behind by a program that ended.
  const stale = path.join(dir, "stale.json");
  await writeFile(stale, JSON.stringify({ port: await closedPort(), token: TOKEN }));
  const cases: [string, RegExp][] = [
    [path.join(dir, "missing.json"), /there is no page bridge file .*missing\.json/],
    [stale, /nothing answers at the port in .*stale\.json/],
  ];
  for (const [file, why] of cases) {
    const r = await promisify(execFile)(process.execPath, [bin, "--file", file, "invoke", "helper_status"]).then(
      () => assert.fail("the command succeeded"),
      (e: { code: number; stderr: string }) => e,
    );
    assert.equal(r.code, 1);
    assert.match(r.stderr, /^❌ The desktop program is not running/);
    assert.match(r.stderr, why);
    assert.match(r.stderr, /Start it with `make run`/);
    assert.doesNotMatch(r.stderr, /ENOENT|ECONNREFUSED/);
  }
});

test("--help prints the usage and each command, without looking for the program", async () => {
  for (const args of [["--help"], ["-h"], ["help"], ["invoke", "--help"]]) {
    const r = await bridgeCli("--file", "/nonexistent/page-bridge.json", ...args);
    assert.equal(r.code, 0, `${args.join(" ")}: ${r.stderr}`);
    assert.match(r.stdout, /^usage: bridge /);
    for (const word of ["signin", "signout", "invoke", "listen", "--backend", "--file"]) assert.match(r.stdout, new RegExp(`\\n  ${word} `));
    assert.equal(r.stderr, "");
  }
});

test("a refused sign-in names the fix: --signup, the right password, or the stand-in's address", async (t) => {
  const s = await standIn(t);
  // A backend with one account, as the stand-in answers its refusals.
  const backend = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const { email, password } = JSON.parse(body);
      const known = email === "ada@example.test";
      const reply = (status: number, json: object) => res.writeHead(status, { "content-type": "application/json" }).end(JSON.stringify(json));
      if (req.url?.startsWith("/auth/v1/token")) {
        if (known && password === "right") return reply(200, { access_token: "jwt", user: { id: "user-1" } });
        return reply(400, { code: 400, error_code: "invalid_credentials", msg: "Invalid login credentials" });
      }
      if (known) return reply(422, { code: 422, error_code: "user_already_exists", msg: "User already registered" });
      return reply(200, { access_token: "jwt", user: { id: "user-2" } });
    });
  });
  // Some other program on the port the tools take for the stand-in's.
  const other = createServer((_req, res) => res.writeHead(501).end("Unsupported method ('POST')"));
  for (const server of [backend, other]) {
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    t.after(() => new Promise((r) => server.close(r)));
  }
  const at = (server: typeof backend) => `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  const cases: [string, string, string[], string][] = [
    // A wrong password and a missing account get the same answer, with both fixes.
    ["nobody@example.test", at(backend), [], `❌ Invalid login credentials at ${at(backend)}: wrong password, or no such account. If nobody@example.test has an account there, give its password; to create the account, add --signup.\n`],
    ["ada@example.test", at(backend), [], `❌ Invalid login credentials at ${at(backend)}: wrong password, or no such account. If ada@example.test has an account there, give its password; to create the account, add --signup.\n`],
    ["ada@example.test", at(backend), ["--signup"], `❌ User already registered: ada@example.test has an account at ${at(backend)} with another password. Give its password (--signup only creates an account that does not exist yet).\n`],
    ["ada@example.test", at(other), [], `❌ sign-in failed: ${at(other)} answered HTTP 501, which is not a backend's answer. If \`make run\` started the local stand-in on another port (HL_RUN_BACKEND_PORT), name it with --backend http://127.0.0.1:<port>.\n`],
  ];
  for (const [email, url, extra, said] of cases) {
    const r = await bridgeCli("--file", s.file, "signin", "--email", email, "--password", "wrong", "--backend", url, ...extra);
    assert.equal(r.code, 1, r.stdout);
    assert.equal(r.stderr, said);
  }
  // Signed in again with the helper installed but holding no configuration: say how to give it.
  desk.helperConfig = false;
  const ok = await bridgeCli("--file", s.file, "signin", "--email", "ada@example.test", "--password", "right", "--backend", at(backend));
  assert.equal(ok.code, 0, ok.stderr);
  assert.match(ok.stdout, /The helper holds no configuration \(a sign-out takes it\): give it again with `node tools\/bridge\/bin\/bridge\.js invoke write_helper_config '\{"userId":"user-1"\}'`/);
  desk.helperConfig = true;
  const held = await bridgeCli("--file", s.file, "signin", "--email", "ada@example.test", "--password", "right", "--backend", at(backend));
  assert.doesNotMatch(held.stdout, /holds no configuration/);
  desk.helperConfig = false;
});

test("commands lists the program's page commands and their arguments from its command table", async () => {
  const r = await bridgeCli("--file", "/nonexistent/page-bridge.json", "commands");
  assert.equal(r.code, 0, r.stderr);
  const lines = r.stdout.trimEnd().split("\n");
  // As many as the program's own test counts in the table it dispatches by, each once.
  const counted = await readFile(fileURLToPath(new URL("../../../../desktop/src/ui_commands/dispatcher_test.cpp", import.meta.url)), "utf8");
  const count = Number(counted.match(/ASSERT_EQ\(table\.size\(\), (\d+)u\)/)?.[1]);
  assert.ok(count > 0, "the program's test counts its page commands");
  assert.equal(lines.length, count);
  assert.equal(new Set(lines.map((l) => l.split(/\s+/)[0])).size, count);
  for (const [name, args] of [
    ["helper_status", ""],
    ["set_signed_out", '{"signedOut": boolean, "unlessStored": optional_string_array}'],
    ["send_files_to_device", '{"userId": string, "targetDeviceUuid": string, "supabaseJwt": string, "presetPaths": optional_string_array, "pickFolder": optional_boolean}'],
  ]) {
    const line = lines.find((l) => l.split(/\s+/)[0] === name);
    assert.ok(line, `${name} is listed`);
    assert.equal(line.slice(name.length).trim(), args, name);
  }
});
