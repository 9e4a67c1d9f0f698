// This PC's presence claim against a program slow to answer: the fast retries
// never start a second attempt while one is still on its way.

import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../shell";
import { AccountScope } from "../auth/scope";
import { startPresence } from "./sessionDuties";

const asked: string[] = [];
let answerStatus: (() => void) | null = null;
setTransport({
  invoke: async (cmd) => {
    asked.push(cmd);
    if (cmd === "get_server_status") {
      await new Promise<void>((r) => (answerStatus = r));
      return { pc_uuid: "pc-this", lan_ip: "127.0.0.1", port: 1, e2e_public_key: "k" };
    }
    return null;
  },
  listen: () => () => undefined,
});

describe("the presence claim", () => {
  afterEach(() => vi.useRealTimers());

  it("starts no second attempt while the first is on its way", async () => {
    vi.useFakeTimers();
    const scope = new AccountScope("user-1");
    startPresence(scope);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(asked.filter((c) => c === "get_server_status")).toHaveLength(1);
    scope.dispose();
    answerStatus?.();
  });
});
