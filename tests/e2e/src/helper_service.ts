// The helper service of a test's home, as the tests drive it: hl-services
// with the home's machine folders, the helper's processes, each ended by its
// process id when the test is over, and a desktop program signed in by the
// page with a helper port of its own.

import type { TestContext } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { buildDir, freePort, makeHome, startBackend, startDesktop } from "./harness.js";
import { connect, waitForBridgeInfo } from "../../../tools/bridge/dist/index.js";

const run = promisify(execFile);
const servicesCli = path.join(buildDir, "bin", "hl-services");

// hl-services with the machine folders of this test's home. A service started
// through it gets this environment (with the service account's folders), so
// the helper's settings go with it.
export function services(home: string, settings: Record<string, string>) {
  // A service follows logind on the system bus: the test's own, or one that is not there.
  const env = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HL_PROGRAMDATA: path.join(home, "programdata"),
    ASAN_OPTIONS: "detect_leaks=0",
    DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${path.join(home, "no-system-bus")}`,
    ...settings,
  };
  return async (...args: string[]): Promise<string> => {
    const r = await run(servicesCli, args, { env });
    return r.stdout.trim();
  };
}

// The helper's processes end with the test, whatever happened: each one seen
// is stopped by its process id (the test's folders may be gone by then).
export function helperProcesses(t: TestContext, svc: (...a: string[]) => Promise<string>) {
  const pids = new Set<number>();
  t.after(async () => {
    for (const pid of pids) {
      try {
        if (!(await readFile(`/proc/${pid}/cmdline`, "utf8")).includes("harborlume-helper")) continue;
        process.kill(pid, "SIGKILL");
      } catch {
        /* already gone */
      }
    }
  });
  return async () => {
    const q = JSON.parse(await svc("query", "HarborlumeHelper"));
    if (q.pid) pids.add(q.pid);
    return q as { state: number; pid: number };
  };
}

// The backend stand-in, a home, and the desktop program with the helper's
// settings (a free port, the home's program folder, the stand-in), signed in
// through the page bridge as `email`. The helper is not set up yet. `extra`
// goes to both programs (a test's own system bus, say).
export async function signedInDesktopForHelper(t: TestContext, email: string, password: string, extra: Record<string, string> = {}) {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const helperPort = await freePort();
  const helperSettings = {
    HL_PROGRAMFILES: path.join(home, "programfiles"),
    HL_HELPER_IPC_PORT: String(helperPort),
    HL_HELPER_API_BASE: backend.url,
    ...extra,
  };
  const desktop = await startDesktop(t, backend, home, helperSettings);
  const svc = services(home, helperSettings);
  const helperService = helperProcesses(t, svc);
  const serviceHome = path.join(home, "programdata", "hl-service-manager", "systemprofile", ".local", "share", "Harborlume");
  const helperLog = path.join(serviceHome, "helper.log");
  const logHas = async (re: RegExp) => (existsSync(helperLog) && re.test(await readFile(helperLog, "utf8")) ? true : undefined);

  // The page signs the desktop in.
  const account = await backend.signUp(email, password);
  await waitForBridgeInfo(path.join(desktop.dataDir, "page-bridge.json"));
  const bridge = await connect({ file: path.join(desktop.dataDir, "page-bridge.json") });
  t.after(() => bridge.close());
  assert.equal(await bridge.invoke("set_signed_out", { signedOut: false }), null);
  assert.equal(await bridge.invoke("publish_device_key", { jwt: account.access_token, userId: account.user.id }), null);
  return { backend, home, helperPort, desktop, svc, helperService, serviceHome, helperLog, logHas, account, bridge };
}
