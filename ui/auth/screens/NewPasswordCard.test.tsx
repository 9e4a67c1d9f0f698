// Cancel on the new-password card signs the link's session out, and says so meanwhile.

import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";

vi.mock("../client", () => ({ supabase: { auth: {} } }));
const { useAuthStore } = await import("../store");
const { NewPasswordCard } = await import("./OtherCards");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("the new-password card's Cancel", () => {
  it("says it is signing out until the sign-out finished, then leaves", async () => {
    let finish = () => undefined as void;
    useAuthStore.setState({ signOut: () => new Promise<void>((r) => (finish = r)), signOutProblem: null });
    const onCancel = vi.fn();
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    await act(async () => root.render(<NewPasswordCard onDone={() => undefined} onCancel={onCancel} />));
    const cancel = [...host.querySelectorAll("button")].find((b) => b.textContent === "Cancel")!;
    await act(async () => cancel.click());
    expect(cancel.textContent).toBe("Signing Out...");
    expect(cancel.disabled).toBe(true);
    await act(async () => useAuthStore.setState({ signOutProblem: "Harborlume isn't answering, so this PC is not signed out yet." }));
    expect(host.textContent).toContain("Harborlume isn't answering, so this PC is not signed out yet.");
    expect(onCancel).not.toHaveBeenCalled();
    await act(async () => finish());
    expect(onCancel).toHaveBeenCalledTimes(1);
    await act(async () => root.unmount());
    host.remove();
  });
});
