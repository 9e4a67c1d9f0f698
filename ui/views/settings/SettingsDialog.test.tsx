import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";
import { useSettingsStore } from "../../stores/settings";
import { SettingsDialog } from "./SettingsDialog";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Escape, the inert page behind it and the focus given back are the browser's
// dialog's; the end-to-end dialogs test walks them in a real browser.
describe("the settings dialog while it loads", () => {
  it.each([
    ["the dialog's cancel (Escape)", (host: HTMLElement) => host.querySelector("dialog")!.dispatchEvent(new Event("cancel", { cancelable: true }))],
    ["its Close button", (host: HTMLElement) => host.querySelector<HTMLButtonElement>('[aria-label="Close"]')!.click()],
  ])("closes with %s", async (_name, press) => {
    useSettingsStore.setState({ loading: true });
    const onClose = vi.fn();
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    await act(async () => root.render(<SettingsDialog onClose={onClose} />));
    expect(host.textContent).toContain("Loading Settings...");
    await act(async () => void press(host));
    expect(onClose).toHaveBeenCalledTimes(1);
    await act(async () => root.unmount());
    host.remove();
  });
});
