import { describe, expect, it, vi } from "vitest";
vi.mock("../../shell", () => ({ invoke: vi.fn() }));
import { IconCache, NO_ART_TRUST_MS, paletteIndex } from "./appIcons";
import { pickIcon } from "./AppIcon";

const DAY = 86_400_000;

function memoryStorage(init: Record<string, string> = {}) {
  const m = new Map(Object.entries(init));
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), map: m };
}

function cache(lookup: (id: string) => Promise<string | null>, storage = memoryStorage(), now = 100 * DAY) {
  const spy = vi.fn(lookup);
  return { c: new IconCache({ lookup: spy, storage, now: () => now }), spy, storage };
}

describe("artwork lookup", () => {
  it("two icons of one app drawn at once ask once", async () => {
    const { c, spy } = cache(async () => "https://art/1.png");
    const [a, b] = await Promise.all([c.artwork("com.x"), c.artwork("com.x")]);
    expect([a, b]).toEqual(["https://art/1.png", "https://art/1.png"]);
    expect(spy).toHaveBeenCalledTimes(1);
    expect(await c.artwork("com.x")).toBe("https://art/1.png");
    expect(spy).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["a null answer 6 days old is trusted", { url: null, at: 94 * DAY }, 0, null],
    ["a null answer 8 days old is asked again", { url: null, at: 92 * DAY }, 1, "https://new.png"],
    ["a found URL is kept for good", { url: "https://old.png", at: 1 }, 0, "https://old.png"],
    ["an entry that does not parse counts as absent", "{not json", 1, "https://new.png"],
  ])("%s", async (_n, entry, calls, result) => {
    const storage = memoryStorage({ "appicon:com.y": typeof entry === "string" ? entry : JSON.stringify(entry) });
    const { c, spy } = cache(async () => "https://new.png", storage);
    expect(await c.artwork("com.y")).toBe(result);
    expect(spy).toHaveBeenCalledTimes(calls);
  });

  it("stores answers with their time; a failed call is remembered for this page only", async () => {
    const storage = memoryStorage();
    const { c } = cache(async (id) => (id === "com.none" ? null : Promise.reject(new Error("missing argument"))), storage);
    expect(await c.artwork("com.none")).toBeNull();
    expect(JSON.parse(storage.map.get("appicon:com.none")!)).toEqual({ url: null, at: 100 * DAY });
    expect(await c.artwork("com.fail")).toBeNull();
    expect(storage.map.has("appicon:com.fail")).toBe(false);
    expect(c.known("com.fail")).toBeNull();
  });

  it("the companion app shows its logo, an empty id nothing, without asking", async () => {
    const { c, spy } = cache(async () => "x");
    expect(await c.artwork("com.tallowmoorapps.harborlume.ios")).toBe("/hl.png");
    expect(await c.artwork("")).toBeNull();
    expect(spy).not.toHaveBeenCalled();
    expect(NO_ART_TRUST_MS).toBe(7 * DAY);
  });
});

describe("which icon", () => {
  it.each([
    ["a missed call shows the phone tile even with artwork", "com.x", "X", 2, "https://a.png", "tile", "from-green-400 to-emerald-600"],
    ["artwork wins over a built-in style", "com.apple.MobileSMS", "Messages", 4, "https://a.png", "image", undefined],
    ["a built-in style by app id", "com.apple.MobileSMS", "Messages", 4, null, "tile", "from-green-400 to-green-600"],
    ["the journal by its shown name", "com.unknown", "Journal", 0, null, "tile", "from-orange-300 to-rose-400"],
    ["an empty app id gets the first gradient", "", "", 0, null, "letter", "from-indigo-400 to-violet-600"],
  ])("%s", (_n, appId, name, category, url, kind, gradient) => {
    const p = pickIcon(appId, name, category, url);
    expect(p.kind).toBe(kind);
    if (gradient) expect((p as { gradient: string }).gradient).toBe(gradient);
  });

  it("a letter tile shows the upper-cased first letter, or ?, always on the same gradient", () => {
    expect(pickIcon("com.acme.app", "acme", 0, null)).toMatchObject({ kind: "letter", letter: "A" });
    expect(pickIcon("com.acme.app", "", 0, null)).toMatchObject({ letter: "?" });
    expect(paletteIndex("com.acme.app")).toBe(paletteIndex("com.acme.app"));
    // h = 97 * 31 + 98 = 3105 for "ab"; 3105 % 6 = 3.
    expect(paletteIndex("ab")).toBe(3);
    expect(paletteIndex("")).toBe(0);
  });
});
