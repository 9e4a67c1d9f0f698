import { describe, expect, it } from "vitest";
import { buttonClass } from "./buttonClass";

describe("a button's classes", () => {
  const base = "inline-flex rounded-xl border border-white/10 bg-white/5 px-3 text-sm text-gray-100 hover:bg-white/10";
  it.each([
    ["nothing of its own", "", base],
    ["a colour of its own drops the base's background", "bg-indigo-500/80 text-white hover:bg-indigo-500", "inline-flex rounded-xl border border-white/10 px-3 text-sm bg-indigo-500/80 text-white hover:bg-indigo-500"],
    ["a text colour alone keeps the background", "text-red-300", "inline-flex rounded-xl border border-white/10 bg-white/5 px-3 text-sm hover:bg-white/10 text-red-300"],
    ["a text size is not a colour", "mt-5 text-xs", `${base} mt-5 text-xs`],
  ])("%s", (_name, extra, expected) => expect(buttonClass(base, extra)).toBe(expected));
});
