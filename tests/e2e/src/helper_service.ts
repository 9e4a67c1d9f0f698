// The helper service of a test's home, as the tests drive it: hl-services
// with the home's machine folders, and the helper's processes, each ended by
// its process id when the test is over.

import type { TestContext } from "node:test";
import { execFile } from "node:child_process";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { buildDir } from "./harness.js";

const run = promisify(execFile);
const servicesCli = path.join(buildDir, "bin", "hl-services");

// hl-services with the machine folders of this test's home. A service started
// through it gets this environment (with the service account's folders), so
// the helper's settings go with it.
export function services(home: string, settings: Record<string, string>) {
  const env = { PATH: process.env.PATH ?? "/usr/bin:/bin", HL_PROGRAMDATA: path.join(home, "programdata"), ASAN_OPTIONS: "detect_leaks=0", ...settings };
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
