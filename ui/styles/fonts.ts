// The web fonts come from the public font service as a style sheet added after
// the page's own, so the page never waits for it: until the fonts arrive, or
// when the service cannot be reached, every font class falls back to the
// system's fonts.

import { PAGE } from "../config/page";

export function loadWebFonts(doc: Document = document): void {
  if (!PAGE.fontStylesheet || doc.querySelector("link[data-hl-fonts]")) return;
  const link = doc.createElement("link");
  link.rel = "stylesheet";
  link.href = PAGE.fontStylesheet;
  link.dataset.hlFonts = "";
  link.crossOrigin = "anonymous";
  doc.head.appendChild(link);
}
