import { beforeEach, describe, expect, it, vi } from "vitest";

const answers: Record<string, () => Promise<unknown>> = {};
vi.mock("../shell", () => ({
  invoke: vi.fn((cmd: string) => (answers[cmd] ? answers[cmd]() : Promise.reject(new Error(`no ${cmd}`)))),
  listen: vi.fn(() => () => undefined),
  getAppVersion: vi.fn(async () => "1.0.2"),
}));
import { invoke } from "../shell";
import { useUpdateStore, whatsNewContent, type UpdateStatus } from "./updates";

const initial = useUpdateStore.getState();
beforeEach(() => {
  useUpdateStore.setState({ ...initial }, true);
  for (const k of Object.keys(answers)) delete answers[k];
  vi.mocked(invoke).mockClear();
  localStorage.clear();
});

describe("progress events", () => {
  it.each<[string, UpdateStatus, object, UpdateStatus, number | null]>([
    ["downloading with a size", "checking", { phase: "downloading", downloaded: 50, total: 200 }, "downloading", 0.25],
    ["downloading without a size", "idle", { phase: "downloading", downloaded: 50, total: 0 }, "downloading", null],
    ["more than the size counts as whole", "downloading", { phase: "downloading", downloaded: 300, total: 200 }, "downloading", 1],
    ["installing", "downloading", { phase: "installing" }, "installing", 1],
    ["available ends the progress", "downloading", { phase: "available" }, "idle", null],
    ["error ends the progress", "installing", { phase: "error" }, "idle", null],
    ["ignored while ready", "ready", { phase: "downloading", downloaded: 1, total: 2 }, "ready", null],
    ["ignored while restarting", "restarting", { phase: "installing" }, "restarting", null],
  ])("%s", (_n, from, payload, to, progress) => {
    useUpdateStore.setState({ status: from, progress: null });
    useUpdateStore.getState().onProgress(payload);
    expect(useUpdateStore.getState().status).toBe(to);
    expect(useUpdateStore.getState().progress).toBe(progress);
  });

  it("takes the version and notes that come with a progress event", () => {
    useUpdateStore.getState().onProgress({ phase: "downloading", version: "1.0.3", body: "Notes", downloaded: 0, total: 0 });
    expect(useUpdateStore.getState()).toMatchObject({ version: "1.0.3", notes: "Notes" });
    useUpdateStore.getState().onProgress({ phase: "downloading", version: "", body: null });
    expect(useUpdateStore.getState()).toMatchObject({ version: "1.0.3", notes: "" });
  });
});

