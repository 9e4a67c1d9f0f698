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
  // Two PCs of one account; the other one is paired, this one per case.
  const other = [
    { id: "d1", device_uuid: "pc-other", device_type: "desktop", device_name: "Desk", paired_to: "phone-1" },
    { id: "p1", device_uuid: "phone-1", device_type: "phone", device_name: "Ann's iPhone", paired_to: "pc-other" },
  ];
  it.each([
    ["no rows", [], "pc-this", { pcName: null, phoneName: null }],
    ["this PC's row and the phone its paired_to names", [...other, { id: "d2", device_uuid: "pc-this", device_type: "desktop", device_name: "Laptop", paired_to: "phone-2" }, { id: "p2", device_uuid: "phone-2", device_type: "phone", device_name: "Ben's iPhone", paired_to: "pc-this" }], "pc-this", { pcName: "Laptop", phoneName: "Ben's iPhone" }],
    ["a paired_to naming the phone row's id", [{ id: "d", device_uuid: "pc-this", device_type: "desktop", device_name: "Laptop", paired_to: "p" }, { id: "p", device_uuid: "phone-x", device_type: "phone", device_name: "P", paired_to: null }], "pc-this", { pcName: "Laptop", phoneName: "P" }],
    ["unpaired: no phone, not the other PC's", [...other, { id: "d2", device_uuid: "pc-this", device_type: "desktop", device_name: "Laptop", paired_to: null }], "pc-this", { pcName: "Laptop", phoneName: null }],
    ["no row of this PC yet: neither name is the other PC's", other, "pc-this", { pcName: null, phoneName: null }],
    ["the program has not said which PC this is", other, null, { pcName: null, phoneName: null }],
  ])("%s", (_, rows, pcId, names) => expect(pickDeviceNames(rows, pcId)).toEqual(names));
});
