import { describe, expect, it } from "vitest";
import { EchoGate, localFieldsFromRow, localValues, nativeChanges } from "./settings";

describe("local values", () => {
  const from = (m: Record<string, string>) => localValues((k) => (k in m ? m[k] : null));
  it("defaults", () => {
    expect(from({})).toMatchObject({
      minimize_to_tray: true, auto_start: false, auto_sync_clipboard: true, show_advanced_info: false, phone_showcase: true,
      clock_24h: false, wallpaper_id: "cobalt-halo", clock_font: "monoton", date_format: "full", card_style: "frosted",
      frame_color: "black", notch_kind: null, clock_scale: 1, date_scale: 1, frame_shine: true, bezel_width: 2.5,
    });
  });
  it.each([
    ["harborlume_bezel_width", "0", "bezel_width", 0],
    ["harborlume_bezel_width", "abc", "bezel_width", 2.5],
    ["harborlume_clock_scale", "0", "clock_scale", 1],
    ["harborlume_clock_scale", "1.4", "clock_scale", 1.4],
    ["harborlume_date_scale", "x", "date_scale", 1],
    ["harborlume_phone_showcase", "false", "phone_showcase", false],
    ["harborlume_phone_showcase", "no", "phone_showcase", true],
    ["harborlume_show_advanced_info", "true", "show_advanced_info", true],
    ["harborlume_frame_shine", "false", "frame_shine", false],
    ["harborlume_notch_kind", "island", "notch_kind", "island"],
  ])("%s = %s gives %s %s", (key, stored, field, value) => expect(from({ [key]: stored })[field as keyof ReturnType<typeof from>]).toBe(value));
});

describe("a backend row merged in", () => {
  it.each([
    ["nulls win nothing", { clock_24h: null, wallpaper_id: null, desktop_show_advanced_info: null }, {}],
    ["columns win", { clock_24h: true, wallpaper_id: "dune", bezel_width: 0, desktop_show_advanced_info: true }, { clock_24h: true, wallpaper_id: "dune", bezel_width: 0, show_advanced_info: true }],
    ["wrong kinds are left out", { clock_scale: "2", frame_shine: "yes" }, {}],
    ["native columns are not local fields", { desktop_minimize_to_tray: false, global_clipboard_sync: false }, {}],
  ])("%s", (_, row, fields) => expect(localFieldsFromRow(row)).toEqual(fields));

  const current = { minimize_to_tray: true, auto_start: false, auto_sync_clipboard: true };
  it.each([
    ["same values change nothing", { desktop_minimize_to_tray: true, desktop_auto_launch: false, global_clipboard_sync: true }, {}],
    ["null auto launch leaves it", { desktop_auto_launch: null }, {}],
    ["differences apply", { desktop_minimize_to_tray: false, desktop_auto_launch: true, global_clipboard_sync: false }, { minimize_to_tray: false, auto_start: true, auto_sync_clipboard: false }],
  ])("%s", (_, row, changes) => expect(nativeChanges(row, current)).toEqual(changes));
});

describe("echo drop", () => {
  // Each step: "w" a local write, "f" a failed write, "n" a change notification (expected applied or not).
  it.each([
    ["a notification with no write applies", ["n+"]],
    ["a write's echo is dropped, the next applies", ["w", "n-", "n+"]],
    ["two quick writes drop only the first echo", ["w", "w", "n-", "n+"]],
    ["a failed write drops nothing", ["w", "f", "n+"]],
  ])("%s", (_, steps) => {
    const g = new EchoGate();
    for (const s of steps) {
      if (s === "w") g.wrote();
      else if (s === "f") g.writeFailed();
      else expect(g.admit()).toBe(s === "n+");
    }
  });
});
