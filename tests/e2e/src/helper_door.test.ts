// The helper's port with another local account at it: a long socket table and
// a flood of silent connections from that account (a steady one, then one as
// fast as a few processes can) cost the desktop program's requests nothing,
// and once the helper has gone, a listener of that account on the helper's
// port gets no token and the desktop program names the cause. The other account is a plain account number, played by
// other_account.py (started as root, it drops to that number). Every
// connection goes to loopback, and the helper listens on a free port.

import { test, type TestContext } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import { eventually, Proc, repoRoot } from "./harness.js";
import { signedInDesktopForHelper } from "./helper_service.js";
import { pairPhoneWithState } from "./phone_state.js";

const OTHER_ACCOUNT = 4_000_017;
const otherAccount = path.join(repoRoot, "tests", "e2e", "other_account.py");

// One part of the other account (see other_account.py), ended with the test.
async function asOtherAccount(t: TestContext, ...args: Array<string | number>): Promise<Proc> {
  const child = spawn("/usr/bin/python3", [otherAccount, String(OTHER_ACCOUNT), ...args.map(String)], { stdio: ["ignore", "pipe", "pipe"] });
  const proc = new Proc(`other account ${args[0]}`, child);
  t.after(() => proc.stop(500));
  await proc.waitFor(/^ready$/, 60_000);
  return proc;
}

async function timed<T>(fn: () => Promise<T>): Promise<[T, number]> {
  const start = performance.now();
  const value = await fn();
  return [value, performance.now() - start];
}

test("another account at the helper's port: its flood costs the desktop nothing, and its listener gets no token", async (t) => {
  if (process.getuid?.() !== 0) {
    t.skip("needs root to run processes as another account");
    return;
  }
  const { backend, home, helperPort, desktop, helperService, logHas, account, bridge } =
    await signedInDesktopForHelper(t, "ines@example.test", "ines-password-1");
  assert.equal(await bridge.invoke("setup_helper"), null);
  assert.equal(await bridge.invoke("write_helper_config", { userId: account.user.id }), null);
  await eventually(() => logHas(/config updated by the app/), "the helper's configuration");

  // The usual time of helper_status, then the same under a socket table of
  // 95,000 rows and 250 silent connections a second from the other account.
  const status = () => bridge.invoke("helper_status") as Promise<any>;
  const usual: number[] = [];
  for (let i = 0; i < 3; i++) {
    const [s, ms] = await timed(status);
    assert.deepEqual([s.process_running, s.config_present], [true, true]);
    usual.push(ms);
  }
  const crowd = await asOtherAccount(t, "crowd", 95_000, 20);
  const flood = await asOtherAccount(t, "flood", helperPort, 250, 500);
  await eventually(() => logHas(/connection\(s\) refused or dropped/), "the flood at the helper", 10_000);
  const usualMs = Math.max(...usual);
  const loaded: number[] = [];
  for (let i = 0; i < 3; i++) {
    const [s, ms] = await timed(status);
    loaded.push(ms);
    assert.deepEqual([s.process_running, s.config_present], [true, true], `under the flood, request ${i}`);
    // Far below the seconds a blocked helper takes, with room for a loaded machine.
    assert.ok(ms < Math.max(4 * usualMs, usualMs + 750), `helper_status took ${ms.toFixed(0)} ms, usually ${usualMs.toFixed(0)} ms`);
  }
  await flood.stop(500);
  await crowd.stop(500);
  t.diagnostic(`helper_status: ${usual.map((ms) => ms.toFixed(0)).join(", ")} ms, under the flood ${loaded.map((ms) => ms.toFixed(0)).join(", ")} ms`);

  // Connections as fast as four processes of the other account can open
  // them, each keeping its newest eight: the helper still carries out every
  // one of the phone's power words ("shutdown" is written to the helper's
  // action journal here), five rounds of ten.
  const server: any = await bridge.invoke("get_server_status");
  const qr = { pc_ip: "127.0.0.1", port: server.port, pc_uuid: server.pc_uuid, pc_device_name: "", token: "", session_token: "", expires_at: 0 };
  const { client, pairing } = await pairPhoneWithState(backend, home, qr, account, "ines@example.test", { name: "Door iPhone", seqStart: 3_000_000 });
  client.pairing = pairing;
  const fast = await asOtherAccount(t, "flood", helperPort, 0, 8, 4);
  const ranByHelper: number[] = [];
  for (let round = 0; round < 5; round++) {
    // The flood a moment longer before each round.
    await new Promise((r) => setTimeout(r, 500));
    let ran = 0;
    for (let i = 0; i < 10; i++) {
      const r = await client.command("shutdown");
      assert.ok(r.ok, r.ok ? "" : r.error);
      ran += r.value.ran_by === "helper" ? 1 : 0;
    }
    ranByHelper.push(ran);
  }
  await fast.stop(500);
  t.diagnostic(`power words the helper ran under the fast flood, per round of 10: ${ranByHelper.join(", ")}`);
  assert.deepEqual(ranByHelper, [10, 10, 10, 10, 10]);

  // The helper goes away just after the desktop last found it there (a new
  // setup makes the desktop look at the port afresh, and that answer is kept
  // a while), and the other account takes its port at once: the desktop's
  // next requests reach that listener, which gets nothing, and the desktop
  // says why.
  assert.equal(await bridge.invoke("setup_helper"), null);
  await eventually(async () => {
    const s = await status();
    return s.process_running && s.config_present;
  }, "the helper answering after its new setup");
  const squatter = spawn("/usr/bin/python3", [otherAccount, String(OTHER_ACCOUNT), "squat", String(helperPort)], { stdio: ["ignore", "pipe", "pipe"] });
  const squat = new Proc("other account squat", squatter);
  t.after(() => squat.stop(500));
  process.kill((await helperService()).pid, "SIGKILL");
  await squat.waitFor(/^ready$/, 30_000);
  const sentence = `The helper can't be reached because another program holds its port (127.0.0.1:${helperPort}).`;
  await assert.rejects(status(), (e: Error) => e.message.includes(sentence));
  await desktop.proc.waitFor(new RegExp(`⚠️ ${sentence.replace(/[().]/g, "\\$&")}`), 15_000);
  // The sync pings every 5 s: two rounds of them.
  await new Promise((r) => setTimeout(r, 10_500));
  assert.deepEqual(squat.lines.filter((l) => l.startsWith("got ")), [], "bytes that reached the other account");
});
