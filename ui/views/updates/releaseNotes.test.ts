import { describe, expect, it } from "vitest";
import { parseBlocks, parseInline } from "./releaseNotes";

describe("release-note blocks", () => {
  it("headings, paragraphs, lists and continued items", () => {
    const src = "# Big\r\nFirst line\nsecond line\n\n- one\n  more of one\n\n* two\n1. first\n2) second\n#### Small\nplain";
    expect(parseBlocks(src)).toEqual([
      { kind: "heading", level: 1, text: "Big" },
      { kind: "paragraph", text: "First line second line" },
      { kind: "list", ordered: false, items: ["one more of one", "two"] },
      { kind: "list", ordered: true, items: ["first", "second"] },
      { kind: "heading", level: 4, text: "Small" },
      { kind: "paragraph", text: "plain" },
    ]);
  });
  it("five hashes are no heading", () => {
    expect(parseBlocks("##### x")).toEqual([{ kind: "paragraph", text: "##### x" }]);
  });
});

describe("release-note inline formatting", () => {
  it("bold, a link that leaves the page, and code that keeps its asterisks", () => {
    expect(parseInline("a **bold** [site](https://example.test/x) `a*b*c`")).toEqual([
      { kind: "text", text: "a " },
      { kind: "bold", children: [{ kind: "text", text: "bold" }] },
      { kind: "text", text: " " },
      { kind: "link", href: "https://example.test/x", children: [{ kind: "text", text: "site" }] },
      { kind: "text", text: " " },
      { kind: "code", text: "a*b*c" },
    ]);
  });
  it.each([
    ["~~gone~~", [{ kind: "strike", children: [{ kind: "text", text: "gone" }] }]],
    ["*soft*", [{ kind: "em", children: [{ kind: "text", text: "soft" }] }]],
    ["_soft_", [{ kind: "em", children: [{ kind: "text", text: "soft" }] }]],
    ["snake_case_name", [{ kind: "text", text: "snake_case_name" }]],
    ["2*3*4", [{ kind: "text", text: "2*3*4" }]],
    ["[x](ftp://no)", [{ kind: "text", text: "[x](ftp://no)" }]],
  ])("%s", (src, nodes) => {
    expect(parseInline(src)).toEqual(nodes);
  });
});
