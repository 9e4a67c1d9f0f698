import { describe, expect, it } from "vitest";
import { applyChange, deviceMapOf, isReceived, isThisPcs, namesUnknownDevice, ROW_CAP, type HistoryRow } from "./history";
import { groupRows, historyTotals, passesFilters, timeLabel } from "../views/history/list";

const map = { phone: "P", desktop: "D" };
const row = (over: Partial<HistoryRow>): HistoryRow => ({
  id: "r", type: "file_transfer", filename: "a.txt", filesize_bytes: 1, status: "successful", sender_device: null, receiver_device: null,
  timestamp: "2026-01-01T00:00:00Z", command_id: null, folder_name: null, count: null, ...over,
});

describe("direction", () => {
  it.each([
    ["sent by the phone", { sender_device: "P", receiver_device: "D" }, true],
    ["sent to the phone", { sender_device: "D", receiver_device: "P" }, false],
    ["to the phone from elsewhere", { sender_device: "X", receiver_device: "P" }, false],
    ["from the desktop to elsewhere", { sender_device: "D", receiver_device: "X" }, false],
    ["neither known device", { sender_device: "X", receiver_device: "Y" }, true],
    ["no devices at all", {}, true],
  ])("%s", (_, devices, received) => expect(isReceived(row(devices), map)).toBe(received));

  it("a map without devices counts every row received", () => expect(isReceived(row({ sender_device: "D" }), {})).toBe(true));
  // Two PCs of one account, each paired with its own phone.
  const devices = [
    { device_uuid: "D", device_type: "desktop", paired_to: "P" },
    { device_uuid: "P", device_type: "phone", paired_to: "D" },
    { device_uuid: "D2", device_type: "desktop", paired_to: "P2" },
    { device_uuid: "P2", device_type: "phone", paired_to: "D2" },
  ];
  it.each([
    ["this PC and its own phone, whichever rows come last", devices, "D", { desktop: "D", phone: "P" }],
    ["the other PC's side", devices, "D2", { desktop: "D2", phone: "P2" }],
    ["this PC unpaired: no phone", [devices[0], { ...devices[2], paired_to: null }], "D2", { desktop: "D2" }],
    ["the program has not said which PC this is", devices, null, {}],
  ])("the map: %s", (_, rows, pcId, expected) => expect(deviceMapOf(rows, pcId)).toEqual(expected));
  it.each([
    ["a file this PC sent to its phone", { sender_device: "D2", receiver_device: "P2" }, false],
    ["a file its phone sent to this PC", { sender_device: "P2", receiver_device: "D2" }, true],
  ])("with two PCs, read on the second: %s", (_, r, received) => expect(isReceived(row(r), deviceMapOf(devices, "D2"))).toBe(received));
  it.each([
    ["sent by this PC", { sender_device: "D", receiver_device: "P" }, true],
    ["received by this PC", { sender_device: "P", receiver_device: "D" }, true],
    ["the other PC's clipboard push", { sender_device: "D2", receiver_device: "P2" }, false],
    ["naming no device", {}, false],
  ])("this PC's row: %s", (_, r, mine) => expect(isThisPcs(r, "D")).toBe(mine));
});

