import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";

vi.mock("../../auth/client", () => ({ supabase: { auth: {}, rpc: async () => ({ data: true, error: null }) } }));

const { AccountPanel } = await import("./AccountPanel");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("the Account panel", () => {
  it.each([
    ["Escape closes it", "Escape", true, 1],
    ["another key leaves it open", "Enter", true, 0],
    ["Escape while it is closed does nothing", "Escape", false, 0],
  ])("%s", async (_name, key, open, closes) => {
    const onClose = vi.fn();
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    await act(async () => root.render(<AccountPanel open={open} onClose={onClose} />));
    await act(async () => void window.dispatchEvent(new KeyboardEvent("keydown", { key })));
    expect(onClose).toHaveBeenCalledTimes(closes);
    await act(async () => root.unmount());
    host.remove();
  });

  it("takes the focus when it opens and gives it back when it closes", async () => {
    const opener = Object.assign(document.createElement("button"), { textContent: "Account" });
    const host = document.createElement("div");
    document.body.append(opener, host);
    opener.focus();
    const root = createRoot(host);
    await act(async () => root.render(<AccountPanel open={true} onClose={() => undefined} />));
    expect(document.querySelector('[role="dialog"][aria-label="Account"]')!.contains(document.activeElement)).toBe(true);
    await act(async () => root.render(<AccountPanel open={false} onClose={() => undefined} />));
    expect(document.activeElement).toBe(opener);
    await act(async () => root.unmount());
    host.remove();
    opener.remove();
  });
});
