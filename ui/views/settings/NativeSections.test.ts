import { describe, expect, it, vi } from "vitest";
vi.mock("../../shell", () => ({ invoke: vi.fn(), getAppVersion: vi.fn(), openUrl: vi.fn() }));
vi.mock("../../auth/store", () => ({ useAuthStore: vi.fn() }));
vi.mock("../../config/page", () => ({ PAGE: { siteUrl: "https://harborlume.app" } }));
import { repairHelper, reportHead, supportUrl, type HelperStatus } from "./NativeSections";

const st = (running: boolean): HelperStatus => ({ service_installed: true, process_running: running, config_present: true, version: "0.2.7", ipc_denied: false });

describe("repair", () => {
  it.each([
    ["a helper that runs at once ends after the first look", [true], 1, 0],
    ["one that never runs is looked at five times, with a wait after each", [false, false, false, false, false], 5, 5],
    ["a failing look is skipped", ["fail", true], 2, 1],
  ])("%s", async (_n, answers, looks, waits) => {
    const seq = [...answers];
    const invoke = vi.fn(async (cmd: string) => {
      if (cmd === "setup_helper") return null;
      const a = seq.shift();
      if (a === "fail") throw new Error("no answer");
      return st(a as boolean);
    });
    const wait = vi.fn(async () => undefined);
    const shown: Array<HelperStatus | null> = [];
    expect(await repairHelper({ invoke: invoke as never, show: (s) => shown.push(s), wait })).toBeNull();
    expect(invoke.mock.calls.filter(([c]) => c === "helper_status").length).toBe(looks);
    expect(wait).toHaveBeenCalledTimes(waits);
  });

  it("a failing installer shows its text and looks once", async () => {
    const invoke = vi.fn(async (cmd: string) => {
      if (cmd === "setup_helper") throw new Error("The helper setup was cancelled.");
      return st(false);
    });
    const shown: Array<HelperStatus | null> = [];
    expect(await repairHelper({ invoke: invoke as never, show: (s) => shown.push(s), wait: async () => undefined })).toBe("The helper setup was cancelled.");
    expect(shown).toEqual([st(false)]);
  });
});

describe("texts", () => {
  it.each([
    ["✅ delivered (receipt ok)  [200 OK]  receipt - {}", "✅ delivered (receipt ok)"],
    ["No paired phone session yet - open the iOS app once first", "No paired phone session yet - open the iOS app once first"],
  ])("report %s", (r, head) => expect(reportHead(r)).toBe(head));
  it("support form address", () => {
    expect(supportUrl("https://harborlume.app/", "1.0.1", "Windows 11 Pro (build 22631)", "u 1")).toBe(
      "https://harborlume.app/support?version=Desktop%201.0.1&platform=Windows%2011%20Pro%20(build%2022631)&uid=u%201&from=desktop#report",
    );
  });
});
