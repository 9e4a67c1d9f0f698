import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { makeHome, startBackend, startDesktop } from "./harness.js";

test("the desktop program starts, writes config.json and exits 0 on SIGTERM", async (t) => {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home);

  const config = JSON.parse(await readFile(path.join(desktop.dataDir, "config.json"), "utf8"));
  assert.match(config.pc_uuid, /^[0-9a-f-]{36}$/i);
  assert.equal(typeof config.server_port, "number");

  assert.equal(await desktop.stop(), 0);
});
