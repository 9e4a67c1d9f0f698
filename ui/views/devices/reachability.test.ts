import { describe, expect, it } from "vitest";
import { afterLook, backendAnswers } from "./reachability";

describe("whether the backend answers", () => {
  const never = (_u: string, init: RequestInit) =>
    new Promise<Response>((_, reject) => init.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))));
  it.each([
    ["an OK answer", () => Promise.resolve(new Response("{}", { status: 200 })), true],
    ["an error status is still an answer", () => Promise.resolve(new Response("", { status: 401 })), true],
    ["a refused connection", () => Promise.reject(new TypeError("Failed to fetch")), false],
    ["no answer within the time-out", never, false],
  ] as const)("%s: %s", async (_, fetchFn, expected) => {
    expect(await backendAnswers(fetchFn, "http://127.0.0.1:54321/", 50)).toBe(expected);
  });

  it("asks the backend's health address with an opaque request", async () => {
    const asked: string[] = [];
    await backendAnswers(async (u, init) => {
      asked.push(`${u} ${init.mode}`);
      return new Response("");
    }, "http://127.0.0.1:54321/");
    expect(asked).toEqual(["http://127.0.0.1:54321/auth/v1/health no-cors"]);
  });
});

describe("when the backend reads as down", () => {
  it("only after two looks in a row got no answer; one answer clears it", () => {
    let m = 0;
    const seen: boolean[] = [];
    for (const ok of [false, false, false, true, false]) {
      const next = afterLook(ok, m);
      m = next.misses;
      seen.push(next.reachable);
    }
    expect(seen).toEqual([true, false, false, true, true]);
  });
});
