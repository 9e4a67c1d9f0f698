import { beforeEach, describe, expect, it } from "vitest";
import { setTransport } from "../shell";
import { makeParticles, normaliseTheme, PARTICLES } from "./themes";
import { followAccountTheme, selectTheme, setTheme, startTheme, THEME_KEY, useThemeStore } from "./themeStore";

const calls: Array<[string, unknown]> = [];
setTransport({ invoke: async (cmd, args) => (calls.push([cmd, args]), null), listen: () => () => undefined });

describe("themes", () => {
  beforeEach(() => {
    calls.length = 0;
    localStorage.clear();
    document.documentElement.removeAttribute("data-theme");
    useThemeStore.setState({ theme: "aurora" });
  });

  it.each([
    ["aurora", "aurora"], ["light", "light"], ["midnight", "seafloor"], ["Light", null], ["neon", null], [undefined, null], [3, null],
  ])("normalise(%s) = %s", (v, id) => expect(normaliseTheme(v)).toBe(id));

  it.each([
    ["midnight", "seafloor", "seafloor"],
    ["neon", "aurora", "neon"],
    [null, "aurora", null],
    ["graphite", "graphite", "graphite"],
  ])("stored %s starts in %s and leaves %s stored", (stored, theme, after) => {
    if (stored) localStorage.setItem(THEME_KEY, stored);
    startTheme();
    expect(useThemeStore.getState().theme).toBe(theme);
    expect(localStorage.getItem(THEME_KEY)).toBe(after);
    expect(document.documentElement.getAttribute("data-theme")).toBe(theme === "aurora" ? null : theme);
  });

  it("a choice is applied, remembered, told to the program and written to the account", async () => {
    const written: string[] = [];
    await selectTheme("light", async (id) => void written.push(id));
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(localStorage.getItem(THEME_KEY)).toBe("light");
    expect(calls).toContainEqual(["set_ui_theme", { theme: "light" }]);
    expect(written).toEqual(["light"]);
    await selectTheme("aurora", async () => undefined);
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
  });

  it.each([
    ["seafloor", "seafloor"], [undefined, "graphite"], ["neon", "graphite"],
  ])("an account with %s leaves the window in %s", (meta, theme) => {
    useThemeStore.setState({ theme: "graphite" });
    followAccountTheme(meta);
    expect(useThemeStore.getState().theme).toBe(theme);
  });

  it("quick switches that skip each other's transitions leave no rejection unhandled", async () => {
    const unhandled: unknown[] = [];
    const onUnhandled = (e: unknown) => unhandled.push(e);
    process.on("unhandledRejection", onUnhandled);
    const doc = document as unknown as { startViewTransition?: unknown };
    doc.startViewTransition = (update: () => void) => {
      update();
      const skipped = () => Promise.reject(new DOMException("Transition was skipped", "AbortError"));
      return { ready: skipped(), updateCallbackDone: Promise.resolve(), finished: Promise.resolve() };
    };
    try {
      for (const id of ["light", "seafloor", "graphite"] as const) setTheme(id, false, true);
      await new Promise((r) => setTimeout(r, 20));
      expect(useThemeStore.getState().theme).toBe("graphite");
      expect(unhandled).toEqual([]);
    } finally {
      delete doc.startViewTransition;
      process.off("unhandledRejection", onUnhandled);
    }
  });

  it("spreads each tier across the width, within its ranges", () => {
    let seed = 1;
    const random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
    const ps = makeParticles(PARTICLES.aurora, random);
    expect(ps).toHaveLength(16 + 10 + 6);
    const first = ps.slice(0, 16);
    first.forEach((p, i) => {
      expect(p.left).toBeGreaterThanOrEqual((i * 100) / 16);
      expect(p.left).toBeLessThan(((i + 1) * 100) / 16);
      expect(p.size).toBeGreaterThanOrEqual(2);
      expect(p.size).toBeLessThanOrEqual(3.5);
      expect(p.dy).toBeLessThan(0);
      expect(p.top).toBeGreaterThanOrEqual(40);
      expect(p.delay).toBeLessThanOrEqual(0);
    });
    expect(makeParticles(PARTICLES.windows)).toEqual([]);
  });
});
