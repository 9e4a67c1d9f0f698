// The helper's and hl-services' --help, as a newcomer types them: each prints
// its usage and makes nothing; and hl-services, pointed at an empty machine
// folder, says where it looked when it finds no service.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import path from "node:path";
import { promisify } from "node:util";
import { buildDir, everything, makeHome } from "./harness.js";

const run = promisify(execFile);
const helper = path.join(buildDir, "bin", "harborlume-helper");
const services = path.join(buildDir, "bin", "hl-services");

async function runIn(home: string, program: string, ...args: string[]) {
  const env = { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: home, HL_PROGRAMDATA: path.join(home, "programdata"), ASAN_OPTIONS: "detect_leaks=0" };
  const r: any = await run(program, args, { env }).catch((e: any) => e);
  return { code: r.code ?? 0, out: String(r.stdout ?? ""), err: String(r.stderr ?? "") };
}

test("--help prints the usage and changes nothing", async (t) => {
  const home = await makeHome(t);
  const before = await everything(home);
  const cases: Array<[string, string[], RegExp]> = [
    [helper, ["--help"], /^usage: harborlume-helper \[mode\]\n[\s\S]*--setup[\s\S]*--run-console[\s\S]*HL_HELPER_IPC_PORT/],
    [helper, ["-h"], /^usage: harborlume-helper \[mode\]\n/],
    [services, ["--help"], /^usage: hl-services list[\s\S]*HL_PROGRAMDATA/],
  ];
  for (const [program, args, usage] of cases) {
    const r = await runIn(home, program, ...args);
    const name = `${path.basename(program)} ${args.join(" ")}`;
    assert.equal(r.code, 0, `${name}: ${r.err}`);
    assert.match(r.out, usage, name);
    assert.doesNotMatch(r.out + r.err, /not started by SCM/, name);
    assert.deepEqual(await everything(home), before, `${name} made nothing`);
  }
});

test("hl-services names the folder it looked in when it finds no service", async (t) => {
  const home = await makeHome(t);
  const folder = path.join(home, "programdata", "hl-service-manager");
  const list = await runIn(home, services, "list");
  assert.deepEqual([list.code, list.out], [0, ""]);
  assert.equal(list.err, `hl-services: no service is registered in ${folder} (set HL_PROGRAMDATA to look elsewhere)\n`);
  const lock = await runIn(home, services, "session", "lock");
  assert.deepEqual([lock.code, lock.out], [0, "0\n"], "the count stays alone on standard output");
  assert.equal(lock.err, `hl-services: no running service was told in ${folder} (set HL_PROGRAMDATA to look elsewhere)\n`);
});
