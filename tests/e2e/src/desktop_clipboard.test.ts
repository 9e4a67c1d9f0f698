// The clipboard both ways on a desktop's own clipboard: the real desktop
// program on an Xvfb of the test's own (never the machine's display), the
// phone as tools/phone's command line, and xclip, a client nobody here wrote,
// as the other program on the PC. Every request goes to 127.0.0.1.

import { test, type TestContext } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync } from "node:fs";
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
  return { desktop, phone, paste, copy };
}

test("with a display the phone's pushes reach the desktop's clipboard and a copy there reaches the phone", { skip: !haveTools }, async (t) => {
  const { desktop, phone, paste, copy } = await clipboardDesktop(t);

  // A copy in another program (xclip takes the selection) is fetched by the
  // phone. First, as a copy within 1.5 s of the phone's own write is taken
  // for that write's echo.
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
