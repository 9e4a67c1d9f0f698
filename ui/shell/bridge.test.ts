// The bridge's calls against a stand-in WebSocket whose opening the test holds.

import { describe, expect, it, vi } from "vitest";
import { BridgeTransport, CALL_TIMEOUT_MS, limitMs, UnreachableError } from "./bridge";

class HeldSocket {
  static last: HeldSocket | null = null;
  readonly sent: string[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((m: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {
    HeldSocket.last = this;
  }
  send(text: string) {
    this.sent.push(text);
  }
  open() {
    this.onopen?.();
  }
  answer(id: number, result: unknown) {
    this.onmessage?.({ data: JSON.stringify({ id, ok: true, result }) });
  }
  fail(id: number, error: string) {
    this.onmessage?.({ data: JSON.stringify({ id, ok: false, error }) });
  }
  /** The calls sent so far, as [id, cmd]. */
  calls(): Array<[number, string]> {
    return this.sent.map((m) => [JSON.parse(m).id, JSON.parse(m).cmd]);
  }
}
vi.stubGlobal("WebSocket", HeldSocket);

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("a bridge call", () => {
  it("that timed out while the bridge was connecting is never sent once it connects", async () => {
    const t = new BridgeTransport("ws://127.0.0.1:1/bridge?token=00");
    const call = t.invoke("set_signed_out", { signedOut: true }, 10);
    await expect(call).rejects.toBeInstanceOf(UnreachableError);
    HeldSocket.last!.open();
    await tick();
    expect(HeldSocket.last!.sent).toEqual([]);
    // The next call is sent as usual.
    const next = t.invoke("get_settings", {}, 1_000);
    await tick();
    expect(HeldSocket.last!.sent.map((m) => JSON.parse(m).cmd)).toEqual(["get_settings"]);
    HeldSocket.last!.answer(JSON.parse(HeldSocket.last!.sent[0]).id, { ok: 1 });
    await expect(next).resolves.toEqual({ ok: 1 });
  });

  it("answered after its time-out keeps the time-out's answer", async () => {
    const t = new BridgeTransport("ws://127.0.0.1:1/bridge?token=00");
    const call = t.invoke("get_settings", {}, 20);
    HeldSocket.last!.open();
    await tick();
    const id = JSON.parse(HeldSocket.last!.sent[0]).id;
    await expect(call).rejects.toBeInstanceOf(UnreachableError);
    HeldSocket.last!.answer(id, "late");
  });
});

describe("how long a call may take", () => {
  it.each([
    ["a prompt command", undefined, CALL_TIMEOUT_MS],
    ["slow work", "slow", 60_000],
    ["a picker or an install", "unlimited", null],
  ] as const)("%s", (_n, limit, ms) => expect(limitMs(limit)).toBe(ms));

  it("is the program's table's: asked once, before the first call, and asked again after a failed ask", async () => {
    const t = new BridgeTransport("ws://127.0.0.1:1/bridge?token=00");
    const first = t.invoke("get_settings", {});
    HeldSocket.last!.open();
    await tick();
    const sock = HeldSocket.last!;
    expect(sock.calls().map(([, c]) => c)).toEqual(["command_limits"]);
    sock.fail(sock.calls()[0][0], "Command command_limits not found");
    await tick();
    sock.answer(sock.calls()[1][0], {});
    await expect(first).resolves.toEqual({});
    const second = t.invoke("pick_paths", { pickFolder: false });
    await tick();
    expect(sock.calls().map(([, c]) => c)).toEqual(["command_limits", "get_settings", "command_limits"]);
    sock.answer(sock.calls()[2][0], { pick_paths: "unlimited" });
    await tick();
    await tick();
    expect(sock.calls().map(([, c]) => c).slice(3)).toEqual(["pick_paths"]);
    sock.answer(sock.calls()[3][0], []);
    await expect(second).resolves.toEqual([]);
    void t.invoke("get_settings", {});
    await tick();
    await tick();
    expect(sock.calls().map(([, c]) => c).slice(4)).toEqual(["get_settings"]);
  });
});
