import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";
import { useShellPanels } from "../../app/slots";
import { useSettingsStore } from "../../stores/settings";
import { SettingsDialog } from "./SettingsDialog";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("the settings dialog while it loads", () => {
  it.each([
    ["Escape", (host: HTMLElement) => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })) && host],
    ["its Close button", (host: HTMLElement) => host.querySelector<HTMLButtonElement>('[aria-label="Close"]')!.click()],
  ])("closes with %s", async (_name, press) => {
    useSettingsStore.setState({ loading: true });
    useShellPanels.setState({ settingsOpen: true });
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    await act(async () => root.render(<SettingsDialog />));
    expect(host.textContent).toContain("Loading Settings...");
    await act(async () => void press(host));
    expect(useShellPanels.getState().settingsOpen).toBe(false);
    await act(async () => root.unmount());
    host.remove();
  });
});
