import { describe, expect, it, vi } from "vitest";

describe("the program's links", () => {
  it("hands the start links once to the subscriber that stays, before and beside the later ones", async () => {
    vi.resetModules();
    const shell = await import(".");
    const listeners: Array<(p: unknown) => void> = [];
    const asked: string[] = [];
    shell.setTransport({
      invoke: async (cmd) => (asked.push(cmd), cmd === "plugin:deep-link|get_current" ? ["harborlume://auth-callback?code=1"] : null),
      listen: (_event, cb) => (listeners.push(cb), () => undefined),
    });
    const got: string[][] = [];
    // Subscribed, dropped and subscribed again, as the app root mounts twice in development.
    const first = shell.onOpenUrl((u) => got.push(["first", ...u]));
    first();
    shell.onOpenUrl((u) => got.push(u));
    await vi.waitFor(() => expect(got).toEqual([["harborlume://auth-callback?code=1"]]));
    listeners.at(-1)!(["harborlume://magic-link#x"]);
    expect(got).toEqual([["harborlume://auth-callback?code=1"], ["harborlume://magic-link#x"]]);
    expect(asked).toEqual(["plugin:deep-link|get_current"]);
  });
});
