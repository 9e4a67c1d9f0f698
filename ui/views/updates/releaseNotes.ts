// The small release-notes format: headings, paragraphs, bullet and numbered
// lists, and inline links, bold, strike-through, code and emphasis.

export type Block =
  | { kind: "heading"; level: number; text: string }
  | { kind: "paragraph"; text: string }
  | { kind: "list"; ordered: boolean; items: string[] };

export function parseBlocks(src: string): Block[] {
  const blocks: Block[] = [];
  let para: string[] | null = null;
  const close = () => {
    if (para) blocks.push({ kind: "paragraph", text: para.join(" ") });
    para = null;
  };
  for (const raw of src.replace(/\r\n/g, "\n").split("\n")) {
    const line = raw.trim();
    if (line === "") {
      close();
      continue;
    }
    const h = /^(#{1,4})\s+(.+)$/.exec(line);
    if (h) {
      close();
      blocks.push({ kind: "heading", level: h[1].length, text: h[2] });
      continue;
    }
    const bullet = /^[-*•]\s+(.*)$/.exec(line);
    const num = bullet ? null : /^\d+[.)]\s+(.*)$/.exec(line);
    if (bullet || num) {
      close();
      const ordered = !!num;
      const text = (bullet ?? num)![1];
      const last = blocks.at(-1);
      if (last && last.kind === "list" && last.ordered === ordered) last.items.push(text);
      else blocks.push({ kind: "list", ordered, items: [text] });
      continue;
    }
    const last = blocks.at(-1);
    if (!para && last && last.kind === "list" && raw.startsWith("  ")) {
      last.items[last.items.length - 1] += " " + line;
      continue;
    }
    (para ??= []).push(line);
  }
  close();
  return blocks;
}

export type Inline =
  | { kind: "text"; text: string }
  | { kind: "link"; href: string; children: Inline[] }
  | { kind: "bold" | "strike" | "em"; children: Inline[] }
  | { kind: "code"; text: string };

interface Rule {
  re: RegExp;
  make(m: RegExpExecArray): Inline;
}

const RULES: Rule[] = [
  { re: /\[([^\]]*)\]\((https?:\/\/[^\s)]+)\)/, make: (m) => ({ kind: "link", href: m[2], children: parseInline(m[1]) }) },
  { re: /\*\*(.+?)\*\*/, make: (m) => ({ kind: "bold", children: parseInline(m[1]) }) },
  { re: /~~(.+?)~~/, make: (m) => ({ kind: "strike", children: parseInline(m[1]) }) },
  { re: /`([^`]+)`/, make: (m) => ({ kind: "code", text: m[1] }) },
  { re: /(?<![A-Za-z0-9_*])\*(?!\*)([^*]+?)(?<!\*)\*(?!\*)/, make: (m) => ({ kind: "em", children: parseInline(m[1]) }) },
  { re: /(?<![A-Za-z0-9_])_([^_]+?)_(?![A-Za-z0-9_])/, make: (m) => ({ kind: "em", children: parseInline(m[1]) }) },
];

export function parseInline(text: string): Inline[] {
  let best: { at: number; m: RegExpExecArray; rule: Rule } | null = null;
  for (const rule of RULES) {
    const m = rule.re.exec(text);
    if (m && (!best || m.index < best.at)) best = { at: m.index, m, rule };
  }
  if (!best) return text === "" ? [] : [{ kind: "text", text }];
  const out: Inline[] = [];
  if (best.at > 0) out.push({ kind: "text", text: text.slice(0, best.at) });
  out.push(best.rule.make(best.m));
  out.push(...parseInline(text.slice(best.at + best.m[0].length)));
  return out;
}
