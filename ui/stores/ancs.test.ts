import { describe, expect, it } from "vitest";
import { DismissHold, watchdogTick, type AncsStatus, type WatchdogState } from "./ancs";

const n = (uid: number) => ({ uid });

describe("dismiss hold", () => {
  it.each([
    ["still held at 5 s", 5_000, [2]],
    ["held until just before 6 s", 5_999, [2]],
    ["back at exactly 6 s", 6_000, [1, 2]],
    ["back at 7 s", 7_000, [1, 2]],
  ])("%s", (_name, at, uids) => {
    const h = new DismissHold();
    h.hold([1], 0);
    expect(h.visible([n(1), n(2)], at).map((x) => x.uid)).toEqual(uids);
  });

  it("a group shares one expiry; an empty hold passes the list unchanged", () => {
    const h = new DismissHold();
    h.hold([1, 3], 1_000);
    expect(h.visible([n(1), n(2), n(3)], 2_000).map((x) => x.uid)).toEqual([2]);
    expect(h.visible([n(1), n(2), n(3)], 7_000).map((x) => x.uid)).toEqual([1, 2, 3]);
  });
});

describe("reconnect watchdog", () => {
  const reconnecting: AncsStatus = { phase: "reconnecting", enabled: true, paired: true, device_name: null, message: null };
  const connected: AncsStatus = { ...reconnecting, phase: "connected" };

  it("resyncs after more than 15 s of reconnecting, then at most every 30 s; a break restarts only the 15 s", () => {
    const w: WatchdogState = { reconnectSince: null, lastResync: 0 };
    // Real clocks are far from 0, so the first call is not held back by the spacing.
    const t0 = 1_000_000;
    const fired: number[] = [];
    const seq: Array<[number, AncsStatus]> = [];
    for (let t = 0; t <= 60_000; t += 5_000) seq.push([t0 + t, reconnecting]);
    seq.push([t0 + 65_000, connected]);
    for (let t = 70_000; t <= 100_000; t += 5_000) seq.push([t0 + t, reconnecting]);
    for (const [t, s] of seq) if (watchdogTick(s, w, t)) fired.push(t - t0);
    // First at 20 s (> 15 s after 0), next > 30 s later at 55 s; after the break the
    // 15 s count restarts at 70 s (due 90 s), and 90 s is also > 30 s after 55 s.
    expect(fired).toEqual([20_000, 55_000, 90_000]);
  });

  it.each([
    ["not enabled", { ...reconnecting, enabled: false }],
    ["not paired", { ...reconnecting, paired: false }],
    ["connected", connected],
  ])("does nothing while %s", (_n, s) => {
    const w: WatchdogState = { reconnectSince: null, lastResync: 0 };
    for (let t = 1_000_000; t < 1_100_000; t += 5_000) expect(watchdogTick(s as AncsStatus, w, t)).toBe(false);
  });
});
