import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, it } from "vitest";
import { setTransport } from "../../shell";
import { AppIcon } from "./AppIcon";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
setTransport({ invoke: async () => null, listen: () => () => undefined });

it("artwork that fails to load gives way to the letter tile", async () => {
  localStorage.setItem("appicon:com.acme.app", JSON.stringify({ url: "http://127.0.0.1:9/missing.png", at: Date.now() }));
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  await act(async () => root.render(<AppIcon appId="com.acme.app" name="acme" category={0} />));
  await act(async () => new Promise((r) => setTimeout(r, 0)));
  const img = host.querySelector("img");
  expect(img?.getAttribute("src")).toBe("http://127.0.0.1:9/missing.png");
  await act(async () => void img!.dispatchEvent(new Event("error")));
  expect(host.querySelector("img")).toBeNull();
  expect(host.textContent).toBe("A");
  await act(async () => root.unmount());
  host.remove();
});
