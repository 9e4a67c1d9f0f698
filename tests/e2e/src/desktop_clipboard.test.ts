// The clipboard both ways on a desktop's own clipboard: the real desktop
// program on an Xvfb of the test's own (never the machine's display), the
// phone as tools/phone's command line, and xclip, a client nobody here wrote,
// as the other program on the PC. Every request goes to 127.0.0.1.

import { test, type TestContext } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync } from "node:fs";
import { mkdtemp, readFile, rm, stat, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { Proc, eventually, madeByTest, makeHome, repoRoot, startBackend, startDesktop, startXvfb } from "./harness.js";
import { connect, waitForBridgeInfo } from "../../../tools/bridge/dist/index.js";
import { pairPhoneWithState } from "./phone_state.js";

const run = promisify(execFile);
const phoneCli = path.join(repoRoot, "tools", "phone", "bin", "phone.js");
const haveTools = ["/usr/bin/Xvfb", "/usr/bin/xclip"].every((p) => existsSync(p));


// The desktop program on an Xvfb of its own, paired with a phone (the
// command line, its state in the home), with xclip as the other program.
async function clipboardDesktop(t: TestContext, extraEnv: Record<string, string> = {}) {
  const display = await startXvfb(t, "320x240x24");
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home, { DISPLAY: display, HL_WINDOW: "none", NO_AT_BRIDGE: "1", ...extraEnv });
  await desktop.proc.waitFor(/^🖥️ PC actions: .*; clipboard: the desktop's \(X11\); opener: journal \(HL_OPENER=journal\)$/);

  const account = await backend.signUp("clip@example.test", "clip-password-1");
  await waitForBridgeInfo(path.join(desktop.dataDir, "page-bridge.json"));
  const bridge = await connect({ file: path.join(desktop.dataDir, "page-bridge.json") });
  t.after(() => bridge.close());
  assert.equal(await bridge.invoke("set_signed_out", { signedOut: false }), null);
  assert.equal(await bridge.invoke("publish_device_key", { jwt: account.access_token, userId: account.user.id }), null);
  assert.deepEqual(await bridge.invoke("update_settings", { key: "auto_sync_clipboard", value: true }), { success: true });
  const server: any = await bridge.invoke("get_server_status");
  const qr = { pc_ip: "127.0.0.1", port: server.port, pc_uuid: server.pc_uuid, pc_device_name: "", token: "", session_token: "", expires_at: 0 };
  const { state } = await pairPhoneWithState(backend, home, qr, account, "clip@example.test", { name: "E2E iPhone", seqStart: 1 });
  const phone = async (...args: string[]) => {
    // An image's item is tens of megabytes of JSON on the phone's output.
    const r: any = await run(process.execPath, [phoneCli, "--state", state, "--json", ...args], { maxBuffer: 256 << 20 }).catch((e: any) => e);
    const out = String(r.stdout ?? "").trim();
    assert.ok(out, `phone ${args.join(" ")} printed nothing: ${String(r.stderr ?? "")}`);
    return JSON.parse(out.split("\n").pop()!);
  };
  const paste = async (type: string) =>
    (await run("/usr/bin/xclip", ["-selection", "clipboard", "-t", type, "-o"], { env: { DISPLAY: display }, encoding: "utf8" })).stdout;
  // xclip -i forks a copy of itself that serves the selection (with no stream
  // of ours) until another program takes it or the display ends.
  const xclipIn = (type: string, input: string | { file: string }) => new Promise<void>((resolve, reject) => {
    const args = ["-selection", "clipboard", "-t", type, "-i", ...(typeof input === "string" ? [] : [input.file])];
    const stdin = typeof input === "string" ? "pipe" : "ignore";
    const child = spawn("/usr/bin/xclip", args, { env: { DISPLAY: display }, stdio: [stdin, "ignore", "ignore"] });
    child.on("error", reject);
    child.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`xclip -i ended with ${code}`))));
    if (typeof input === "string") child.stdin!.end(input);
  });
  const copy = (type: string, text: string) => xclipIn(type, text);
  const copyFile = (type: string, file: string) => xclipIn(type, { file });
  return { desktop, phone, paste, copy, copyFile };
}

