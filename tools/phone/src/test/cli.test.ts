import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { createServer as createHttpServer } from "node:http";
import { createServer, type AddressInfo } from "node:net";
import { EXIT_OK, EXIT_REFUSED, EXIT_USAGE, HOW_TO_START, USAGE, USAGE_HINT, main, progressLine } from "../cli.js";
import { PC_WENT_AWAY, uploadRange } from "../lib/data_port.js";
import { savePairing } from "../lib/state.js";
import { envelopeFromJson, open } from "../lib/envelope.js";
import { startPair } from "../testing/fake_servers.js";

const here = dirname(fileURLToPath(import.meta.url));
let env: Awaited<ReturnType<typeof startPair>>;
let state: string;
before(async () => {
  env = await startPair();
  state = mkdtempSync(join(tmpdir(), "phone-cli-"));
});
after(async () => {
  await env.close();
  rmSync(state, { recursive: true, force: true });
});

async function phone(args: string[], extraEnv: Record<string, string> = {}, stateDir = state) {
  const out: string[] = [];
  const err: string[] = [];
  // A system bus of nobody's: the mDNS lookup of a PC that moved never asks the machine's own daemon.
  const code = await main(["--state", stateDir, ...args], { DBUS_SYSTEM_BUS_ADDRESS: "unix:path=/nonexistent/hl-phone-test", ...extraEnv }, { out: (l) => out.push(l), err: (l) => err.push(l) });
  return { code, out: out.join("\n"), err: err.join("\n") };
}

const backendEnv = () => ({
  VITE_SUPABASE_URL: env.backend.running.url,
  VITE_SUPABASE_PUBLISHABLE_DEFAULT_KEY: env.backend.apikey,
  HL_PHONE_EMAIL: env.account.email,
  HL_PHONE_PASSWORD: env.account.password,
});

test("usage errors exit 2 and say what is wrong", async () => {
  const cases: [string[], RegExp][] = [
    [[], /No command given/],
    [["fly"], /Unknown command "fly"/],
    [["command"], /command takes one command word/],
    [["clip"], /clip takes push or pull/],
    [["clip", "push"], /clip push takes the text/],
    [["health", "--beat", "soon"], /--beat takes an integer/],
    [["health", "--beat=-1"], /--beat takes a number of zero or more/],
    [["health", "--from", "phone.lan"], /--from takes an IP address, not "phone\.lan"/],
    [["clip", "pull", "--since", "1.5"], /--since takes an integer/],
    [["--nope"], /Unknown option '--nope'/],
    [["pair", "{}"], /Pairing needs the account/],  // the backend defaults to the local stand-in
    [["send"], /send takes one file or folder/],
    [["upload", "a", "b"], /send takes one file or folder/],
    [["fetch", "x"], /fetch takes no arguments/],
    [["abort"], /abort takes the transfer id/],
    [["send", "f", "--range-mib", "0"], /--range-mib takes a number of 1 or more/],
    [["mirror"], /mirror takes the H\.264 file to stream/],
    [["mirror", "a.h264", "--fps", "0"], /--fps takes 1 to 240/],
    [["mirror", "a.h264", "--rate", "96"], /--rate takes 8000 to 192000/],
    [["mirror", "a.h264", "--pcm", "a.pcm", "--tone", "440"], /mirror takes --pcm or --tone, not both/],
    [["pair", "not a qr"], /"not a qr" is neither QR JSON nor a readable file/],
  ];
  // The reason and where the usage is: two lines, not the usage that would
  // scroll the reason away.
  for (const [args, message] of cases) {
    const r = await phone(args);
    assert.equal(r.code, EXIT_USAGE, args.join(" "));
    const lines = r.err.split("\n");
    assert.equal(lines.length, 2, `${args.join(" ")}: ${r.err}`);
    assert.match(lines[0]!, message, args.join(" "));
    assert.equal(lines[1], USAGE_HINT, args.join(" "));
  }
  for (const help of ["--help", "-h"]) {
    const r = await phone([help]);
    assert.deepEqual([r.code, r.out, r.err], [EXIT_OK, USAGE, ""], help);
  }
});

