import { describe, expect, it, vi } from "vitest";
import { EchoGate, localFieldsFromRow, localValues, nativeChanges, notThroughText } from "./settings";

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

describe("a program setting whose call timed out", () => {
  // A stand-in program that holds the three native settings; the toggle's
  // call is told it timed out, and its late answer comes when the test says.
  async function run(heldAfter: boolean) {
    const { setTransport, TimedOutError } = await import("../shell");
    const { AccountScope } = await import("../auth/scope");
    const { supabase } = await import("../auth/client");
    const { useSettingsStore } = await import("./settings");
    const upserts: unknown[] = [];
    vi.spyOn(supabase, "from").mockImplementation(() => {
      const q: Record<string, unknown> = {};
      for (const m of ["select", "eq"]) q[m] = () => q;
      q.single = async () => ({ data: null, error: { message: "no row" } });
      q.upsert = async (row: unknown) => (upserts.push(row), { error: null });
      return q as never;
    });
    vi.spyOn(supabase, "channel").mockImplementation(() => ({ on: function () { return this; }, subscribe: function () { return this; } }) as never);
    vi.spyOn(supabase, "removeChannel").mockImplementation(async () => "ok");
    let held = { minimize_to_tray: true, auto_start: false, auto_sync_clipboard: true };
    let lateAnswer = () => undefined as void;
    const reads: string[] = [];
    setTransport({
      invoke: async (cmd) => {
        if (cmd === "get_settings") return reads.push(cmd), { ...held };
        if (cmd === "toggle_clipboard_sync") throw new TimedOutError(new Promise<void>((r) => (lateAnswer = r)));
        return null;
      },
      listen: () => () => undefined,
    });
    const scope = new AccountScope("user-1");
    await useSettingsStore.getState().start(scope);
    reads.length = 0;
    await expect(useSettingsStore.getState().toggleClipboardSync(false)).rejects.toBeInstanceOf(TimedOutError);
    // Nothing is read back while the program has not dealt with the call.
    await new Promise((r) => setTimeout(r, 10));
    expect(reads).toEqual([]);
    expect(useSettingsStore.getState().auto_sync_clipboard).toBe(true);
    // The program goes on: it carried the change out, or it did not.
    held = { ...held, auto_sync_clipboard: heldAfter };
    lateAnswer();
    await vi.waitFor(() => expect(reads).toEqual(["get_settings"]));
    await new Promise((r) => setTimeout(r, 10));
    const state = useSettingsStore.getState();
    scope.dispose();
    vi.restoreAllMocks();
    return { state, upserts };
  }

  it("and that the program never carried out: the switch shows what it holds, and the window says the change did not go through", async () => {
    const { state, upserts } = await run(true);
    expect(state.auto_sync_clipboard).toBe(true);
    expect(state.settingProblem).toBe(notThroughText("Clipboard Sync"));
    expect(upserts).toEqual([]);
  });

  it("and that the program carried out late: the switch shows it, and the account's row follows", async () => {
    const { state, upserts } = await run(false);
    expect(state.auto_sync_clipboard).toBe(false);
    expect(state.settingProblem).toBeNull();
    expect(upserts).toMatchObject([{ user_id: "user-1", global_clipboard_sync: false }]);
  });
});
