import { describe, expect, it } from "vitest";
import { clipboardLabel, commandLabel, dashboardSize, fileKind, quickStatsSize, rowTitle, sizeLabel } from "./activity";

describe("row titles", () => {
  it.each([
    [{ type: "command", filename: null, command_id: "media_playpause" }, "Play/Pause"],
    [{ type: "command", filename: null, command_id: "open_pc_settings" }, "Open PC Settings"],
    [{ type: "command", filename: null, command_id: "" }, "Unknown Command"],
    [{ type: "command", filename: null, command_id: null }, "Unknown Command"],
    [{ type: "clipboard", filename: "x", command_id: null }, "Clipboard"],
    [{ type: "clipboard_image", filename: null, command_id: null }, "Clipboard image"],
    [{ type: "file_transfer", filename: "a.png", command_id: null }, "a.png"],
    [{ type: "file_transfer", filename: "", command_id: "lock" }, "Lock PC"],
    [{ type: "other", filename: null, command_id: null }, "Unknown Command"],
  ])("%o reads %s", (r, title) => expect(rowTitle(r)).toBe(title));
  it("labels every known command", () => expect(commandLabel("volume_down")).toBe("Volume Down"));
});

describe("sizes", () => {
  it.each([
    [0, "0 MB", "0 MB", "0 Bytes"],
    [999, "999 Bytes", "999 Bytes", "999 Bytes"],
    [999_999, "1000 KB", "1000.0 KB", "1000 KB"],
    [1_500_000, "1.5 MB", "1.5 MB", "1.5 MB"],
    [2_000_000_000, "2 GB", "2.00 GB", "2 GB"],
    [1.5e12, "1.5 TB", "1.50 TB", "1.5 TB"],
    [12_000, "12 KB", "12.0 KB", "12 KB"],
  ])("%s bytes", (x, dash, quick, label) => {
    expect(dashboardSize(x)).toBe(dash);
    expect(quickStatsSize(x)).toBe(quick);
    expect(sizeLabel(x)).toBe(label);
  });
  it("a fraction of a byte per second", () => expect(sizeLabel(0.5)).toBe("0.5 Bytes"));
});

describe("clipboard label", () => {
  const now = Date.parse("2026-06-01T00:00:00Z");
  const ago = (s: number) => now - s * 1000;
  it.each([
    [null, "Never"],
    [ago(-30), "Just now"],
    [ago(59), "Just now"],
    [ago(60), "1m ago"],
    [ago(3 * 3600), "3h ago"],
    [ago(6 * 86400), "6d ago"],
    [ago(20 * 86400), "2w ago"],
    [ago(40 * 86400), "1mo ago"],
    [ago(366 * 86400), "1y ago"],
  ])("%s reads %s", (t, label) => expect(clipboardLabel(t, now)).toBe(label));
});

describe("file kinds", () => {
  it.each([
    ["IMG.HEIC", "image"],
    ["movie.mkv", "video"],
    ["song.m4a", "audio"],
    ["a.tar.gz", "archive"],
    ["README", "file"],
    [null, "file"],
  ])("%s is %s", (n, k) => expect(fileKind(n)).toBe(k));
});
