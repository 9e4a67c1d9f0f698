import { describe, expect, it } from "vitest";
import { autoNotchKind, dateText, wallpaperById, storedName, CLOCK_FONTS } from "../appearance/catalogue";
import { batteryFill, clockText, cutOuts, phoneWidth, screenPoints } from "./geometry";

describe("screen points by model", () => {
  it.each([
    ["iPhone 16 Pro Max", 440],
    ["iPhone 14 Plus", 428],
    ["iPhone 15 Plus", 430],
    ["iPhone Pro", 393],
    ["iPhone Max", 430],
    ["iPhone SE", 375],
    ["iPhone 13 mini", 375],
    ["iPhone Air", 420],
    ["iPhone 13 Pro", 390],
    ["iPhone 17", 402],
    [null, 393],
  ])("%s", (m, pts) => expect(screenPoints(m)).toBe(pts));
});

describe("phone size", () => {
  it("without a stream 322 wide with an 84 × 25 island 11 from the top, whatever the model", () => {
    expect(phoneWidth(2.5, null)).toBe(322);
    expect(cutOuts(2.5, null, "iPhone 13")).toMatchObject({ islandW: 84, islandH: 25, islandTop: 11 });
  });
  it("a 1170 × 2532 stream with bezel 2.5 makes it 333 wide", () => {
    expect(phoneWidth(2.5, 1170 / 2532)).toBe(333);
  });
});

describe("battery", () => {
  it.each([
    [20, "#f5b301", 20],
    [10, "#ff5a5f", 10],
    [21, "#ffffff", 21],
    [150, "#ffffff", 100],
  ])("%i", (level, color, pct) => expect(batteryFill(level)).toEqual({ pct, color, known: true }));
  it("an unknown level draws a full white fill", () => expect(batteryFill(null)).toEqual({ pct: 100, color: "#ffffff", known: false }));
});

describe("clock and date", () => {
  const d = new Date(2026, 6, 23, 14, 5);
  it.each([
    [false, "2:05"],
    [true, "14:05"],
  ])("24-hour %s", (h24, text) => expect(clockText(d, h24, false)).toBe(text));
  it.each([
    ["full", "Thursday, July 23"],
    ["short", "Thu Jul 23"],
    ["numeric", "07/23/2026"],
    ["withyear", "Thu Jul 23 2026"],
    ["unknown", "Thursday, July 23"],
  ])("date %s", (f, text) => expect(dateText(d, f, false)).toBe(text));
});

describe("catalogue", () => {
  it.each([
    ["iPhone 13", "notch"],
    ["iPhone 14", "notch"],
    ["iPhone 14 Pro", "island"],
    ["iPhone 16", "island"],
    ["iPhone SE (3rd generation)", "notch"],
    ["iPhone", "island"],
    [null, "island"],
  ])("automatic notch of %s", (m, kind) => expect(autoNotchKind(m)).toBe(kind));
  it("unknown ids fall back without being renamed", () => {
    expect(wallpaperById("gone").name).toBe("Cobalt Halo");
    expect(wallpaperById("arc-ember").name).toBe("Arc Ember");
    expect(storedName(CLOCK_FONTS, "gone")).toBe("-");
  });
});
