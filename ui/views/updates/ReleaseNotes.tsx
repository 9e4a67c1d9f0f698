// Release notes as the What's new dialog and the update banner show them.

import { Fragment } from "react";
import { openUrl } from "../../shell";
import { parseBlocks, parseInline, type Inline } from "./releaseNotes";

function Inlines({ nodes }: { nodes: Inline[] }) {
  return (
    <>
      {nodes.map((n, i) => {
        switch (n.kind) {
          case "text":
            return <Fragment key={i}>{n.text}</Fragment>;
          case "code":
            return <code key={i} className="rounded bg-white/10 px-1 font-mono text-[0.9em]">{n.text}</code>;
          case "bold":
            return <strong key={i}><Inlines nodes={n.children} /></strong>;
          case "strike":
            return <s key={i}><Inlines nodes={n.children} /></s>;
          case "em":
            return <em key={i}><Inlines nodes={n.children} /></em>;
          case "link":
            return (
              <a
                key={i}
                href={n.href}
                className="text-[rgb(var(--hl-accent-rgb))] underline"
                onClick={(e) => {
                  e.preventDefault();
                  void openUrl(n.href).catch(() => undefined);
                }}
              >
                <Inlines nodes={n.children} />
              </a>
            );
        }
      })}
    </>
  );
}

export function ReleaseNotes({ text }: { text: string }) {
  const blocks = parseBlocks(text);
  if (text.trim() === "" || blocks.length === 0) return <p className="text-sm text-gray-300">Fixes and improvements.</p>;
  return (
    <div className="space-y-2 text-sm text-gray-300">
      {blocks.map((b, i) => {
        if (b.kind === "heading") {
          return <p key={i} className={`font-bold text-white ${b.level <= 2 ? "text-sm" : "text-xs"}`}><Inlines nodes={parseInline(b.text)} /></p>;
        }
        if (b.kind === "paragraph") return <p key={i}><Inlines nodes={parseInline(b.text)} /></p>;
        return b.ordered ? (
          <ol key={i} className="space-y-1 pl-1">
            {b.items.map((it, j) => (
              <li key={j} className="flex gap-2"><span className="text-[rgb(var(--hl-accent-rgb))]">{j + 1}.</span><span><Inlines nodes={parseInline(it)} /></span></li>
            ))}
          </ol>
        ) : (
          <ul key={i} className="space-y-1 pl-1">
            {b.items.map((it, j) => (
              <li key={j} className="flex items-start gap-2"><span className="mt-[0.5em] h-1.5 w-1.5 shrink-0 rounded-full bg-[rgb(var(--hl-accent-rgb))]" /><span><Inlines nodes={parseInline(it)} /></span></li>
            ))}
          </ul>
        );
      })}
    </div>
  );
}
