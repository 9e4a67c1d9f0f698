// The program under test never reaches the machine's own buses or sound
// server: the harness refuses to start it with one named, and without any the
// program says it keeps the PC actions in the journal.

import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { makeHome, refuseMachineServices, startBackend, startDesktop } from "./harness.js";

test("the harness refuses the machine's buses and sound server", async (t) => {
  const home = await makeHome(t);
  const machine: Array<[string, string]> = [
    ["DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/dbus/system_bus_socket"],
    ["DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"],
    ["DBUS_SESSION_BUS_ADDRESS", `unix:path=${home}/../../run/user/1000/bus`],
    ["PULSE_SERVER", "unix:/run/user/1000/pulse/native"],
    ["PULSE_SERVER", "tcp:192.168.1.20"],
    ["DISPLAY", ":0"],
  ];
  for (const [name, value] of machine) {
    assert.throws(() => refuseMachineServices({ [name]: value }, home), new RegExp(`${name}=.*(did not make|this test did not)`), value);
  }
  const env = refuseMachineServices({}, home);
  assert.equal(env.DBUS_SYSTEM_BUS_ADDRESS, `unix:path=${path.join(home, "no-dbus_system_bus_address")}`);
  assert.equal(env.PULSE_SERVER, `unix:${path.join(home, "no-sound-server")}`);
  const ours = `unix:path=${path.join(home, "bus")}`;
  assert.equal(refuseMachineServices({ DBUS_SESSION_BUS_ADDRESS: ours }, home).DBUS_SESSION_BUS_ADDRESS, ours);
});

test("without any service the program keeps every PC action in the journal and says so", async (t) => {
  const backend = await startBackend(t);
  const home = await makeHome(t);
  const desktop = await startDesktop(t, backend, home);
  await desktop.proc.waitFor(
    /^🖥️ PC actions: journal \(no system bus, no session bus, no sound server\); clipboard: folder \(no display\); opener: journal \(no desktop session\)$/);
});
