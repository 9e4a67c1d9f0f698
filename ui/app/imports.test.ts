// The page's modules import each other without a circle: a view never
// imports back the table or the shell that imports it.

import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

function sources(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const p = path.join(dir, name);
    if (name === "node_modules" || name === "dist" || name === "scripts") continue;
    if (statSync(p).isDirectory()) sources(p, out);
    else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name)) out.push(p);
  }
  return out;
}

/** The module's imports that run (not `import type`), as files of the page. */
function imports(file: string, files: Set<string>): string[] {
  const text = readFileSync(file, "utf8");
  const found: string[] = [];
  for (const m of text.matchAll(/(?:^|\n)\s*(?:import|export)\s+(?!type\b)[^;]*?from\s+"(\.[^"]+)"/g)) {
    const base = path.resolve(path.dirname(file), m[1]);
    const hit = [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`].find((c) => files.has(c));
    if (hit) found.push(hit);
  }
  return found;
}

/** Every circle of imports, each as the files round it. */
export function circles(files: string[]): string[] {
  const set = new Set(files);
  const graph = new Map(files.map((f) => [f, imports(f, set)]));
  const done = new Set<string>();
  const path_: string[] = [];
  const out: string[] = [];
  const visit = (f: string) => {
    done.add(f);
    path_.push(f);
    for (const g of graph.get(f) ?? []) {
      const at = path_.indexOf(g);
      if (at >= 0) out.push([...path_.slice(at), g].map((x) => path.relative(root, x)).join(" → "));
      else if (!done.has(g)) visit(g);
    }
    path_.pop();
  };
  for (const f of files) if (!done.has(f)) visit(f);
  return out;
}

describe("the page's imports", () => {
  it("go round no circle", () => expect(circles(sources(root))).toEqual([]));
});
