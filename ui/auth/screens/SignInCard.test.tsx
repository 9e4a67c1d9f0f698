// The sign-in card's "Sign up" line: where it is seen is where Tab reaches it.

import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";

vi.mock("../client", () => ({ supabase: { auth: {} } }));
const { SignInCard } = await import("./SignInCard");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("the Sign up line", () => {
  it.each([
    ["a short window: under the heading, before the form", true, true],
    ["a tall window: after the form", false, false],
  ])("%s", async (_name, short, beforeForm) => {
    vi.stubGlobal("matchMedia", (q: string) => ({ matches: short && q === "(max-height: 760px)", addEventListener() {}, removeEventListener() {} }));
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    await act(async () => root.render(<SignInCard onRegister={() => undefined} onForgot={() => undefined} />));
    const signUp = [...host.querySelectorAll("button")].find((b) => b.textContent === "Sign up")!;
    const email = host.querySelector<HTMLElement>('input[name="email"]')!;
    const tabOrder = [...host.querySelectorAll<HTMLElement>("button, input")];
    expect(tabOrder.indexOf(signUp) < tabOrder.indexOf(email)).toBe(beforeForm);
    // Nothing of the stylesheet moves it: the page's order is the order seen.
    expect(signUp.closest(".hl-signup-line")!.getAttribute("style")).toBeNull();
    await act(async () => root.unmount());
    host.remove();
    vi.unstubAllGlobals();
  });
});
