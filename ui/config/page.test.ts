import { describe, expect, it } from "vitest";
import { PAGE_SETTINGS_ID, readPageSettings, type PageSettings } from "./page";

const DEFAULTS: PageSettings = {
  backendUrl: "http://127.0.0.1:54321",
  publishableKey: "dev-key",
  siteUrl: "https://site.example",
  appleAuthorize: "https://apple.example/authorize",
};

function doc(block: string | null): Document {
  const d = document.implementation.createHTMLDocument("t");
  if (block !== null) {
    const s = d.createElement("script");
    s.type = "application/json";
    s.id = PAGE_SETTINGS_ID;
    s.textContent = block;
    d.head.appendChild(s);
  }
  return d;
}

describe("the page's settings from its document", () => {
  it("takes every address the program put in the document", () => {
    const given = { backendUrl: "http://127.0.0.1:6011/", publishableKey: "k-2", siteUrl: "https://other.example//", appleAuthorize: "https://a.example/x" };
    expect(readPageSettings(doc(JSON.stringify(given)), DEFAULTS)).toEqual({
      backendUrl: "http://127.0.0.1:6011",
      publishableKey: "k-2",
      siteUrl: "https://other.example",
      appleAuthorize: "https://a.example/x",
    });
  });

  it.each([
    ["no block", null],
    ["an unreadable block", "{not json"],
    ["a block that is no object", "[1,2]"],
    ["empty and wrong-typed values", JSON.stringify({ backendUrl: "", publishableKey: 7, siteUrl: null })],
  ])("keeps the defaults with %s", (_, block) => {
    expect(readPageSettings(doc(block), DEFAULTS)).toEqual(DEFAULTS);
  });

  it("keeps a default only for the field the document lacks", () => {
    expect(readPageSettings(doc(JSON.stringify({ backendUrl: "https://x.supabase.co" })), DEFAULTS)).toEqual({ ...DEFAULTS, backendUrl: "https://x.supabase.co" });
  });

  it("reads a block whose text escapes '<'", () => {
    const text = JSON.stringify({ publishableKey: "a</script>b" }).replace(/</g, "\\u003c");
    expect(readPageSettings(doc(text), DEFAULTS).publishableKey).toBe("a</script>b");
  });
});
