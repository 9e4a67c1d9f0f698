// The logouts owed, against a program store and a backend the test answers.

import { afterEach, describe, expect, it } from "vitest";
import { logoutRetry, logoutSettled, LogoutOutbox, parseOwed, sessionOf } from "./logoutOutbox";

const b64 = (o: object) => btoa(JSON.stringify(o)).replace(/=+$/, "");
const token = (session: string, n = 1) => `${b64({ alg: "HS256" })}.${b64({ session_id: session, n })}.sig`;

function world() {
  let kept: string | null = null;
  let storeDown = false;
  const sent: string[] = [];
  // What the backend answers each logout with, by session; a session without an answer is held.
  const answers = new Map<string, unknown>();
  const held = new Map<string, Array<(v: unknown) => void>>();
  const outbox = new LogoutOutbox(
    {
      read: async () => {
        if (storeDown) throw new Error("Harborlume is not reachable.");
        return kept;
      },
      write: async (v) => {
        if (storeDown) throw new Error("Harborlume is not reachable.");
        kept = v;
      },
    },
    (t) => {
      sent.push(sessionOf(t));
      const s = sessionOf(t);
      if (answers.has(s)) return Promise.resolve(answers.get(s));
      return new Promise((r) => held.set(s, [...(held.get(s) ?? []), r]));
    },
  );
  return {
    outbox,
    sent,
    answers,
    held,
    owed: () => parseOwed(kept).map(sessionOf).sort(),
    setStoreDown: (down: boolean) => (storeDown = down),
  };
}

const saved = { ...logoutRetry };
afterEach(() => Object.assign(logoutRetry, saved));

describe("what ends an entry", () => {
  it.each([
    ["the backend ended the session", null, true],
    ["it refuses the token (401)", { status: 401 }, true],
    ["it refuses the token (403)", { status: 403 }, true],
    ["it knows no such session (404)", { status: 404 }, true],
    ["no answer (the fetch failed)", { status: 0, name: "AuthRetryableFetchError" }, false],
    ["a failing backend (503)", { status: 503 }, false],
    ["too many requests (429)", { status: 429 }, false],
    ["an error without a status", new Error("x"), false],
  ])("%s: %s", (_what, error, ends) => expect(logoutSettled(error)).toBe(ends));
});

describe("the logouts owed", () => {
  it("keeps one entry per session, each until the backend answers it", async () => {
    const w = world();
    await w.outbox.add(token("a", 1));
    await w.outbox.add(token("a", 2));
    await w.outbox.add(token("b"));
    expect(w.owed()).toEqual(["a", "b"]);
    w.answers.set("a", { status: 0 });
    w.answers.set("b", null);
    await w.outbox.flush();
    expect(w.owed()).toEqual(["a"]);
    w.answers.set("a", null);
    await w.outbox.flush();
    expect(w.owed()).toEqual([]);
  });

  it("a logout the backend holds does not hold back the others, nor a second sending of them", async () => {
    const w = world();
    await w.outbox.add(token("held"));
    void w.outbox.flush();
    w.answers.set("next", null);
    await w.outbox.add(token("next"));
    await w.outbox.flush();
    expect(w.owed()).toEqual(["held"]);
    // The held one is on its way: it is not sent twice meanwhile.
    expect(w.sent.filter((s) => s === "held")).toHaveLength(1);
    w.held.get("held")![0](null);
    await new Promise((r) => setTimeout(r, 0));
    await w.outbox.flush();
    expect(w.owed()).toEqual([]);
  });

  it("one never answered counts as unanswered after a while, and is sent again", async () => {
    Object.assign(logoutRetry, { answerMs: 20, firstMs: 10 });
    const w = world();
    await w.outbox.add(token("hung"));
    await w.outbox.flush();
    expect(w.owed()).toEqual(["hung"]);
    w.answers.set("hung", null);
    for (let i = 0; i < 100 && w.owed().length > 0; i++) await new Promise((r) => setTimeout(r, 5));
    expect(w.owed()).toEqual([]);
    expect(w.sent).toEqual(["hung", "hung"]);
  });

  it("an entry the program could not keep is still sent in this run", async () => {
    const w = world();
    w.setStoreDown(true);
    await expect(w.outbox.add(token("a"))).rejects.toThrow("not reachable");
    w.answers.set("a", null);
    await w.outbox.flush();
    expect(w.sent).toEqual(["a"]);
  });
});