test("with a display the phone's pushes reach the desktop's clipboard and a copy there reaches the phone", { skip: !haveTools }, async (t) => {
  const { desktop, phone, paste, copy } = await clipboardDesktop(t);

  // A copy in another program (xclip takes the selection) is fetched by the
  // phone.
  await copy("UTF8_STRING", "copied on the pc");
  const pulled = await eventually(async () => {
    const r = await phone("clip", "pull");
    return r.payload?.source === "desktop" && r.payload.text === "copied on the pc" ? r : undefined;
  }, "the copy made with xclip, on the phone");
  assert.equal(pulled.payload.content_type, "text");
  assert.equal((await phone("clip", "pull", "--since", String(pulled.payload.timestamp))).status, 204);

  // The phone's text and HTML, read back by another program as they were sent.
  assert.equal((await phone("clip", "push", "pässwörd 1\nsecond line")).success, true);
  assert.equal(await paste("UTF8_STRING"), "pässwörd 1\nsecond line");
  assert.equal((await phone("clip", "push", "--html", "<b>Grüße</b>", "Grüße")).success, true);
  assert.equal(await paste("text/html"), "<b>Grüße</b>");
  assert.equal(await paste("UTF8_STRING"), "Grüße");
  assert.ok(!desktop.proc.lines.some((l) => l.includes("pässwörd")), "clipboard text never reaches the console");

  // A copy made half a second after a push, inside the quiet time that keeps
  // the push from coming back as a copy, reaches the phone once it is over.
  assert.equal((await phone("clip", "push", "pushed just now")).success, true);
  await new Promise((r) => setTimeout(r, 500));
  await copy("UTF8_STRING", "copied half a second later");
  await eventually(async () => {
    const r = await phone("clip", "pull");
    return r.payload?.source === "desktop" && r.payload.text === "copied half a second later";
  }, "the copy made half a second after the push, on the phone");
});

// A PNG of random pixels (which do not compress) of about a given size.
const RANDOM_PNG = path.join(repoRoot, "tests", "tools", "random_png.py");

// Peak resident memory of a process, in bytes.
async function vmHwm(pid: number): Promise<number> {
  const m = (await readFile(`/proc/${pid}/status`, "utf8")).match(/^VmHWM:\s+(\d+) kB$/m);
  assert.ok(m, "no VmHWM in /proc/<pid>/status");
  return Number(m[1]) * 1024;
}

// A picture copied on the PC costs the program at most three times its size
// at its peak (VmHWM, set back to the resident size just before the copy),
// from the read through the sealed reply; what the phone could not take is
// refused with a line instead.
test("a copied image costs at most three times its size and one too large for the phone is refused", { skip: !haveTools }, async (t) => {
  // ASan holds freed memory back in a quarantine; a release build does not.
  const { desktop, phone, copyFile } = await clipboardDesktop(t, { ASAN_OPTIONS: "detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0" });
  const pid = desktop.proc.child.pid!;
  // Under ASan every byte the program touches has an eighth of a byte of
  // shadow beside it, resident too: the bound grows by that much there.
  const shadow = (await readFile(`/proc/${pid}/maps`, "utf8")).includes("libasan") ? 9 / 8 : 1;
  const dir = await mkdtemp(path.join(tmpdir(), "hl-clip-images-"));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const sha256 = (b: Buffer) => createHash("sha256").update(b).digest("hex");
  // A first small picture, so that what is measured is the pictures' cost,
  // not the first use of the code and libraries that read one.
  const warmUp = path.join(dir, "small.png");
  await run("/usr/bin/python3", [RANDOM_PNG, warmUp, String(100_000)]);
  await copyFile("image/png", warmUp);
  let since = (await eventually(async () => {
    const r = await phone("clip", "pull");
    return r.payload?.content_type === "image" ? r : undefined;
  }, "the small image on the phone")).payload.timestamp;
  const cases = [
    { mb: 25, reaches: true },
    { mb: 50, reaches: false },
    { mb: 200, reaches: false },
  ];
  for (const c of cases) {
    const file = path.join(dir, `${c.mb}mb.png`);
    await run("/usr/bin/python3", [RANDOM_PNG, file, String(c.mb * 1_000_000)]);
    const size = (await stat(file)).size;
    await writeFile(`/proc/${pid}/clear_refs`, "5");
    const before = await vmHwm(pid);
    await copyFile("image/png", file);
    if (c.reaches) {
      const got = await eventually(async () => {
        const r = await phone("clip", "pull", "--since", String(since));
        return r.status === 200 ? r : undefined;
      }, `the ${c.mb} MB image on the phone`, 60_000);
      assert.equal(got.payload.content_type, "image");
      assert.equal(got.payload.source, "desktop");
      // The PNG as it was offered, byte for byte.
      assert.equal(sha256(Buffer.from(got.payload.image_base64, "base64")), sha256(await readFile(file)));
      since = got.payload.timestamp;
    } else {
      await desktop.proc.waitFor(new RegExp(`^📋 clipboard: the copied image is ${size} bytes, more than the \\d+ the phone can take; it is not offered to the phone$`), 60_000);
      assert.equal((await phone("clip", "pull", "--since", String(since))).status, 204);
    }
    const peak = (await vmHwm(pid)) - before;
    t.diagnostic(`${c.mb} MB image: peak ${(peak / size).toFixed(2)} × its size`);
    assert.ok(peak <= 3 * size * shadow, `the ${c.mb} MB image raised the peak by ${peak} bytes, more than 3 × ${size} (× ${shadow})`);
    await rm(file);
  }
});
