import { describe, expect, it } from "vitest";
import { audioFromSetting } from "./mirror";

describe("the account's mirrored-sound setting", () => {
  it.each([
    [false, 1, "mute"],
    [false, 0, null],
    [true, 0, "unmute"],
    [true, 0.5, null],
    // Never chosen: a write of any other setting carries the null, and the sound stays.
    [null, 1, null],
    [null, 0, null],
    [undefined, 1, null],
  ])("%s at volume %s gives %s", (value, volume, change) => expect(audioFromSetting(value, volume)).toBe(change));
});
