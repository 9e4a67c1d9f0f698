import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";

const auth = vi.hoisted(() => ({
  checkPassword: vi.fn(),
  updateUser: vi.fn(),
  reauthenticate: vi.fn(),
}));
vi.mock("../../auth/client", () => ({ supabase: { auth }, checkPassword: auth.checkPassword }));

const { PasswordView } = await import("./AccountPanel");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function type(el: Element, value: string) {
  const input = el as HTMLInputElement;
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

describe("saving a password", () => {
  it.each([
    ["checking the current password throws", () => auth.checkPassword.mockRejectedValue(new Error("Acquiring the lock timed out"))],
    ["the update throws", () => {
      auth.checkPassword.mockResolvedValue(null);
      auth.updateUser.mockRejectedValue(new Error("Acquiring the lock timed out"));
    }],
  ])("%s: the button comes back and the error shows", async (_name, arrange) => {
    arrange();
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    await act(async () => root.render(<PasswordView email="a@example.com" passwordLess={false} isApple={false} onBack={() => undefined} onFirstPassword={() => undefined} />));
    await act(async () => {
      type(host.querySelector('[aria-label="Current password"]')!, "old-password-1");
      type(host.querySelector('[aria-label="New password"]')!, "new-password-2");
      type(host.querySelector('[aria-label="Confirm new password"]')!, "new-password-2");
    });
    const button = [...host.querySelectorAll("button")].find((b) => b.textContent === "Update password")!;
    await act(async () => button.click());
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(button.textContent).toBe("Update password");
    expect(host.querySelector('[data-testid="password-message"]')?.textContent).toBe("Acquiring the lock timed out");
    await act(async () => root.unmount());
    host.remove();
  });
});
