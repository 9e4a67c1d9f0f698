import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";

vi.mock("../../auth/client", () => ({ supabase: { auth: {}, rpc: async () => ({ data: true, error: null }) } }));

const { AccountPanel } = await import("./AccountPanel");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Tab, Escape and the inert page behind it are the browser's modal dialog's;
// the end-to-end dialogs test walks them by keyboard in a real browser.
describe("the Account panel", () => {
  it.each([
    ["the dialog's cancel (Escape) closes it", "cancel", 1],
    ["another event leaves it open", "keydown", 0],
  ])("%s", async (_name, event, closes) => {
    const onClose = vi.fn();
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    await act(async () => root.render(<AccountPanel open={true} onClose={onClose} />));
    await act(async () => void host.querySelector("dialog")!.dispatchEvent(new Event(event, { cancelable: true })));
    expect(onClose).toHaveBeenCalledTimes(closes);
    await act(async () => root.unmount());
    host.remove();
  });

  it("is a dialog named Account while open, and nothing while closed", async () => {
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    await act(async () => root.render(<AccountPanel open={true} onClose={() => undefined} />));
    expect(host.querySelector('dialog[aria-label="Account"]')).not.toBeNull();
    await act(async () => root.render(<AccountPanel open={false} onClose={() => undefined} />));
    expect(host.querySelector("dialog")).toBeNull();
    await act(async () => root.unmount());
    host.remove();
  });

  it("gives the focus back to what held it when it closes", async () => {
    const opener = Object.assign(document.createElement("button"), { textContent: "Account" });
    const host = document.createElement("div");
    document.body.append(opener, host);
    opener.focus();
    const root = createRoot(host);
    await act(async () => root.render(<AccountPanel open={true} onClose={() => undefined} />));
    host.querySelector<HTMLElement>("dialog button")?.focus();
    await act(async () => root.render(<AccountPanel open={false} onClose={() => undefined} />));
    expect(document.activeElement).toBe(opener);
    await act(async () => root.unmount());
    host.remove();
    opener.remove();
  });
});
