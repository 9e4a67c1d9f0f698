import { describe, expect, it } from "vitest";
import { hexHead, rotationFor, unitKind } from "./h264";

const sps = [0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28];
const pps = [0, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80];
describe("access units", () => {
  it.each([
    ["SPS, PPS and an IDR slice", [...sps, ...pps, 0, 0, 1, 0x65, 0x88], "key"],
    ["only SPS and PPS", [...sps, ...pps], "delta"],
    ["a plain slice", [0, 0, 0, 1, 0x41, 0x9a], "delta"],
    ["SEI before an IDR slice, three-byte start codes", [0, 0, 1, 0x06, 5, 0, 0, 1, 0x25, 0xb8], "key"],
    ["no start code", [0x65, 0x88], "delta"],
    ["a start code at the very end", [0x11, 0, 0, 1], "delta"],
  ])("%s", (_n, bytes, kind) => {
    expect(unitKind(new Uint8Array(bytes))).toBe(kind);
  });
  it("logs the first bytes as hex", () => {
    expect(hexHead(new Uint8Array([0, 0, 0, 1, 0x67, 0xab, 1, 2, 3]))).toBe("00 00 00 01 67 ab 01 02");
  });
  it.each([
    ["landscape_left", true, -90],
    ["landscape_right", true, 90],
    ["portrait", true, 0],
    ["landscape_left", false, 0],
  ])("%s turns by %s", (o, rotate, deg) => {
    expect(rotationFor(o as string, rotate as boolean)).toBe(deg);
  });
});
