import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const MAIN = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "main.js");

interface Running {
  child: ChildProcess;
  url: string;
  stop(): Promise<number | null>;
}

function start(args: string[], env: Record<string, string> = {}): Promise<Running> {
  const child = spawn(process.execPath, [MAIN, ...args], { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  const exited = new Promise<number | null>((resolve) => child.on("exit", (code) => resolve(code)));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    return exited;
  };
  return new Promise((resolve, reject) => {
    let out = "";
    let err = "";
    child.stderr!.on("data", (d) => (err += d));
    child.stdout!.on("data", (d) => {
      out += d;
      const m = /^devbackend listening on (http:\/\/127\.0\.0\.1:\d+)$/m.exec(out);
      if (m) resolve({ child, url: m[1], stop });
    });
    exited.then((code) => reject(new Error(`exited with ${code} before listening: ${out}${err}`)));
  });
}

async function signUp(url: string, email: string): Promise<number> {
  const r = await fetch(`${url}/auth/v1/signup`, {
    method: "POST",
    headers: { apikey: "hl-dev-publishable-key", "content-type": "application/json" },
    body: JSON.stringify({ email, password: "long-enough" }),
  });
  await r.text();
  return r.status;
}

test("the command starts on a free port, keeps its file across restarts and --fresh empties it", async (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), "devbackend-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const db = path.join(dir, "dev.db");

  const a = await start(["--port", "0", "--db", db, "--quiet"]);
  assert.notEqual(new URL(a.url).port, "0");
  assert.equal(await signUp(a.url, "ann@example.com"), 200);
  assert.equal(await a.stop(), 0, "SIGTERM ends it cleanly");

  const b = await start(["--port", "0", "--db", db, "--quiet"]);
  assert.equal(await signUp(b.url, "ann@example.com"), 422, "the account is still there");
  assert.equal(await b.stop(), 0);

  const c = await start(["--port", "0", "--db", db, "--fresh", "--quiet"]);
  assert.equal(await signUp(c.url, "ann@example.com"), 200, "--fresh started from an empty file");
  assert.equal(await c.stop(), 0);
});

test("a bad command line exits with status 2 and says why", async () => {
  const child = spawn(process.execPath, [MAIN, "--db", ":memory:"], { stdio: ["ignore", "pipe", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  const code = await new Promise<number | null>((resolve) => child.on("exit", resolve));
  assert.equal(code, 2);
  assert.match(err, /--port is required/);
});

// --help of both programs: exit 0, and every variable the stand-in reads is named.
test("--help of the stand-in and of the feed says what they take", async () => {
  const feed = path.join(path.dirname(MAIN), "feed_main.js");
  const cases: [string, RegExp[]][] = [
    [MAIN, ["--port", "--db", "--fresh", "--token-lifetime", "--quiet", "HL_DEV_JWT_SECRET", "HL_DEV_PUBLISHABLE_KEY", "HL_DEV_TOKEN_LIFETIME",
      "HL_DEV_INSPECT_KEY", "HL_DEV_CONFIRM_EMAIL", "HL_DEV_MAILBOX", "HL_DEV_REDIRECT_ALLOW", "HL_DEV_REQUIRE_REAUTH", "a change needs a restart"].map((w) => new RegExp(w))],
    [feed, [/--port/, /--dir/, /--quiet/, /latest\.json/]],
  ];
  for (const [program, words] of cases) {
    for (const flag of ["--help", "-h"]) {
      const child = spawn(process.execPath, [program, flag], { stdio: ["ignore", "pipe", "pipe"] });
      let out = "";
      child.stdout.on("data", (d) => (out += d));
      const code = await new Promise<number | null>((resolve) => child.on("exit", resolve));
      assert.equal(code, 0, `${program} ${flag}`);
      assert.match(out, /^usage: node dist\/(main|feed_main)\.js /);
      for (const w of words) assert.match(out, w, `${program} ${flag}`);
    }
  }
});

test("the account service's health check answers with the key in the address, and refuses without it", async () => {
  const a = await start(["--port", "0", "--db", ":memory:", "--quiet"]);
  try {
    const ok = await fetch(`${a.url}/auth/v1/health?apikey=hl-dev-publishable-key`);
    assert.equal(ok.status, 200);
    assert.equal(((await ok.json()) as { name: string }).name, "GoTrue");
    const keyless = await fetch(`${a.url}/auth/v1/health`);
    await keyless.text();
    assert.equal(keyless.status, 401);
  } finally {
    await a.stop();
  }
});
