import { beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../shell";
import { reportUiError, resetUiErrorReporter } from "./errorReporter";
import { blockedKey } from "./guard";
import { mayAutoReload, ROOT_RELOAD_KEY } from "./RootErrorBoundary";

const calls: Array<[string, unknown]> = [];
setTransport({ invoke: async (cmd, args) => (calls.push([cmd, args]), null), listen: () => () => undefined });

describe("the start guard", () => {
  const k = (key: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }> = {}) =>
    blockedKey({ key, ctrlKey: false, metaKey: false, shiftKey: false, ...mods });
  it.each([
    ["F5", {}, true], ["F12", {}, true], ["r", { ctrlKey: true }, true], ["I", { ctrlKey: true, shiftKey: true }, true],
    ["p", { ctrlKey: true }, true], ["f", { metaKey: true }, true], ["=", { ctrlKey: true }, true], ["0", { ctrlKey: true }, true],
    ["c", { ctrlKey: true }, false], ["v", { ctrlKey: true }, false], ["a", { ctrlKey: true }, false], ["r", {}, false], ["i", { shiftKey: true }, false],
  ])("%s %o blocked: %s", (key, mods, blocked) => expect(k(key, mods)).toBe(blocked));
});

describe("the UI error reporter", () => {
  beforeEach(() => {
    calls.length = 0;
    resetUiErrorReporter();
  });
  it("sends at most one report in 2 s", () => {
    expect(reportUiError("a", 10_000)).toBe(true);
    expect(reportUiError("b", 10_500)).toBe(false);
    expect(reportUiError("c", 12_500)).toBe(true);
    expect(calls).toEqual([["log_ui_error", { message: "a" }], ["log_ui_error", { message: "c" }]]);
  });
});

describe("the root reload", () => {
  beforeEach(() => sessionStorage.clear());
  it("reloads at most once in 30 s", () => {
    expect(mayAutoReload(100_000)).toBe(true);
    expect(sessionStorage.getItem(ROOT_RELOAD_KEY)).toBe("100000");
    expect(mayAutoReload(110_000)).toBe(false);
    expect(mayAutoReload(131_000)).toBe(true);
  });
  it("counts unreadable storage as 0", () => {
    sessionStorage.setItem(ROOT_RELOAD_KEY, "garbage");
    expect(mayAutoReload(40_000)).toBe(true);
    vi.restoreAllMocks();
  });
});