describe("change notifications", () => {
  const ts = (n: number) => new Date(Date.UTC(2026, 0, 1) + n * 1000).toISOString();
  const full = Array.from({ length: ROW_CAP }, (_, i) => row({ id: `r${i}`, timestamp: ts(ROW_CAP - i) }));
  it("a 501st row pushes the oldest out", () => {
    const next = applyChange(full, { eventType: "INSERT", new: row({ id: "new", timestamp: ts(10_000) }) });
    expect(next.length).toBe(ROW_CAP);
    expect(next[0].id).toBe("new");
    expect(next.some((r) => r.id === `r${ROW_CAP - 1}`)).toBe(false);
  });
  it("an update of a row older than all is added and cut again", () => {
    const next = applyChange(full, { eventType: "UPDATE", new: row({ id: "old", timestamp: ts(-5) }) });
    expect(next.length).toBe(ROW_CAP);
    expect(next.some((r) => r.id === "old")).toBe(false);
  });
  it("an update merges into the row and re-sorts it", () => {
    const rows = [row({ id: "a", timestamp: ts(2) }), row({ id: "b", timestamp: ts(1), status: "running" })];
    const next = applyChange(rows, { eventType: "UPDATE", new: { id: "b", status: "successful", timestamp: ts(3) } });
    expect(next.map((r) => [r.id, r.status])).toEqual([["b", "successful"], ["a", "successful"]]);
    expect(next[0].filename).toBe("a.txt");
  });
  it.each([
    ["a delete of a known row", [row({ id: "a" })], { eventType: "DELETE", old: { id: "a" } }, []],
    ["a delete of an unknown row", [row({ id: "a" })], { eventType: "DELETE", old: { id: "z" } }, ["a"]],
    ["a change without an id", [row({ id: "a" })], { eventType: "INSERT", new: { status: "failed" } }, ["a"]],
    ["an unreadable time counts as the epoch", [row({ id: "a" })], { eventType: "INSERT", new: row({ id: "b", timestamp: "soon" }) }, ["a", "b"]],
  ] as const)("%s", (_, rows, change, ids) => expect(applyChange([...rows], change as never).map((r) => r.id)).toEqual(ids));
  it.each([
    [{ sender_device: "P", receiver_device: "D" }, false],
    [{ sender_device: null, receiver_device: "" }, false],
    [{ sender_device: "NEW", receiver_device: "D" }, true],
  ])("devices %o unknown: %s", (r, unknown) => expect(namesUnknownDevice(r, map)).toBe(unknown));
});

describe("filters and groups", () => {
  const cmd = (id: string, command_id: string, count: number | null = 1) => row({ id, type: "command", filename: null, command_id, count });
  it("consecutive command rows fold; another command splits them", () => {
    const rows = [cmd("1", "lock", 1), cmd("2", "lock", 2), cmd("3", "lock", null), cmd("4", "lock"), cmd("5", "lock")];
    expect(groupRows(rows).map((g) => [g.row.id, g.count])).toEqual([["1", 6]]);
    const split = [cmd("1", "lock"), cmd("2", "sleep"), cmd("3", "lock")];
    expect(groupRows(split).map((g) => g.count)).toEqual([1, 1, 1]);
  });
  it.each([
    ["commands hide clipboard rows", row({ type: "clipboard" }), "command", "all", "", false],
    ["commands show command rows", cmd("c", "lock"), "command", "all", "", true],
    ["sent hides received", row({ sender_device: "P" }), "sent", "all", "", false],
    ["received shows received", row({ sender_device: "P" }), "received", "all", "", true],
    ["status must match", row({ status: "failed" }), "all", "successful", "", false],
    ["the search finds a file in any case", row({ filename: "Q3-Report.pdf" }), "all", "all", "report", true],
    ["a command row is found by its id", cmd("c", "media_next"), "all", "all", "next", true],
    ["not by its label", cmd("c", "media_next"), "all", "all", "track", false],
  ] as const)("%s", (_, r, t, s, q, passes) => expect(passesFilters(r, map, t, s, q)).toBe(passes));
});

describe("time label", () => {
  const now = Date.parse("2026-03-10T12:00:00Z");
  it.each([
    [23, /^\d\d:\d\d$/],
    [72, /^[A-Z][a-z]{2} \d\d:\d\d$/],
    [192, /^[A-Z][a-z]{2} \d{1,2}$/],
  ])("%s h ago", (h, form) => expect(timeLabel(new Date(now - h * 3_600_000).toISOString(), true, now, "en-US")).toMatch(form));
  it("12-hour times carry a day period", () => expect(timeLabel(new Date(now - 3_600_000).toISOString(), false, now, "en-US")).toMatch(/AM|PM/));
});

describe("the History view's totals", () => {
  it("Total Transfers counts the clipboard rows the list shows; the files' figures count files; commands are no transfers", () => {
    const rows = [
      row({ id: "f1", sender_device: "D", receiver_device: "P", filesize_bytes: 5 }),
      row({ id: "f2", sender_device: "P", receiver_device: "D", status: "failed" }),
      row({ id: "c1", type: "clipboard", filename: null, sender_device: "D", receiver_device: "P" }),
      row({ id: "k1", type: "command", filename: null, command_id: "lock" }),
    ];
    expect(historyTotals(rows, map)).toEqual({ all: 3, sent: 1, received: 1, failed: 1, bytes: 5 });
  });
});
