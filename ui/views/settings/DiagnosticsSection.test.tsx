import { vi } from "vitest";
vi.mock("../../shell", () => ({ invoke: vi.fn(), getAppVersion: vi.fn(), openUrl: vi.fn() }));
import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";
import { invoke } from "../../shell";
import { DiagnosticsSection } from "./NativeSections";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("the background helper's diagnostics", () => {
  it("says why the helper could not be asked instead of waiting on it forever", async () => {
    const why = "The helper can't be reached because another program holds its port (127.0.0.1:52999).";
    vi.mocked(invoke).mockRejectedValue(new Error(why));
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    await act(async () => root.render(<DiagnosticsSection />));
    expect(host.querySelector('[data-testid="helper-error"]')?.textContent).toBe(why);
    expect(host.querySelector(".animate-spin")).toBeNull();
    expect(host.querySelector('[data-testid="helper-pill"]')?.textContent).toBe("Down");
    await act(async () => root.unmount());
    host.remove();
  });
});
