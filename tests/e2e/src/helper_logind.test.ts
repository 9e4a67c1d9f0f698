// The helper on a desktop with logind: the PC's lock, unlock, sleep, wake and
// shutdown come from logind's own signals on the system bus (a bus of the
// test's own, with the logind stand-in playing them), and each reaches the
// backend stand-in as the helper's status event, sent with its credential.

import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { eventually } from "./harness.js";
import { startDesktopServices } from "./desktop_services.js";
import { signedInDesktopForHelper } from "./helper_service.js";

test("logind's session and power signals reach the backend as the helper's status events", async (t) => {
  const logind = await startDesktopServices(t);
  const { backend, desktop, helperService, helperLog, logHas, account, bridge } = await signedInDesktopForHelper(
    t, "lior@example.test", "lior-password-1", { DBUS_SYSTEM_BUS_ADDRESS: logind.env.DBUS_SYSTEM_BUS_ADDRESS });
  let passed = false;
  t.after(async () => {
    if (!passed && existsSync(helperLog)) process.stderr.write(`helper.log:\n${await readFile(helperLog, "utf8")}\n`);
  });

  assert.equal(await bridge.invoke("setup_helper"), null);
  assert.equal((await helperService()).state, 4, "running");
  assert.equal(await bridge.invoke("write_helper_config", { userId: account.user.id }), null);
  await eventually(() => logHas(/config updated by the app/), "the helper's configuration");
  await desktop.proc.waitFor(/🔐 helper credential registered/, 20_000);
  // Subscribed: the helper's service holds logind's delay inhibitor.
  const inhibit = (await logind.waitCall("Inhibit")).find((c) => c.method === "Inhibit")!;
  assert.deepEqual([inhibit.args[0], inhibit.args[3]], ["sleep:shutdown", "delay"]);

  const helperEvents = async () => (await backend.calls())
    .filter((c: any) => c.name === "desktop-status-notification" && c.auth === "device-secret" && c.body?.event_type !== "online");
  const played: [string, unknown, string][] = [
    ["Lock", null, "lock"],
    ["Unlock", null, "unlock"],
    ["PrepareForSleep", true, "sleep"],
    ["PrepareForSleep", false, "wake"],
    ["PrepareForShutdown", true, "shutdown"],
  ];
  for (const [i, [signal, value, event]] of played.entries()) {
    await logind.emit(signal, value);
    const calls = await eventually(async () => {
      const c = await helperEvents();
      return c.length > i && c;
    }, `the helper's "${event}" at the backend`);
    assert.equal(calls.length, i + 1, `one event for ${signal}`);
    assert.equal(calls[i].body.event_type, event);
    assert.equal(calls[i].status, 200);
  }
  // The pre-shutdown ends the helper's service.
  await eventually(async () => (await helperService()).state === 1, "the service stopped", 10_000);
  passed = true;
});