describe("checks", () => {
  it.each<[string, boolean, boolean | "fails", () => Promise<unknown>, UpdateStatus, string, UpdateStatus]>([
    ["finds a downloaded update", false, false, async () => ({ available: true, ready: true, version: "1.0.3", body: "N" }), "idle", "ready", "ready"],
    ["finds none", false, false, async () => ({ available: false }), "idle", "latest", "idle"],
    ["an automatic check that fails leaves no trace", false, false, async () => Promise.reject(new Error("offline")), "idle", "error", "idle"],
    ["a forced check that fails shows its text", true, false, async () => Promise.reject(new Error("offline")), "idle", "error", "error"],
    ["a failure while ready keeps ready", true, false, async () => Promise.reject(new Error("offline")), "ready", "error", "ready"],
    ["a metered network holds an automatic check", false, true, async () => ({ available: true, ready: true, version: "9" }), "idle", "latest", "idle"],
    ["a forced check runs on a metered network", true, true, async () => ({ available: true, ready: true, version: "9" }), "idle", "ready", "ready"],
    ["an unknown network does not hold it back", false, "fails", async () => ({ available: false }), "idle", "latest", "idle"],
  ])("%s", async (_n, force, metered, prefetch, from, outcome, to) => {
    useUpdateStore.setState({ status: from });
    if (metered !== "fails") answers.get_network_state = async () => ({ metered });
    answers.update_prefetch = prefetch;
    expect(await useUpdateStore.getState().check(force)).toBe(outcome);
    const s = useUpdateStore.getState();
    expect(s.status).toBe(to);
    expect(s.error).toBe(outcome === "error" && force ? "offline" : null);
  });

  it("a check while busy returns at once", async () => {
    for (const [status, outcome] of [["checking", "latest"], ["downloading", "latest"], ["installing", "latest"], ["restarting", "ready"]] as const) {
      useUpdateStore.setState({ status });
      expect(await useUpdateStore.getState().check(true)).toBe(outcome);
    }
    expect(invoke).not.toHaveBeenCalled();
  });

  it("a short installing phase still shows for 1.1 s before ready", async () => {
    vi.useFakeTimers();
    try {
      let release!: (v: unknown) => void;
      answers.get_network_state = async () => ({ metered: false });
      answers.update_prefetch = () => new Promise((r) => (release = r));
      const done = useUpdateStore.getState().check();
      await vi.advanceTimersByTimeAsync(0);
      useUpdateStore.getState().onProgress({ phase: "installing" });
      release({ available: true, ready: true, version: "1.0.3" });
      await vi.advanceTimersByTimeAsync(1_000);
      expect(useUpdateStore.getState().status).toBe("installing");
      await vi.advanceTimersByTimeAsync(150);
      expect(await done).toBe("ready");
      expect(useUpdateStore.getState().status).toBe("ready");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("install and What's new", () => {
  it("keeps the notes for the next start, and drops them when the installer does not start", async () => {
    useUpdateStore.setState({ status: "ready", version: "1.0.3", notes: "**New**" });
    answers.update_install_now = async () => null;
    await useUpdateStore.getState().install();
    expect(useUpdateStore.getState().status).toBe("restarting");
    expect(JSON.parse(localStorage.getItem("hl.whatsnew")!)).toEqual({ version: "1.0.3", notes: "**New**" });
    answers.update_install_now = async () => Promise.reject(new Error("The update isn't downloaded yet. Check for updates again."));
    useUpdateStore.setState({ status: "ready" });
    await useUpdateStore.getState().install();
    expect(useUpdateStore.getState()).toMatchObject({ status: "error", error: "The update isn't downloaded yet. Check for updates again." });
    expect(localStorage.getItem("hl.whatsnew")).toBeNull();
    // The program ending as the installer starts is no failure.
    answers.update_install_now = async () => Promise.reject(new Error("The connection to Harborlume closed."));
    useUpdateStore.setState({ status: "ready", error: null });
    await useUpdateStore.getState().install();
    expect(useUpdateStore.getState()).toMatchObject({ status: "restarting", error: null });
    expect(localStorage.getItem("hl.whatsnew")).not.toBeNull();
  });

  const mem = (init: Record<string, string>) => {
    const m = new Map(Object.entries(init));
    return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), removeItem: (k: string) => void m.delete(k), m };
  };
  it.each<[string, Record<string, string>, { version?: unknown; notes?: unknown } | Error, { version: string; notes: string } | null]>([
    ["notes saved before an in-app install", { "hl.whatsnew": '{"version":"2.0.0","notes":"Hi"}', "hl.seenVersion": "1.0.0" }, new Error("not asked"), { version: "2.0.0", notes: "Hi" }],
    ["saved notes of another version are dropped", { "hl.whatsnew": '{"version":"1.9.0","notes":"Hi"}', "hl.seenVersion": "2.0.0" }, new Error("x"), null],
    ["a first start shows nothing", {}, { version: "2.0.0", notes: "x" }, null],
    ["an unchanged version shows nothing", { "hl.seenVersion": "2.0.0" }, { version: "2.0.0", notes: "x" }, null],
    ["a version changed by other means shows the feed's notes", { "hl.seenVersion": "1.0.0" }, { version: "2.0.0" }, { version: "2.0.0", notes: "" }],
    ["unless the feed names another version", { "hl.seenVersion": "1.0.0" }, { version: "2.0.1", notes: "x" }, null],
    ["a failing feed shows nothing", { "hl.seenVersion": "1.0.0" }, new Error("offline"), null],
  ])("%s", async (_n, init, feed, shown) => {
    const storage = mem(init);
    const got = await whatsNewContent({
      version: async () => "2.0.0",
      releaseNotes: async () => {
        if (feed instanceof Error) throw feed;
        return feed;
      },
      storage,
    });
    expect(got).toEqual(shown);
    expect(storage.m.get("hl.seenVersion")).toBe("2.0.0");
    expect(storage.m.has("hl.whatsnew")).toBe(false);
  });

  it("a note that is not JSON stays and counts as absent", async () => {
    const storage = mem({ "hl.whatsnew": "{broken", "hl.seenVersion": "2.0.0" });
    expect(await whatsNewContent({ version: async () => "2.0.0", releaseNotes: async () => ({}), storage })).toBeNull();
    expect(storage.m.get("hl.whatsnew")).toBe("{broken");
  });
});
