import { describe, expect, it } from "vitest";
import { connectedWindow, linkState, pickDeviceNames } from "./connection";

describe("connected window", () => {
  it.each([
    [undefined, 11.25],
    [null, 11.25],
    [2500, 11.25],
    [1000, 10],
    [0, 10],
    [-5, 10],
    [4000, 15],
    [10000, 30],
    [20000, 55],
  ])("interval %s ms gives %s s", (ms, w) => expect(connectedWindow(ms as number | null | undefined)).toBe(w));
});

describe("link state", () => {
  const now = 1_000_000;
  it.each([
    ["no session, recent heartbeat", { active_session: null, last_heartbeat: now - 1 }, "none"],
    ["session absent", { last_heartbeat: now }, "none"],
    ["heartbeat 0", { active_session: {}, last_heartbeat: 0 }, "offline"],
    ["heartbeat null", { active_session: {}, last_heartbeat: null }, "offline"],
    ["11 s old", { active_session: {}, last_heartbeat: now - 11 }, "connected"],
    ["11.3 s old", { active_session: {}, last_heartbeat: now - 11.3 }, "offline"],
    ["50 s old at a 20 s interval", { active_session: {}, last_heartbeat: now - 50, last_heartbeat_interval: 20000 }, "connected"],
    ["slightly in the future", { active_session: {}, last_heartbeat: now + 3 }, "connected"],
  ])("%s reads %s", (_, status, state) => {
    const r = linkState(status, now);
    expect(r.state).toBe(state);
    expect(r.isPaired).toBe(state !== "none");
    expect(r.isConnected).toBe(state === "connected");
  });
});

describe("device names", () => {
  it.each([
    ["no rows", [], { pcName: null, phoneName: null }],
    [
      "the first desktop row and its partner",
      [
        { id: "p1", device_type: "phone", device_name: "Old phone", paired_to: null },
        { id: "d1", device_type: "desktop", device_name: "Desk", paired_to: "p2" },
        { id: "d2", device_type: "desktop", device_name: "Laptop", paired_to: "p1" },
        { id: "p2", device_type: "phone", device_name: "Ann's iPhone", paired_to: "d1" },
      ],
      { pcName: "Desk", phoneName: "Ann's iPhone" },
    ],
    ["unpaired: the first phone", [{ id: "d", device_type: "desktop", device_name: "Desk", paired_to: null }, { id: "p", device_type: "phone", device_name: "P", paired_to: null }], { pcName: "Desk", phoneName: "P" }],
  ])("%s", (_, rows, names) => expect(pickDeviceNames(rows)).toEqual(names));

  it("two PCs of one account: this PC's own row (by its id) and its partner name this PC and its phone", () => {
    const rows = [
      { id: "d1", device_uuid: "pc-other", device_type: "desktop", device_name: "Desk", paired_to: null },
      { id: "d2", device_uuid: "pc-this", device_type: "desktop", device_name: "Laptop", paired_to: "p1" },
      { id: "p1", device_uuid: "phone-1", device_type: "phone", device_name: "Ann's iPhone", paired_to: "d2" },
    ];
    expect(pickDeviceNames(rows, "pc-this")).toEqual({ pcName: "Laptop", phoneName: "Ann's iPhone" });
  });
});
