import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";
import { setTransport } from "../../shell";
import { useConnectionSummary } from "./DashboardView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let paired = false;
const handlers = new Map<string, Array<(p: unknown) => void>>();
setTransport({
  invoke: async (cmd) =>
    cmd === "get_connection_status"
      ? paired
        ? { has_paired_devices: true, connected_devices: 1, total_devices: 1, status: "connected" }
        : { has_paired_devices: false, connected_devices: 0, total_devices: 0, status: "no_devices" }
      : null,
  listen: (event, cb) => {
    handlers.set(event, [...(handlers.get(event) ?? []), cb]);
    return () => handlers.set(event, (handlers.get(event) ?? []).filter((h) => h !== cb));
  },
});

function Probe() {
  const { summary } = useConnectionSummary();
  return <span data-testid="paired">{summary.total_devices}</span>;
}

describe("the Dashboard's connection summary", () => {
  it("learns of a pairing from hl:paired, without waiting for its next poll", async () => {
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    await act(async () => root.render(<Probe />));
    expect(host.textContent).toBe("0");
    paired = true;
    await act(async () => {
      for (const h of handlers.get("hl:paired") ?? []) h(null);
    });
    expect(host.textContent).toBe("1");
    await act(async () => root.unmount());
    expect(handlers.get("hl:paired")).toEqual([]);
  });
});
