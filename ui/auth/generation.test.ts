// The sign-in gate's fetch: answers of an ended generation are dropped and
// their sessions ended; a logout goes through whatever the generation.

import { describe, expect, it } from "vitest";
import { LateAnswerError, SignInGate } from "./generation";

function gateWith(body: string) {
  const ended: string[] = [];
  const gate = new SignInGate((t) => ended.push(t));
  let answer: () => void = () => undefined;
  const base = (() =>
    new Promise<Response>((resolve) => {
      answer = () => resolve(new Response(body, { status: 200 }));
    })) as unknown as typeof fetch;
  return { gate, ended, fetch: gate.fetch(base), answer: () => answer() };
}

describe("the sign-in gate", () => {
  it.each([
    ["a sign-in answered in its generation", "http://b/auth/v1/token?grant_type=password", false, '{"access_token":"t1"}', "passes", []],
    ["a sign-in answered after Sign Out", "http://b/auth/v1/token?grant_type=password", true, '{"access_token":"t1"}', "dropped", ["t1"]],
    ["a sign-up's session answered after Sign Out", "http://b/auth/v1/signup", true, '{"session":{"access_token":"t2"}}', "dropped", ["t2"]],
    ["an account check answered after Sign Out", "http://b/auth/v1/user", true, '{"id":"u"}', "dropped", []],
    ["a logout answered after another Sign Out", "http://b/auth/v1/logout?scope=local", true, "", "passes", []],
  ])("%s: %s", async (_what, url, signOutMeanwhile, body, outcome, endedTokens) => {
    const g = gateWith(body);
    const asked = g.fetch(url);
    if (signOutMeanwhile) g.gate.end();
    g.answer();
    if (outcome === "passes") expect((await asked).status).toBe(200);
    else await expect(asked).rejects.toBeInstanceOf(LateAnswerError);
    expect(g.ended).toEqual(endedTokens);
  });

  it("a ticket lives until the next Sign Out", () => {
    const gate = new SignInGate(() => undefined);
    const before = gate.ticket();
    expect(before.live).toBe(true);
    gate.end();
    expect(before.live).toBe(false);
    expect(gate.ticket().live).toBe(true);
  });
});
