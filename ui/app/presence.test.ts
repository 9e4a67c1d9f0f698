import { describe, expect, it } from "vitest";
import { claimBackoff, claimedElsewhere } from "./sessionDuties";

describe("a presence claim another account holds", () => {
  it.each([
    [{ code: "42501", message: "The desktop pc-1 is claimed by another account." }, true],
    [{ message: "The desktop pc-1 is claimed by another account." }, true],
    [{ code: "PGRST202", message: "Could not find the function" }, false],
    [{ message: "Failed to fetch" }, false],
    [null, false],
  ])("%o is refused for good: %s", (error, refused) => expect(claimedElsewhere(error)).toBe(refused));

  it.each([
    [0, 0],
    [1, 12_000],
    [2, 24_000],
    [3, 48_000],
    [6, 384_000],
    [7, 600_000],
    [40, 600_000],
  ])("after %i refusals the next waits %i ms", (n, ms) => expect(claimBackoff(n)).toBe(ms));
});
