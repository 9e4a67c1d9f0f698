import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { afterLook, backendAnswers, PROBE_TIMEOUT_MS, RECHECK_MS, RETRY_AFTER_MISS_MS, watchBackend } from "./reachability";

const KEY = "hl-dev-publishable-key";

describe("whether the backend answers", () => {
  const never = (_u: string, init: RequestInit) =>
    new Promise<Response>((_, reject) => init.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))));
  it.each([
    ["an OK answer", () => Promise.resolve(new Response("{}", { status: 200 })), true],
    ["an error status is still an answer", () => Promise.resolve(new Response("", { status: 401 })), true],
    ["a refused connection", () => Promise.reject(new TypeError("Failed to fetch")), false],
    ["no answer within the time-out", never, false],
  ] as const)("%s: %s", async (_, fetchFn, expected) => {
    expect(await backendAnswers(fetchFn, "http://127.0.0.1:54321/", KEY, 50)).toBe(expected);
  });

  it("asks the backend's health address, with its key, in an opaque request", async () => {
    const asked: string[] = [];
    await backendAnswers(async (u, init) => {
      asked.push(`${u} ${init.mode}`);
      return new Response("");
    }, "http://127.0.0.1:54321/", KEY);
    expect(asked).toEqual([`http://127.0.0.1:54321/auth/v1/health?apikey=${KEY} no-cors`]);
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

describe("the watch's timers", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  /** A backend whose answer to each look takes `delays[i]` ms (null: refused). */
  function backend(delays: Array<number | null>) {
    const looks: number[] = [];
    const fetchFn = (_u: string, init: RequestInit) => {
      looks.push(Date.now());
      const d = delays.length > 1 ? delays.shift()! : delays[0];
      if (d === null) return Promise.reject(new TypeError("Failed to fetch"));
      return new Promise<Response>((resolve, reject) => {
        const t = setTimeout(() => resolve(new Response("")), d);
        init.signal?.addEventListener("abort", () => (clearTimeout(t), reject(new DOMException("aborted", "AbortError"))));
      });
    };
    return { looks, look: () => backendAnswers(fetchFn, "http://127.0.0.1:1", KEY) };
  }

  it("a backend that answers in 5 to 7 s is slow, never down", async () => {
    const b = backend([5_500, 7_000, 6_000]);
    const seen: boolean[] = [];
    const w = watchBackend(b.look, (r) => seen.push(r));
    await vi.advanceTimersByTimeAsync(4 * (RECHECK_MS + 7_000));
    w.stop();
    expect(seen.length).toBeGreaterThanOrEqual(3);
    expect(seen.every((r) => r)).toBe(true);
  });

  it("a refused backend: the retry comes sooner, the second miss reads as down, one answer clears it", async () => {
    const start = Date.now();
    const b = backend([null, null, null, 10]);
    const seen: boolean[] = [];
    const w = watchBackend(b.look, (r) => seen.push(r));
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual([true]);
    await vi.advanceTimersByTimeAsync(RETRY_AFTER_MISS_MS);
    expect(seen).toEqual([true, false]);
    await vi.advanceTimersByTimeAsync(RECHECK_MS);
    expect(seen).toEqual([true, false, false]);
    await vi.advanceTimersByTimeAsync(RECHECK_MS + 10);
    expect(seen).toEqual([true, false, false, true]);
    w.stop();
    expect(b.looks.map((t) => t - start)).toEqual([0, RETRY_AFTER_MISS_MS, RETRY_AFTER_MISS_MS + RECHECK_MS, RETRY_AFTER_MISS_MS + 2 * RECHECK_MS]);
  });

  it("a backend with no answer at all misses once per time-out", async () => {
    const b = backend([10 * PROBE_TIMEOUT_MS]);
    const seen: boolean[] = [];
    const w = watchBackend(b.look, (r) => seen.push(r));
    await vi.advanceTimersByTimeAsync(PROBE_TIMEOUT_MS);
    expect(seen).toEqual([true]);
    await vi.advanceTimersByTimeAsync(RETRY_AFTER_MISS_MS + PROBE_TIMEOUT_MS);
    expect(seen).toEqual([true, false]);
    w.stop();
    await vi.advanceTimersByTimeAsync(3 * RECHECK_MS);
    expect(seen).toEqual([true, false]);
  });
});
