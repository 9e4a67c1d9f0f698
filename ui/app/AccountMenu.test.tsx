// The Account menu and what it opens, by keyboard: each holds the focus while
// open and gives it back when it closes.

import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";

vi.mock("../auth/client", () => ({ supabase: { auth: {}, rpc: async () => ({ data: true, error: null }) } }));
const { useAuthStore } = await import("../auth/store");
const { AccountMenuButton } = await import("./AccountMenu");
const { nextControl } = await import("../views/holdFocus");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const key = (k: string, shift = false) => act(async () => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: k, shiftKey: shift, bubbles: true })));
const label = () => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent?.trim() ?? "";

describe("Tab round a held list of controls", () => {
  it.each([
    ["from outside, forward: the first", 3, -1, false, 0],
    ["from outside, back: the last", 3, -1, true, 2],
    ["past the last: the first again", 3, 2, false, 0],
    ["before the first: the last", 3, 0, true, 2],
    ["nothing to hold", 0, -1, false, -1],
  ])("%s", (_n, count, current, back, next) => expect(nextControl(count, current, back)).toBe(next));
});

describe("the Account menu by keyboard", () => {
  let root: ReturnType<typeof createRoot> | null = null;
  afterEach(async () => {
    await act(async () => root?.unmount());
    document.body.innerHTML = "";
  });

  async function mount() {
    useAuthStore.setState({ user: { id: "u", email: "ann@example.test" } as never, profile: null, profileLoading: false });
    const host = document.createElement("div");
    // The title bar's Minimize button comes after the avatar in the window.
    document.body.append(host, Object.assign(document.createElement("button"), { textContent: "Minimize" }));
    root = createRoot(host);
    await act(async () => root!.render(<AccountMenuButton />));
    const button = document.querySelector<HTMLButtonElement>('[aria-label="Account"]')!;
    button.focus();
    await act(async () => button.click());
    return button;
  }

  it("opens with the focus in it; Tab goes round its items, never to the title bar; Escape closes it and the focus goes back", async () => {
    const button = await mount();
    const menu = document.querySelector('[data-testid="account-menu"]')!;
    expect(menu.contains(document.activeElement)).toBe(true);
    for (let i = 0; i < 4; i++) {
      await key("Tab");
      expect(menu.contains(document.activeElement)).toBe(true);
      expect(label()).not.toBe("Minimize");
    }
    await key("Tab", true);
    expect(menu.contains(document.activeElement)).toBe(true);
    await key("Escape");
    expect(document.querySelector('[data-testid="account-menu"]')).toBeNull();
    expect(document.activeElement).toBe(button);
  });

  it("the Sign Out dialog takes the focus when it opens, holds it, and gives it back when cancelled", async () => {
    const button = await mount();
    const signOut = [...document.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')].find((b) => b.textContent?.includes("Sign Out"))!;
    await act(async () => signOut.click());
    const dialog = document.querySelector('[role="dialog"][aria-label="Sign Out"]')!;
    expect(dialog.contains(document.activeElement)).toBe(true);
    expect(label()).toBe("Cancel");
    await key("Tab");
    await key("Tab");
    expect(dialog.contains(document.activeElement)).toBe(true);
    await key("Escape");
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(document.activeElement).toBe(button);
  });
});