test("a session: identity, pair, health, command, clipboard, unpair", async () => {
  const id = await phone(["identity", "--name", "CLI Phone", "--json"]);
  assert.equal(id.code, EXIT_OK);
  const { phone_uuid, public_key } = JSON.parse(id.out);
  assert.match(phone_uuid, /^[0-9A-F-]{36}$/);
  assert.equal((statSync(join(state, "identity.json")).mode & 0o777), 0o600);
  assert.equal((statSync(state).mode & 0o077), 0, "the state folder is private");

  const notPaired = await phone(["health"]);
  assert.deepEqual([notPaired.code, /not paired/.test(notPaired.err)], [EXIT_REFUSED, true]);

  const qrFile = join(state, "qr.json");
  writeFileSync(qrFile, env.desktop.qr());
  const paired = await phone(["pair", qrFile], backendEnv());
  assert.equal(paired.code, EXIT_OK, paired.err);
  assert.match(paired.out, /✅ Paired with TEST-PC on 127\.0\.0\.1:\d+ as ada@example\.test/);
  const saved = JSON.parse(readFileSync(join(state, "pairing.json"), "utf8"));
  assert.deepEqual([saved.pc_uuid, saved.pc_public_key], [env.desktop.pcUuid, env.desktop.publicKey]);
  assert.equal(env.backend.devices.get(phone_uuid)?.public_key, public_key);
  assert.ok(!readFileSync(join(state, "pairing.json"), "utf8").includes("jwt.of.ada"), "the access token is not kept");

  const rows: [string[], number, RegExp][] = [
    [["health", "--beat", "3"], EXIT_OK, /✅ TEST-PC is up: battery 85%, charging, theme aurora, mirror port 5002/],
    [["command", "lock"], EXIT_OK, /✅ TEST-PC ran 'lock'$/m],
    [["command", "sleep"], EXIT_OK, /✅ TEST-PC ran 'sleep' through its helper/],
    [["command", "dance"], EXIT_REFUSED, /^❓ TEST-PC has no command 'dance'\. The words it knows: lock, sleep, /],
    [["command", "lok"], EXIT_REFUSED, /^❓ TEST-PC has no command 'lok'\. Did you mean 'lock'\?/],
    [["command", "hibernate"], EXIT_REFUSED, /^🔒 TEST-PC refused 'hibernate' \(200\): Hibernation is switched off\./],
    [["clip", "pull", "--since", "0"], EXIT_OK, /Nothing newer/],
    [["clip", "push", "from the cli"], EXIT_OK, /📋 Clipboard pushed to TEST-PC \(text\)/],
    [["clip", "pull"], EXIT_OK, /clipboard \(phone, copied \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\) text: from the cli/],
    [["clip", "push", "--html", "<i>x</i>", "x"], EXIT_OK, /\(html\)/],
    [["clip", "push", "--image", join(state, "missing.png")], EXIT_REFUSED, /Could not read the image/],
    [["clip", "push", "--image", qrFile], EXIT_OK, /\(image\)/],
    [["health", "--bye"], EXIT_OK, /👋 Said goodbye to TEST-PC/],
  ];
  for (const [args, code, line] of rows) {
    const r = await phone(args);
    assert.equal(r.code, code, `${args.join(" ")}: ${r.err}`);
    assert.match(code === EXIT_OK ? r.out : r.err, line, args.join(" "));
  }
  assert.equal(env.desktop.received.clipboard.at(-1)?.image_base64, readFileSync(qrFile).toString("base64"));

  // A PC that no longer takes this phone (signed out after a restart): each
  // refusal says so and how to sign it in, not only the status.
  const paired_to = env.desktop.phoneUuid;
  env.desktop.phoneUuid = null;
  // It cannot tell a PC signed in to another account from these, so it
  // names that case too, with the account this phone paired as.
  for (const args of [["health"], ["command", "lock"], ["clip", "push", "x"], ["clip", "pull"], ["downloads"], ["fetch"]]) {
    const r = await phone(args);
    assert.equal(r.code, EXIT_REFUSED, args.join(" "));
    assert.match(r.err, /^🔒 TEST-PC refused .* \((403|404|405)\): the PC is signed out, or signed in to another account than ada@example\.test, or no longer holds this phone's pairing\./, args.join(" "));
    assert.match(r.err, /bridge\.js signin --email ada@example\.test --password <password>` \(signed in to another account: `bridge\.js signout` first\)/, args.join(" "));
  }
  env.desktop.phoneUuid = paired_to;

  // Signed in, each clipboard sync leaves its history row, as the iPhone app's do;
  // the rows above, without the account, left none.
  assert.equal(env.backend.history.length, 0);
  assert.equal((await phone(["clip", "push", "synced"], backendEnv())).code, EXIT_OK);
  assert.equal((await phone(["clip", "pull"], backendEnv())).code, EXIT_OK);
  assert.equal((await phone(["clip", "push", "--image", qrFile], backendEnv())).code, EXIT_OK);
  assert.deepEqual(
    env.backend.history.map((r) => [r.type, r.status, r.sender_device, r.receiver_device, r.user_id, r.filesize_bytes]),
    [
      ["clipboard", "successful", phone_uuid, env.desktop.pcUuid, env.account.user_id, 6],
      ["clipboard", "successful", env.desktop.pcUuid, phone_uuid, env.account.user_id, 6],
      ["clipboard_image", "successful", phone_uuid, env.desktop.pcUuid, env.account.user_id, readFileSync(qrFile).length],
    ],
  );

  // A command left at the backend for the helper: sealed under the session key.
  const queued = await phone(["queue", "shutdown"], backendEnv());
  assert.equal(queued.code, EXIT_OK, queued.err);
  assert.match(queued.out, /📨 'shutdown' left for TEST-PC's helper \(1 waiting\)/);
  const left = env.backend.queued.at(-1)!;
  assert.equal(left.pc_uuid, env.desktop.pcUuid);
  const envelope = envelopeFromJson(left.envelope);
  assert.ok(envelope.ok);
  const opened = open(env.desktop.sessionKey!, envelope.value);
  assert.equal(opened.ok && opened.value.toString("utf8"), `{"t":"helper-cmd","cmd":"shutdown","pc":"${env.desktop.pcUuid}"}`);
  const noAccount = await phone(["queue", "shutdown"]);
  assert.deepEqual([noAccount.code, noAccount.err.split("\n")], [EXIT_USAGE, [
    "❌ Queueing a command needs the account: --email and --password, or HL_PHONE_EMAIL and HL_PHONE_PASSWORD.", USAGE_HINT]]);

  // Files both ways.
  const file = join(state, "notes.txt");
  writeFileSync(file, "x".repeat(70_000));
  const sent = await phone(["send", file]);
  assert.equal(sent.code, EXIT_OK, sent.err);
  assert.match(sent.out, /✅ Sent 1 file\(s\), 70000 bytes, to TEST-PC → \/received\/notes.txt/);
  assert.match(sent.err, /📤 notes.txt: 68\.4 KiB of 68\.4 KiB \(100%\) at [0-9.]+ (B|KiB|MiB)\/s/);
  assert.equal(env.desktop.completed.at(-1)?.data.toString(), "x".repeat(70_000));
  env.desktop.queue.set("q-1", { transfer_id: "q-1", filename: "pc.txt", content: Buffer.from("from the pc"), rel_path: "pc.txt", folder_name: null, paused: false });
  const listed = await phone(["downloads"]);
  assert.match(listed.out, /📄 pc.txt \(11 bytes, 0 served\) q-1/);
  const into = join(state, "inbox");
  const fetched = await phone(["download", "--dir", into]);
  assert.equal(fetched.code, EXIT_OK, fetched.err);
  assert.match(fetched.out, /✅ Fetched 1 file\(s\), 11 bytes, from TEST-PC into/);
  assert.equal(readFileSync(join(into, "pc.txt"), "utf8"), "from the pc");
  // A fetch that an earlier run began says, as send does, how much was there.
  env.desktop.queue.set("q-2", { transfer_id: "q-2", filename: "later.txt", content: Buffer.from("made on the PC"), rel_path: "later.txt", folder_name: null, paused: false });
  writeFileSync(join(into, "later.txt.part"), "made on");
  const resumed = await phone(["fetch", "--dir", into]);
  assert.equal(resumed.code, EXIT_OK, resumed.err);
  assert.match(resumed.out, /✅ Fetched 1 file\(s\), 14 bytes, 7 of them already there, from TEST-PC into/);
  assert.equal(readFileSync(join(into, "later.txt"), "utf8"), "made on the PC");
  assert.match((await phone(["downloads"])).out, /📭 Nothing queued on TEST-PC/);

  // Giving an upload up: only one of this phone's unfinished uploads. The PC
  // answers any id with success, so a mistyped one must not look given up.
  const uploads = () => JSON.parse(readFileSync(join(state, "uploads.json"), "utf8")).uploads as { transfer_id: string; name: string }[];
  assert.deepEqual(uploads(), [], "a finished upload is not kept");
  const big = join(state, "big.bin");
  writeFileSync(big, Buffer.alloc(3 * 1024 * 1024, 7));
  const killed = await promisify(execFile)(process.execPath, [join(here, "..", "..", "bin", "phone.js"), "--state", state, "send", big, "--range-mib", "1", "--stop-after-bytes", String(1024 * 1024)])
    .then(() => null, (e: { signal: string }) => e.signal);
  assert.equal(killed, "SIGKILL");
  const [interrupted] = uploads();
  assert.equal(interrupted?.name, "big.bin");
  assert.ok(env.desktop.uploads.has(interrupted!.transfer_id), "the PC holds the interrupted upload");
  const unknown = await phone(["abort", "not-an-id"]);
  assert.equal(unknown.code, EXIT_REFUSED);
  assert.equal(unknown.err, `❌ This phone has no unfinished upload not-an-id to TEST-PC; its unfinished uploads: ${interrupted!.transfer_id} (big.bin).`);
  const aborted = await phone(["abort", interrupted!.transfer_id]);
  assert.equal(aborted.code, EXIT_OK, aborted.err);
  assert.match(aborted.out, new RegExp(`🗑️ TEST-PC gave the upload ${interrupted!.transfer_id} up`));
  assert.ok(!env.desktop.uploads.has(interrupted!.transfer_id));
  const again = await phone(["abort", interrupted!.transfer_id]);
  assert.deepEqual([again.code, again.err], [EXIT_REFUSED, `❌ This phone has no unfinished upload ${interrupted!.transfer_id} to TEST-PC; it has none.`]);

  // A PC that restarted meanwhile keeps no part of the upload: the phone says
  // so as it sends the file again from the start.
  await promisify(execFile)(process.execPath, [join(here, "..", "..", "bin", "phone.js"), "--state", state, "send", big, "--range-mib", "1", "--stop-after-bytes", String(1024 * 1024)])
    .catch(() => null);
  const [begun] = uploads();
  assert.ok(begun && env.desktop.uploads.delete(begun.transfer_id), "the PC held the interrupted upload");
  const fresh = await phone(["send", big]);
  assert.equal(fresh.code, EXIT_OK, fresh.err);
  assert.match(fresh.err, /^🔄 TEST-PC no longer knows the upload of big\.bin begun before \(it restarted since\): the file is sent again from the start\.$/m);
  assert.match(fresh.out, /✅ Sent 1 file\(s\), 3145728 bytes, to TEST-PC/);
  assert.doesNotMatch((await phone(["send", big])).err, /🔄/, "an upload the PC never began is not said to start over");

  const unpaired = await phone(["unpair"]);
  assert.equal(unpaired.code, EXIT_OK);
  assert.equal((await phone(["command", "lock"])).code, EXIT_REFUSED);
});

test("progress lines show small sizes in bytes and KiB", () => {
  const cases: [number, number, number, string][] = [
    [0, 0, 0, "📤 a: 0 B of 0 B (100%) at 0 B/s"],
    [12, 12, 3000, "📤 a: 12 B of 12 B (100%) at 2.9 KiB/s"],
    [512, 2048, Infinity, "📤 a: 512 B of 2.0 KiB (25%) at 0 B/s"],
    [3 * 1024 * 1024, 6 * 1024 * 1024, 2.5 * 1024 * 1024, "📤 a: 3.0 MiB of 6.0 MiB (50%) at 2.5 MiB/s"],
  ];
  for (const [done, total, rate, line] of cases) assert.equal(progressLine("📤", { name: "a", done, total, rate }), line);
});

// A port on which nothing listens: one that was free a moment ago.
async function closedPort(): Promise<number> {
  const probe = createServer();
  await new Promise<void>((resolve) => probe.listen(0, "127.0.0.1", resolve));
  const port = (probe.address() as AddressInfo).port;
  await new Promise((r) => probe.close(r));
  return port;
}

test("with the desktop program or the backend stopped, the line says which one and how to start it", async () => {
  const port = await closedPort();
  const dir = mkdtempSync(join(tmpdir(), "phone-stopped-"));
  try {
    savePairing(dir, {
      pc_ip: "127.0.0.1", port, pc_uuid: env.desktop.pcUuid, pc_device_name: "TEST-PC", pc_public_key: env.desktop.publicKey,
      user_id: env.account.user_id, user_email: env.account.email, paired_at: 0,
    });
    const noBackend = { ...backendEnv(), VITE_SUPABASE_URL: `http://127.0.0.1:${port}` };
    const desktop =
      `❌ The desktop program is not running: nothing answers at 127.0.0.1:${port}, and mDNS shows it nowhere else ` +
      `(given the account, --email and --password, the phone also reads its presence row at the backend).\n   ${HOW_TO_START.desktop}`;
    const backend = `❌ The backend is not running: nothing answers at http://127.0.0.1:${port}.\n   ${HOW_TO_START.backend}`;
    const cases: [string[], Record<string, string>, string][] = [
      [["health"], {}, desktop],
      [["command", "lock"], {}, desktop],
      [["clip", "push", "x"], {}, desktop],
      [["clip", "pull"], {}, desktop],
      [["downloads"], {}, desktop],
      [["pair", env.desktop.qr()], noBackend, backend],
      [["queue", "lock"], noBackend, backend],
    ];
    for (const [args, extra, lines] of cases) {
      const r = await phone(args, extra, dir);
      assert.deepEqual([r.code, r.err], [EXIT_REFUSED, lines], args.join(" "));
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// A PC whose port was taken at its start listens on another one. The phone
// finds it as the phone app does, through the presence row the PC publishes
// at the backend, whether nothing answers at the old port or another program
// does; the pairing keeps the new port. Without the account (and without
// mDNS) it says where it looked.
test("a PC that moved to another port is found through its presence row", async () => {
  const closed = await closedPort();
  const squatter = createHttpServer((_req, res) => res.writeHead(404, { "content-type": "text/html" }).end("<h1>Not Found</h1>"));
  await new Promise<void>((resolve) => squatter.listen(0, "127.0.0.1", resolve));
  const held = (squatter.address() as AddressInfo).port;
  const dir = mkdtempSync(join(tmpdir(), "phone-moved-"));
  const row = env.backend.devices.get(env.desktop.pcUuid)!;
  const now = `127.0.0.1:${env.desktop.running.port}`;
  try {
    assert.equal((await phone(["pair", env.desktop.qr()], backendEnv(), dir)).code, EXIT_OK);
    const paired = JSON.parse(readFileSync(join(dir, "pairing.json"), "utf8"));
    for (const [old, account, found] of [[closed, true, true], [held, true, true], [closed, false, false]] as const) {
      savePairing(dir, { ...paired, port: old });
      row.lan_endpoint = now;
      const r = await phone(["health"], account ? backendEnv() : {}, dir);
      const saved = JSON.parse(readFileSync(join(dir, "pairing.json"), "utf8"));
      const what = `from ${old}, ${account ? "with" : "without"} the account`;
      if (found) {
        assert.equal(r.code, EXIT_OK, `${what}: ${r.err}`);
        assert.equal(r.err, `🔎 TEST-PC answers at ${now}, not 127.0.0.1:${old} (found through its presence row at the backend); the pairing keeps the new address.`, what);
        assert.match(r.out, /✅ TEST-PC is up/, what);
        assert.equal(saved.port, env.desktop.running.port, what);
      } else {
        assert.equal(r.code, EXIT_REFUSED, what);
        assert.match(r.err, /nothing answers at 127\.0\.0\.1:\d+, and mDNS shows it nowhere else \(given the account, --email and --password, the phone also reads its presence row at the backend\)/, what);
        assert.equal(saved.port, old, "a pairing is changed only for an address that answered");
      }
    }
  } finally {
    delete row.lan_endpoint;
    await new Promise((r) => squatter.close(r));
    rmSync(dir, { recursive: true, force: true });
  }
});

// The PC came back on other ports, and the phone's port is now one that
// breaks off an HTTP request (its data port): the phone asks the port's
// heartbeat, sees no desktop there, and finds the PC as above. Another
// program's answer there, with nowhere else to look, is named as such, with
// the two ways on; a port given on the command line reaches the PC and is kept.
test("a port that breaks off or answers as another program is not blamed on the desktop", async () => {
  const hangUp = createServer((s) => s.destroy());
  await new Promise<void>((resolve) => hangUp.listen(0, "127.0.0.1", resolve));
  const broken = (hangUp.address() as AddressInfo).port;
  const squatter = createHttpServer((_req, res) => res.writeHead(404, { "content-type": "text/html; charset=utf-8" }).end("<h1>Not Found</h1>"));
  await new Promise<void>((resolve) => squatter.listen(0, "127.0.0.1", resolve));
  const held = (squatter.address() as AddressInfo).port;
  const dir = mkdtempSync(join(tmpdir(), "phone-other-"));
  const row = env.backend.devices.get(env.desktop.pcUuid)!;
  const now = env.desktop.running.port;
  try {
    assert.equal((await phone(["pair", env.desktop.qr()], backendEnv(), dir)).code, EXIT_OK);
    const paired = JSON.parse(readFileSync(join(dir, "pairing.json"), "utf8"));
    const port = () => JSON.parse(readFileSync(join(dir, "pairing.json"), "utf8")).port;
    row.lan_endpoint = `127.0.0.1:${now}`;
    for (const args of [["health"], ["command", "lock"]]) {
      savePairing(dir, { ...paired, port: broken });
      const r = await phone(args, backendEnv(), dir);
      assert.equal(r.code, EXIT_OK, `${args.join(" ")}: ${r.err}`);
      assert.equal(r.err, `🔎 TEST-PC answers at 127.0.0.1:${now}, not 127.0.0.1:${broken} (found through its presence row at the backend); the pairing keeps the new address.`);
      assert.equal(port(), now);
    }

    savePairing(dir, { ...paired, port: held });
    const other = await phone(["health"], {}, dir);
    assert.equal(other.code, EXIT_REFUSED);
    assert.equal(other.err, `❌ Another program, not the desktop program, answers at 127.0.0.1:${held} (GET /health answered 404 (text/html)), and mDNS shows it nowhere else ` +
      "(given the account, --email and --password, the phone also reads its presence row at the backend). " +
      "Find the PC with the account (--email and --password), or give the port the desktop program listens on (--port <port>; its start line names it).");
    assert.equal(port(), held);

    const given = await phone(["--port", String(now), "health"], {}, dir);
    assert.equal(given.code, EXIT_OK, given.err);
    assert.match(given.out, /✅ TEST-PC is up/);
    assert.equal(port(), now, "the pairing keeps the port at which the PC answered");
    assert.equal((await phone(["--port", "0", "health"], {}, dir)).code, EXIT_USAGE);
  } finally {
    delete row.lan_endpoint;
    await new Promise((r) => squatter.close(r));
    await new Promise((r) => hangUp.close(r));
    rmSync(dir, { recursive: true, force: true });
  }
});

// A host the search turns up that only says it is the PC (an mDNS record or
// a presence row anyone could repeat) gets the probe alone, never the
// command, and the pairing keeps its address.
test("a host found for a moved PC that does not prove to be it gets no command and no place", async () => {
  const closed = await closedPort();
  const asked: string[] = [];
  const impostor = createHttpServer((req, res) => {
    asked.push(`${req.method} ${req.url}`);
    res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify({ auth: 3, service: "harborlume", status: "ok", sealed: { v: 1, nonce: "AAAA", ct: "AAAA", ts: Date.now() } }));
  });
  await new Promise<void>((resolve) => impostor.listen(0, "127.0.0.1", resolve));
  const dir = mkdtempSync(join(tmpdir(), "phone-impostor-"));
  const row = env.backend.devices.get(env.desktop.pcUuid)!;
  try {
    assert.equal((await phone(["pair", env.desktop.qr()], backendEnv(), dir)).code, EXIT_OK);
    const paired = JSON.parse(readFileSync(join(dir, "pairing.json"), "utf8"));
    savePairing(dir, { ...paired, port: closed });
    row.lan_endpoint = `127.0.0.1:${(impostor.address() as AddressInfo).port}`;
    const r = await phone(["command", "lock"], backendEnv(), dir);
    assert.equal(r.code, EXIT_REFUSED, r.err);
    assert.match(r.err, /did not prove to be this PC/);
    assert.deepEqual(asked, ["GET /health"], "the probe alone reached it");
    assert.equal(JSON.parse(readFileSync(join(dir, "pairing.json"), "utf8")).port, closed);
  } finally {
    delete row.lan_endpoint;
    await new Promise((r) => impostor.close(r));
    rmSync(dir, { recursive: true, force: true });
  }
});

test("pairing refused by the desktop exits 1 and keeps no pairing", async () => {
  const r = await phone(["pair", env.desktop.qr()], { ...backendEnv(), HL_PHONE_EMAIL: "bob@example.test", HL_PHONE_PASSWORD: "pw-bob" });
  assert.equal(r.code, EXIT_REFUSED);
  assert.match(r.err, /🔒 Pairing refused \(403\): This phone isn't signed in to the same account as this PC/);
  assert.throws(() => statSync(join(state, "pairing.json")));

  // A PC whose row belongs to another account looks, to this one, like a PC
  // that never published its key: the line names both, blaming neither.
  const row = env.backend.devices.get(env.desktop.pcUuid)!;
  env.backend.devices.set(env.desktop.pcUuid, { ...row, user_id: env.account.user_id });
  try {
    const hidden = await phone(["pair", env.desktop.qr()], { ...backendEnv(), HL_PHONE_EMAIL: "bob@example.test", HL_PHONE_PASSWORD: "pw-bob" });
    assert.equal(hidden.code, EXIT_REFUSED);
    assert.match(hidden.err, /^❌ The backend shows bob@example\.test no public key for the PC [^:]+: the desktop has not published one for this account\./);
    assert.match(hidden.err, /not signed in as bob@example\.test yet .* or the PC is registered to another account/);
  } finally {
    env.backend.devices.set(env.desktop.pcUuid, row);
  }
});

test("the QR code's pairing code pairs once, within its lifetime; a used or expired one is refused with how to get a new one", async () => {
  const dir = mkdtempSync(join(tmpdir(), "phone-code-"));
  const refused =
    "🔒 Pairing refused (403): the QR code expired or was used already (its code pairs once, within 60 seconds of showing).\n" +
    "   Show a new one with `node tools/bridge/bin/bridge.js invoke get_pairing_qr` and pair with that.";
  try {
    const qr = env.desktop.qr();
    assert.equal((await phone(["pair", qr], backendEnv(), dir)).code, EXIT_OK);
    const expired = env.desktop.qr();
    env.desktop.ageCodes();
    const cases: [string, string][] = [["used", qr], ["expired", expired]];
    for (const [what, payload] of cases) {
      rmSync(join(dir, "pairing.json"), { force: true });
      const r = await phone(["pair", payload], backendEnv(), dir);
      assert.deepEqual([r.code, r.err], [EXIT_REFUSED, refused], what);
      assert.throws(() => statSync(join(dir, "pairing.json")), what);
    }
    assert.equal((await phone(["pair", env.desktop.qr()], backendEnv(), dir)).code, EXIT_OK, "a new QR code pairs");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("an answer at the backend's address that is not a backend's names the address and --backend", async () => {
  const other = createHttpServer((_req, res) => res.writeHead(501, { "content-type": "text/html" }).end("<h1>Unsupported method</h1>"));
  await new Promise<void>((resolve) => other.listen(0, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${(other.address() as AddressInfo).port}`;
  try {
    const r = await phone(["pair", env.desktop.qr()], { ...backendEnv(), VITE_SUPABASE_URL: url });
    assert.equal(r.code, EXIT_REFUSED);
    assert.equal(r.err,
      `❌ Sign-in as ada@example.test failed (HTTP 501): ${url} did not answer as a backend does. ` +
      "If `make run` started the local stand-in on another port (HL_RUN_BACKEND_PORT), name it with --backend http://127.0.0.1:<port>.");
  } finally {
    await new Promise((r) => other.close(r));
  }
});

test("an upload whose PC goes away says to run the same send again", async () => {
  for (const close of ["reset", "destroy"] as const) {
    const pc = createServer((s) => s.once("data", () => (close === "reset" ? s.resetAndDestroy() : s.destroy())));
    await new Promise<void>((resolve) => pc.listen(0, "127.0.0.1", resolve));
    try {
      const target = { host: "127.0.0.1", port: (pc.address() as AddressInfo).port, key: Buffer.alloc(32), transferId: "t-1", offset: 0, length: 64 * 1024 * 1024 };
      const r = await uploadRange(target, { read: async (_at, n) => Buffer.alloc(n), chunkSize: 64 * 1024 });
      assert.deepEqual(r, { ok: false, error: `The upload of t-1 broke off: ${PC_WENT_AWAY}` }, close);
    } finally {
      await new Promise((r) => pc.close(r));
    }
  }
  assert.equal(PC_WENT_AWAY, "the PC went away; run the same send again to continue.");
});

test("a damaged identity file is reported and left as it is", async () => {
  const dir = mkdtempSync(join(tmpdir(), "phone-bad-"));
  try {
    writeFileSync(join(dir, "identity.json"), `{"phone_uuid":"X","private_key":"short"}`);
    const out: string[] = [];
    const code = await main(["--state", dir, "identity"], {}, { out: (l) => out.push(l), err: (l) => out.push(l) });
    assert.equal(code, EXIT_REFUSED);
    assert.match(out.join("\n"), /identity file .* is damaged/);
    assert.equal(readFileSync(join(dir, "identity.json"), "utf8"), `{"phone_uuid":"X","private_key":"short"}`);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("the bin script runs the CLI and passes its exit code", async () => {
  const bin = join(here, "..", "..", "bin", "phone.js");
  const run = promisify(execFile);
  const r = await run(process.execPath, [bin, "--state", state, "identity"]);
  assert.match(r.stdout, /phone_uuid/);
  await assert.rejects(run(process.execPath, [bin, "--state", state, "fly"]), (e: { code: number }) => e.code === EXIT_USAGE);
});
