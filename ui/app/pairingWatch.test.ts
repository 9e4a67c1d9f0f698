// The first pairing look after sign-in, against a stand-in program (what it
// holds, the commands it gets) and a backend whose answers the test gives.

import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../shell";
import { supabase } from "../auth/client";
import { firstLookVerdict, startPairingWatch } from "./sessionDuties";

const commands: string[] = [];
let held: Array<{ paired_at: number }> = [];
setTransport({
  invoke: async (cmd) => {
    commands.push(cmd);
    return cmd === "get_paired_devices" ? held : null;
  },
  listen: () => () => undefined,
});

// The backend's answers to the look, one per request; the last one repeats.
let answers: Array<string | null> = [];
let looks = 0;
vi.stubGlobal("fetch", async (input: RequestInfo | URL) => {
  const url = String(input instanceof Request ? input.url : input);
  if (url.includes("/rest/v1/devices")) looks++;
  const paired_to = answers.length > 1 ? answers.shift()! : answers[0];
  if (url.includes("/rest/v1/devices")) return new Response(JSON.stringify([{ paired_to }]), { status: 200, headers: { "content-type": "application/json" } });
  return new Response("{}", { status: 200, headers: { "content-type": "application/json" } });
});

// No realtime socket: the channel is a stand-in that never reports.
const channel = { on: () => channel, subscribe: () => channel };
vi.spyOn(supabase, "channel").mockImplementation(() => channel as never);
vi.spyOn(supabase, "removeChannel").mockImplementation(async () => "ok");

const seconds = (ms: number) => Math.floor(ms / 1000);
const settle = async (done: () => boolean = () => false, n = 40) => {
  for (let i = 0; i < n && !done(); i++) await new Promise((r) => setTimeout(r, 5));
};

describe("the first pairing look after sign-in", () => {
  afterEach(() => {
    commands.length = 0;
    held = [];
    answers = [];
    looks = 0;
  });

  const now = Date.now();
  it.each([
    ["nothing paired here", [], "nothing"],
    ["a pairing made after the look was asked", [{ paired_at: seconds(now) + 2 }], "keep"],
    ["a pairing in the second the look was asked", [{ paired_at: seconds(now) }], "keep"],
    ["a pairing whose own write may still be on its way", [{ paired_at: seconds(now) - 5 }], "recheck"],
    ["a pairing from before the grace", [{ paired_at: seconds(now) - 3600 }], "drop"],
  ] as const)("%s: %s", (_name, list, verdict) => expect(firstLookVerdict(list[0], now)).toBe(verdict));

  it.each([
    ["nothing paired here: nothing is unpaired or forgotten", () => [], [null], false],
    ["a phone paired in that moment stays paired", () => [{ paired_at: seconds(Date.now()) + 1 }], [null], false],
    ["a pairing the backend has since dropped is dropped", () => [{ paired_at: seconds(Date.now()) - 3600 }], [null], true],
    ["a pairing the backend still lists stays", () => [{ paired_at: seconds(Date.now()) - 3600 }], ["phone-1"], false],
  ] as const)("%s", async (_name, holding, backend, unpaired) => {
    held = [...holding()];
    answers = [...backend];
    const stop = startPairingWatch("user-1");
    await settle(() => looks === 1 && (backend[0] !== null || commands.includes("get_paired_devices")), 400);
    await settle(() => commands.includes("unpair_device"), 20);
    stop();
    expect(commands.includes("unpair_device")).toBe(unpaired);
  });

  it("a pairing made just before the look is looked at again once its write has had time to land", async () => {
    // Made 1 to 2 s before the look; its write has 2.1 s to land.
    held = [{ paired_at: seconds(Date.now()) - 1 }];
    // The first answer is from before the program's write; the second has it.
    answers = [null, "phone-1"];
    const stop = startPairingWatch("user-1", 2_100);
    await settle(() => looks === 2, 600);
    await settle();
    stop();
    expect(looks).toBe(2);
    expect(commands).not.toContain("unpair_device");
  });
});
