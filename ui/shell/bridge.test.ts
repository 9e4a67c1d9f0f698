// The bridge's calls against a stand-in WebSocket whose opening the test holds.

import { afterEach, describe, expect, it, vi } from "vitest";
import { BridgeTransport, CALL_TIMEOUT_MS, limitMs, TimedOutError, UnreachableError } from "./bridge";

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

  it("answered after its time-out keeps the time-out's answer; the late answer only settles what the program did", async () => {
    const t = new BridgeTransport("ws://127.0.0.1:1/bridge?token=00");
    const call = t.invoke("toggle_clipboard_sync", { enabled: false }, 20);
    HeldSocket.last!.open();
    await tick();
    const sock = HeldSocket.last!;
    const id = sock.calls()[0][0];
    const err = await call.catch((e: unknown) => e);
    expect(err).toBeInstanceOf(TimedOutError);
    let settled = false;
    void (err as TimedOutError).settled.then(() => (settled = true));
    await tick();
    expect(settled).toBe(false);
    // The next call is answered before the late one, and gets its own answer.
    const next = t.invoke("get_settings", {}, 1_000);
    await tick();
    const nextId = sock.calls()[1][0];
    expect(nextId).not.toBe(id);
    sock.answer(id, "late");
    await tick();
    expect(settled).toBe(true);
    sock.answer(nextId, { auto_sync_clipboard: false });
    await expect(next).resolves.toEqual({ auto_sync_clipboard: false });
    // A second answer for the late id reaches nobody.
    sock.answer(id, "again");
    await expect(call).rejects.toBeInstanceOf(TimedOutError);
  });

  it("timed out on a connection that then closed: settled, since the program will not answer it there", async () => {
    const t = new BridgeTransport("ws://127.0.0.1:1/bridge?token=00");
    const call = t.invoke("set_minimize_to_tray", { enabled: true }, 20);
    HeldSocket.last!.open();
    await tick();
    const err = (await call.catch((e: unknown) => e)) as TimedOutError;
    HeldSocket.last!.onclose?.();
    await expect(err.settled).resolves.toBeUndefined();
  });
});

describe("a call's time", () => {
  afterEach(() => vi.useRealTimers());

  it("counts from the call, the wait for the connection and the table included", async () => {
    vi.useFakeTimers();
    const t = new BridgeTransport("ws://127.0.0.1:1/bridge?token=00");
    const call = t.invoke("get_settings", {});
    const outcome = call.then(() => "answered", (e: unknown) => (e instanceof TimedOutError ? "timed out" : String(e)));
    // The bridge opens 15 s late; the table answers at once.
    await vi.advanceTimersByTimeAsync(15_000);
    const sock = HeldSocket.last!;
    sock.open();
    await vi.advanceTimersByTimeAsync(0);
    sock.answer(sock.calls()[0][0], {});
    await vi.advanceTimersByTimeAsync(0);
    expect(sock.calls().map(([, c]) => c)).toEqual(["command_limits", "get_settings"]);
    // 20 s from the call, not from the send.
    await vi.advanceTimersByTimeAsync(CALL_TIMEOUT_MS - 15_000 - 1);
    let settledEarly = false;
    void outcome.then(() => (settledEarly = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(settledEarly).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(outcome).resolves.toBe("timed out");
  });

  it("whose class is unknown, the table not read, is the longest: no limit, so an open picker is not cut off", async () => {
    vi.useFakeTimers();
    const t = new BridgeTransport("ws://127.0.0.1:1/bridge?token=00");
    const picker = t.invoke("pick_paths", { pickFolder: false });
    const status = t.invoke("get_settings", {});
    // The bridge opens 25 s late: the table's own ask has timed out meanwhile.
    await vi.advanceTimersByTimeAsync(25_000);
    const sock = HeldSocket.last!;
    sock.open();
    await vi.advanceTimersByTimeAsync(0);
    expect(sock.calls().map(([, c]) => c)).toEqual(["pick_paths", "get_settings"]);
    await vi.advanceTimersByTimeAsync(120_000);
    sock.answer(sock.calls()[0][0], ["/home/ann/a.txt"]);
    sock.answer(sock.calls()[1][0], { ok: 1 });
    await expect(picker).resolves.toEqual(["/home/ann/a.txt"]);
    await expect(status).resolves.toEqual({ ok: 1 });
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
