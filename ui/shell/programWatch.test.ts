// The program watch against asks whose outcomes the test gives, on a clock it turns.

import { afterEach, describe, expect, it, vi } from "vitest";
import { CommandError, NotOpenError, TimedOutError } from "./bridge";
import { GONE_AFTER_MS, PING_MS, pingOutcome, watchProgram, type PingOutcome, type ProgramState } from "./programWatch";

describe("one ask of the program", () => {
  it.each([
    ["an answer", undefined, "answered"],
    ["an error text: the program answered", new CommandError("Unknown command"), "answered"],
    ["no answer in time", new TimedOutError(Promise.resolve()), "no answer"],
    ["nothing listening at the window's address", new NotOpenError("Harborlume is not reachable."), "not open"],
  ] as const)("%s: %s", (_n, error, outcome) => expect(pingOutcome(error)).toBe(outcome));
});

describe("the program watch", () => {
  afterEach(() => vi.useRealTimers());

  /** Runs the watch over `outcomes`, one per ask (the last one repeats), and gives what it reported with the time of each report. */
  async function run(outcomes: PingOutcome[]): Promise<Array<[number, ProgramState]>> {
    vi.useFakeTimers();
    const start = Date.now();
    const reports: Array<[number, ProgramState]> = [];
    const queue = [...outcomes];
    const w = watchProgram(
      async () => (queue.length > 1 ? queue.shift()! : queue[0]),
      (s) => reports.push([Date.now() - start, s]),
    );
    await vi.advanceTimersByTimeAsync(PING_MS * (outcomes.length + 1));
    w.stop();
    return reports;
  }

  it.each([
    ["answering all along: no notice", ["answered", "answered", "answered"], []],
    ["stopped, then going on: one notice, then none", ["answered", "no answer", "no answer", "no answer", "answered"], [[PING_MS, "silent"], [4 * PING_MS, "answering"]]],
    ["refused once, as the bridge reopens: nothing", ["answered", "not open", "answered"], []],
    [
      "refused without a break: not answering, then gone once nothing has listened for a while",
      ["answered", ...Array<PingOutcome>(6).fill("not open")],
      [[2 * PING_MS, "silent"], [Math.ceil(GONE_AFTER_MS / PING_MS + 1) * PING_MS, "gone"]],
    ],
    ["hung, then its address refused: still not answering, never a flicker", ["no answer", "not open", "not open"], [[0, "silent"]]],
  ] as const)("%s", async (_n, outcomes, reports) => expect(await run([...outcomes])).toEqual(reports));
});
