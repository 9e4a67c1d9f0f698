import { describe, expect, it } from "vitest";
import { addPaths, entryName, nextSpeed, progress, swap, type OutgoingRow } from "./queue";

const row = (served: number, total_size: number): OutgoingRow => ({ transfer_id: "t", filename: "f", total_size, served, folder_name: null, paused: false });

describe("staging list", () => {
  it.each([
    [["/a"], ["/a", "/b", "", "/b"], ["/a", "/b"]],
    [[], [], []],
  ])("%o + %o", (list, add, out) => expect(addPaths(list, add)).toEqual(out));
  it.each([
    [0, -1, ["a", "b", "c"]],
    [2, 1, ["a", "b", "c"]],
    [0, 1, ["b", "a", "c"]],
    [2, -1, ["a", "c", "b"]],
  ] as const)("swap %s by %s", (i, d, out) => expect(swap(["a", "b", "c"], i, d)).toEqual(out));
  it.each([
    ["C:\\Users\\ann\\photo.jpg", "photo.jpg"],
    ["/home/ann/dir/", "dir"],
    ["/", "/"],
  ])("%s shows %s", (p, n) => expect(entryName(p)).toBe(n));
});

describe("speed and progress", () => {
  it.each([
    ["a tenth of a second changes nothing", [row(500, 1000)], 100, 7, 7],
    ["bytes over the elapsed time", [row(3000, 10000)], 2000, 0, 1000],
    ["an empty queue reads 0", [], 2000, 500, 0],
    ["a smaller sum never reads below 0", [row(0, 10)], 2000, 10, 0],
  ] as const)("%s", (_, rows, after, speed, want) => {
    const r = nextSpeed([...rows], { sum: 1000, at: 0 }, speed, after);
    expect(r.speed).toBe(want);
  });
  it.each([
    [row(0, 0), 5000, 0, 0],
    [row(500, 1000), 500, 50, null],
    [row(500, 1000), 1001, 50, 0],
    [row(2000, 10_000), 2000, 20, 4],
    [row(12_000, 10_000), 2000, 100, 0],
  ])("%o at %s B/s", (r, speed, percent, left) => expect(progress(r, speed)).toEqual({ percent, secondsLeft: left }));
});
