// The bridge's calls against a stand-in WebSocket whose opening the test holds.

import { describe, expect, it, vi } from "vitest";
import { BridgeTransport, UnreachableError } from "./bridge";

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
