// The Account menu and what it opens: each is the page's dialog, closes on
// its cancel (Escape) and gives the focus back to the avatar. Tab and the
// inert window behind them are the browser's; the end-to-end dialogs test
// walks them by keyboard.

import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";

vi.mock("../auth/client", () => ({ supabase: { auth: {}, rpc: async () => ({ data: true, error: null }) } }));
const { useAuthStore } = await import("../auth/store");
const { AccountMenuButton } = await import("./AccountMenu");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;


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

  const cancel = (name: string) => act(async () => void document.querySelector(`dialog[aria-label="${name}"]`)!.dispatchEvent(new Event("cancel", { cancelable: true })));

  it("is a dialog holding the menu's items; its cancel closes it and the focus goes back to the avatar", async () => {
    const button = await mount();
    const menu = document.querySelector('dialog[aria-label="Account menu"] [data-testid="account-menu"]')!;
    expect([...menu.querySelectorAll('[role="menuitem"]')].map((b) => b.textContent?.trim())).toEqual(["Manage Account", "Sign Out"]);
    menu.querySelector<HTMLButtonElement>('[role="menuitem"]')!.focus();
    await cancel("Account menu");
    expect(document.querySelector('[data-testid="account-menu"]')).toBeNull();
    expect(document.activeElement).toBe(button);
  });

  it("the Sign Out question replaces the menu, and its cancel gives the focus back to the avatar", async () => {
    const button = await mount();
    const signOut = [...document.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')].find((b) => b.textContent?.includes("Sign Out"))!;
    signOut.focus();
    await act(async () => signOut.click());
    expect(document.querySelector('[data-testid="account-menu"]')).toBeNull();
    const dialog = document.querySelector('dialog[aria-label="Sign Out"]')!;
    dialog.querySelector<HTMLButtonElement>("button")!.focus();
    await cancel("Sign Out");
    expect(document.querySelector("dialog")).toBeNull();
    expect(document.activeElement).toBe(button);
  });
});
