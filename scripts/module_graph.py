#!/usr/bin/env python3
"""The include graph between the desktop program's modules, and the layer fence.

    scripts/module_graph.py            figures: modules, include edges between them,
                                       edges running up the layer order, cycles, biggest file
    scripts/module_graph.py --check    the fence: exits 1 and names each include that
                                       breaks it (make test runs this through CTest)
    --src DIR                          another tree laid out like desktop/src (tests)

The layer order is written once, as HL_DESKTOP_LAYERS in desktop/src/CMakeLists.txt:
one entry per layer from the bottom up, the modules of a layer joined by commas, in
the order in which they may use each other. A module may include a header of
  - itself,
  - core/ and platform/ (below every desktop module),
  - a module its library target names in DEPS or PRIVATE_DEPS, or that one of those
    names in DEPS (what the target would see if each exposed only its own headers),
and each module it names must stand below it in the layer order. A header named
*_detail.hpp belongs to its own module's .cpp files only. Tests and the
`testing` helpers are not part of the program and are left out of the graph.
"""

from __future__ import annotations

import argparse
import os
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/[^"]+"', re.M)
DETAIL = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/[^"]*_detail\.hpp"', re.M)
LIBRARY = re.compile(r"hl_library\(\s*(\w+)(.*?)\)", re.S)
ALIAS = re.compile(r"add_library\(\s*(\w+)\s+ALIAS\s+(\w+)\s*\)")
LAYERS = re.compile(r"set\(\s*HL_DESKTOP_LAYERS(.*?)\)", re.S)
BELOW_ALL = {"core", "platform"}
NOT_PROGRAM = {"testing"}


def is_test(path: Path) -> bool:
    return path.stem.endswith("_test")


def read_layers(src: Path) -> list[list[str]]:
    text = (src / "CMakeLists.txt").read_text()
    m = LAYERS.search(text)
    if not m:
        sys.exit(f"{src}/CMakeLists.txt: no set(HL_DESKTOP_LAYERS ...)")
    body = re.sub(r"#.*", "", m.group(1))
    return [[name for name in entry.strip('"').split(",") if name] for entry in body.split()]


def read_targets(src: Path):
    """module -> (target names, public deps, private deps); alias -> target."""
    modules, aliases = {}, {}
    for cm in sorted(src.glob("*/CMakeLists.txt")):
        module = cm.parent.name
        text = re.sub(r"#.*", "", cm.read_text())
        names, public, private = set(), set(), set()
        for m in LIBRARY.finditer(text):
            names.add(m.group(1))
            section = None
            for word in m.group(2).split():
                if word in ("SOURCES", "DEPS", "PRIVATE_DEPS", "INCLUDE"):
                    section = word
                elif section == "DEPS":
                    public.add(word)
                elif section == "PRIVATE_DEPS":
                    private.add(word)
        for m in ALIAS.finditer(text):
            aliases[m.group(1)] = m.group(2)
        modules[module] = (names, public, private)
    return modules, aliases


def scan(src: Path):
    files, edges, details = {}, {}, []
    for module_dir in sorted(p for p in src.iterdir() if p.is_dir()):
        module = module_dir.name
        for f in sorted(module_dir.rglob("*")):
            if f.suffix not in (".hpp", ".cpp", ".h") or is_test(f):
                continue
            text = f.read_text(errors="replace")
            files[f] = text.count("\n")
            details += [(f, module, m) for m in DETAIL.findall(text) if m != module]
            for inc in INCLUDE.findall(text):
                if inc != module:
                    edges.setdefault((module, inc), []).append(f)
    return files, edges, details


def cycles(nodes, edges):
    """Strongly connected components of more than one module (Tarjan)."""
    graph = {n: sorted({b for (a, b) in edges if a == n and b in nodes}) for n in nodes}
    index, low, stack, on, out, counter = {}, {}, [], set(), [], [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in graph[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    for n in sorted(nodes):
        if n not in index:
            visit(n)
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--src", default=str(Path(__file__).resolve().parent.parent / "desktop" / "src"))
    args = parser.parse_args()
    src = Path(args.src)

    layers = read_layers(src)
    rank = {}
    for depth, layer in enumerate(layers):
        for pos, module in enumerate(layer):
            rank[module] = (depth, pos)
    modules, aliases = read_targets(src)
    files, edges, details = scan(src)
    program = sorted(m for m in modules if m not in NOT_PROGRAM)
    inner = {k: v for k, v in edges.items() if k[0] in program and k[1] in program}

    def up(a, b):
        return a in rank and b in rank and rank[b] >= rank[a]

    upward = sorted(k for k in inner if up(*k))
    loops = cycles(set(program), inner)
    biggest = max(files.items(), key=lambda kv: kv[1])

    if not args.check:
        print(f"modules: {len(program)}")
        print(f"include edges between modules: {len(inner)}")
        print(f"edges running up: {len(upward)}" + "".join(f"\n  {a} -> {b}" for a, b in upward))
        print(f"cycles: {len(loops)}" + "".join("\n  " + " <-> ".join(c) for c in loops))
        print(f"biggest file: {os.path.relpath(biggest[0], src)} ({biggest[1]} lines)")
        return 0

    target_module = {}
    for module, (names, _, _) in modules.items():
        for n in names:
            target_module[n] = module

    def module_of(target):
        return target_module.get(aliases.get(target, target))

    def seen_through(module, path=()):
        """Modules whose headers the module's targets see: what they name, and
        what those name publicly, transitively."""
        names, public, private = modules.get(module, (set(), set(), set()))
        out = set()
        for dep in public | private:
            m = module_of(dep)
            if m and m != module and m not in path:
                out.add(m)
                out |= seen_public(m, path + (module,))
        return out

    def seen_public(module, path):
        out = set()
        for dep in modules.get(module, (set(), set(), set()))[1]:
            m = module_of(dep)
            if m and m != module and m not in path:
                out.add(m)
                out |= seen_public(m, path + (module,))
        return out

    faults = []
    for module in program:
        if module not in rank:
            faults.append(f"{module}: not in HL_DESKTOP_LAYERS ({src}/CMakeLists.txt)")
        for dep in modules[module][1] | modules[module][2]:
            m = module_of(dep)
            if m and m != module and up(module, m):
                faults.append(f"{module}: its target names {dep} ({m}), which is not below it in the layer order")
    for (a, b), where in sorted(edges.items()):
        if b in BELOW_ALL or a not in program or (b not in modules and b not in BELOW_ALL):
            continue
        if b in NOT_PROGRAM:
            faults.append(f"{os.path.relpath(where[0], src)}: includes {b}/, which only tests may use")
        elif up(a, b):
            faults.append(f"{os.path.relpath(where[0], src)}: includes {b}/, which is not below {a} in the layer order")
        elif b not in seen_through(a):
            faults.append(f"{os.path.relpath(where[0], src)}: includes {b}/, which {a}'s target does not name as a dependency")
    for f, a, b in details:
        if a in program:
            faults.append(f"{os.path.relpath(f, src)}: includes a header internal to {b}/")
    for c in loops:
        faults.append("include cycle: " + " <-> ".join(c))
    for f in faults:
        print(f"layer fence: {f}")
    if faults:
        return 1
    print(f"layer fence: {len(program)} modules, {len(inner)} include edges, none up, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
