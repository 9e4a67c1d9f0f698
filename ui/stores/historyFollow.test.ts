// How often the history store reads transfer_history as it follows an
// account: once when it starts, and once more after each rejoin of its
// channel, never for the first join.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { create } from "zustand";
import { AccountScope } from "../auth/scope";

const backend = vi.hoisted(() => ({
  reads: [] as string[],
  joins: [] as Array<(status: string) => void>,
}));

vi.mock("../auth/client", () => {
  const query = (table: string) => {
    const q: Record<string, unknown> = {};
    for (const k of ["select", "eq", "or", "order", "limit", "delete"]) q[k] = () => q;
    q.then = (ok: (v: unknown) => unknown) => {
      backend.reads.push(table);
      return Promise.resolve({ data: [], error: null }).then(ok);
    };
    return q;
  };
  const channel = () => {
    const ch = { on: () => ch, subscribe: (cb: (s: string) => void) => (backend.joins.push(cb), ch) };
    return ch;
  };
  return { supabase: { from: query, channel, removeChannel: () => undefined } };
});

const devices = vi.hoisted(() => ({ reloads: 0 }));
vi.mock("./connection", async (actual) => {
  const real = await actual<typeof import("./connection")>();
  const useDevices = create(() => ({
    pcId: null as string | null,
    rows: [] as unknown[],
    looks: 0,
    start: () => undefined,
    reload: () => void devices.reloads++,
  }));
  return { ...real, useDevices };
});

const { useHistoryStore } = await import("./history");
const { useDevices } = await import("./connection");

const historyReads = () => backend.reads.filter((t) => t === "transfer_history").length;
const pcKnown = () => useDevices.setState({ pcId: "D", looks: 1 });
const settle = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

describe("the history store's reads", () => {
  let scope: AccountScope;
  beforeEach(() => {
    vi.useFakeTimers();
    backend.reads.length = 0;
    backend.joins.length = 0;
    devices.reloads = 0;
    useDevices.setState({ pcId: null, rows: [], looks: 0 });
    scope = new AccountScope("u1");
    useHistoryStore.getState().start(scope);
  });
  afterEach(() => {
    scope.dispose();
    vi.useRealTimers();
  });
  const join = (status = "SUBSCRIBED") => backend.joins[0](status);

  it.each([
    ["the id known first, the join after it", [pcKnown, join]],
    ["the join first, the id after it", [join, pcKnown]],
    ["a channel that cannot join holds nothing up", [pcKnown, () => join("CHANNEL_ERROR")]],
  ])("one read at the start: %s", async (_, steps) => {
    for (const step of steps) {
      expect(historyReads()).toBe(0);
      step();
      await settle();
    }
    expect(historyReads()).toBe(1);
    expect(useHistoryStore.getState().loading).toBe(false);
    await settle(30_000);
    expect([historyReads(), devices.reloads]).toEqual([1, 0]);
  });

  it("each rejoin reads once more, spaced; a join too late to wait for counts as one", async () => {
    pcKnown();
    await settle(3_000);
    expect(historyReads()).toBe(1);
    join();
    await settle(30_000);
    expect([historyReads(), devices.reloads]).toEqual([2, 1]);
    // The socket dropped and came back twice in quick succession: one catch-up.
    join();
    join();
    await settle(30_000);
    expect([historyReads(), devices.reloads]).toEqual([3, 2]);
  });
});
