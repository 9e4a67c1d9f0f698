#!/usr/bin/env python3
"""The include graph between the desktop program's modules, and the layer fence.

    scripts/module_graph.py            figures: modules, include edges between them,
                                       edges running up the layer order, cycles, biggest file
    scripts/module_graph.py --check    the fence: exits 1 and names each include that
                                       breaks it (make test runs this through CTest)
    --src DIR                          another tree laid out like desktop/src (tests)
    --root DIR                         the repository whose platform/ and helper/ the
                                       stand-in check reads too (default: this one,
                                       unless --src is given)

The layer order is written once, as HL_DESKTOP_LAYERS in desktop/src/CMakeLists.txt:
one entry per layer from the bottom up, the modules of a layer joined by commas, in
the order in which they may use each other. A module is a folder with a
CMakeLists.txt, named by its path under desktop/src: a folder inside another
module's folder is a module of its own (transfer/data_port, included as
"transfer/data_port/..."), and the outer folder's own files are the outer module
(transfer). Outside the outer folder, the program includes the outer module's
headers only, not those of the folders inside it. A module may include a header of
  - itself,
  - core/ and platform/ (below every desktop module),
  - a module its library target names in DEPS or PRIVATE_DEPS, or that one of those
    names in DEPS (what the target would see if each exposed only its own headers),
and each module it names must stand below it in the layer order. A header named
*_detail.hpp belongs to its own module's .cpp files only. Tests and the
`testing` helpers are not part of the program and are left out of the graph.

Stand-ins (test doubles, simulators, test fixtures) live in a `testing/` folder of
their module (platform/testing/ for the host layers, helper/src/testing/ for the
helper), built by hl_testing_library, and the check also fails when
  - a target of the programs (an hl_library, harborlume_desktop, harborlume-helper)
    names a testing library, or lists a source under a testing/ folder,
  - a file of the programs includes a header of a testing/ folder,
  - a header outside testing/ is included by tests and stand-ins alone (a stand-in
    among product code: its place is its module's testing/ folder).
"""

from __future__ import annotations

import argparse
import os
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+/[^"]+)"', re.M)
LIBRARY = re.compile(r"hl_library\(\s*(\w+)(.*?)\)", re.S)
TESTING_LIBRARY = re.compile(r"hl_testing_library\(\s*(\w+)(.*?)\)", re.S)
LINKS = re.compile(r"target_link_libraries\(\s*([\w-]+)(.*?)\)", re.S)
ANY_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
PROGRAMS = {"harborlume_desktop", "harborlume-helper"}
ALIAS = re.compile(r"add_library\(\s*(\w+)\s+ALIAS\s+(\w+)\s*\)")
LAYERS = re.compile(r"set\(\s*HL_DESKTOP_LAYERS(.*?)\)", re.S)
BELOW_ALL = {"core", "platform"}
NOT_PROGRAM = {"testing"}


def is_test(path: Path) -> bool:
    return path.stem.endswith("_test")


def is_test_side(path: Path, top: Path) -> bool:
    """A test, or a file of a testing/ folder (the testing module among them)."""
    return is_test(path) or "testing" in path.relative_to(top).parts[:-1]


def module_dirs(src: Path) -> dict[str, Path]:
    """module name (its folder's path under src) -> folder, for every folder
    below src with a CMakeLists.txt."""
    return {cm.parent.relative_to(src).as_posix(): cm.parent
            for cm in sorted(src.rglob("CMakeLists.txt")) if cm.parent != src}


def owner(parts, names) -> str | None:
    """The deepest module whose folder holds a path of these parts."""
    for n in range(len(parts), 0, -1):
        name = "/".join(parts[:n])
        if name in names:
            return name
    return None


def included_module(include: str, names) -> str:
    """The module of an include path: the deepest module folder it names, or
    (core/, platform/) its first part."""
    parts = include.split("/")[:-1]
    return owner(parts, names) or parts[0]


def sections(body: str):
    """The words of a hl_library(...) call, by section."""
    out, section = {}, None
    for word in body.split():
        if word in ("SOURCES", "DEPS", "PRIVATE_DEPS", "INCLUDE", "PUBLIC", "PRIVATE", "INTERFACE"):
            section = word
        elif section:
            out.setdefault(section, []).append(word)
    return out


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
    for module, folder in module_dirs(src).items():
        text = re.sub(r"#.*", "", (folder / "CMakeLists.txt").read_text())
        names, public, private = set(), set(), set()
        if module == "testing":
            for m in TESTING_LIBRARY.finditer(text):
                names.add(m.group(1))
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
    names = module_dirs(src)
    for f in sorted(src.rglob("*")):
        if f.suffix not in (".hpp", ".cpp", ".h") or is_test_side(f, src):
            continue
        module = owner(f.relative_to(src).parts[:-1], names)
        if module is None:
            continue
        text = f.read_text(errors="replace")
        files[f] = text.count("\n")
        for inc in INCLUDE.findall(text):
            inc_module = included_module(inc, names)
            if inc_module == module:
                continue
            edges.setdefault((module, inc_module), []).append(f)
            if inc.endswith("_detail.hpp"):
                details.append((f, module, inc_module))
    return files, edges, details


def stand_in_faults(src: Path, root: Path | None):
    """Where a stand-in reaches the programs, or sits among product code."""
    # Trees of the programs: (folder, the folder includes are relative to,
    # what a header of this tree is included as).
    trees = [(src, src, "")]
    cmakes = [folder / "CMakeLists.txt" for folder in module_dirs(src).values()]
    if root:
        for tree, top, prefix in ((root / "platform" / "include", root / "platform" / "include", ""),
                                  (root / "platform" / "linux", root / "platform" / "linux", None),
                                  (root / "helper" / "src", root / "helper" / "src", "")):
            if tree.is_dir():
                trees.append((tree, top, prefix))
        cmakes += [c for c in (root / "platform" / "CMakeLists.txt", root / "helper" / "CMakeLists.txt",
                               root / "desktop" / "CMakeLists.txt") if c.is_file()]

    testing_targets, product = set(), []
    for cm in cmakes:
        text = re.sub(r"#.*", "", cm.read_text())
        testing_targets |= {m.group(1) for m in TESTING_LIBRARY.finditer(text)}
        for m in LIBRARY.finditer(text):
            product.append((cm, m.group(1), sections(m.group(2))))
        for m in LINKS.finditer(text):
            if m.group(1) in PROGRAMS:
                product.append((cm, m.group(1), sections(m.group(2))))

    faults = []
    for cm, name, words in product:
        for dep in words.get("DEPS", []) + words.get("PRIVATE_DEPS", []) + words.get("PRIVATE", []) + words.get("PUBLIC", []):
            if dep in testing_targets:
                faults.append(f"{cm}: {name} names {dep}, stand-ins that only tests may link")
        for source in words.get("SOURCES", []):
            if "testing/" in source:
                faults.append(f"{cm}: {name} builds {source}, a stand-in, into the program")

    users = {}  # header as included -> files including it
    headers = {}  # header as included -> its file
    for tree, top, prefix in trees:
        for f in sorted(tree.rglob("*")):
            if f.suffix not in (".hpp", ".cpp", ".h"):
                continue
            test_side = is_test_side(f, top)
            if prefix is not None and f.suffix in (".hpp", ".h"):
                headers[prefix + str(f.relative_to(top))] = (f, test_side)
            for inc in ANY_INCLUDE.findall(f.read_text(errors="replace")):
                users.setdefault(inc, []).append((f, test_side))
                if not test_side and "testing/" in inc:
                    faults.append(f"{f}: includes {inc}, a stand-in, into the program")
    for inc, (f, test_side) in sorted(headers.items()):
        if test_side:
            continue
        # A header with a .cpp of its own is the interface of product code that
        # its tests reach directly (a library no program links is caught below).
        if f.with_suffix(".cpp").exists():
            continue
        others = users.get(inc, [])
        if others and all(t for _, t in others):
            faults.append(f"{f}: only tests include it; a stand-in belongs in its module's testing/ folder")

    if root:
        # Every library of the programs' trees is linked into a program; one that
        # only tests link is a stand-in's library.
        deps = {}
        for _, name, words in product:
            deps.setdefault(name, set()).update(words.get("DEPS", []) + words.get("PRIVATE_DEPS", []) +
                                                words.get("PRIVATE", []) + words.get("PUBLIC", []))
        reached, todo = set(), [p for p in PROGRAMS if p in deps]
        while todo:
            t = todo.pop()
            if t not in reached:
                reached.add(t)
                todo += [d for d in deps.get(t, ()) if d in deps]
        if any(p in reached for p in PROGRAMS):
            for cm, name, _ in product:
                if name not in reached:
                    faults.append(f"{cm}: no program links {name}; stand-ins are built by hl_testing_library")
    return faults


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
    parser.add_argument("--src")
    parser.add_argument("--root")
    args = parser.parse_args()
    here = Path(__file__).resolve().parent.parent
    src = Path(args.src) if args.src else here / "desktop" / "src"
    root = Path(args.root) if args.root else (None if args.src else here)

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
        elif "/" in b and not (a + "/").startswith(b.rsplit("/", 1)[0] + "/"):
            outer = b.rsplit("/", 1)[0]
            faults.append(f"{os.path.relpath(where[0], src)}: includes {b}/, which is {outer}/'s own: include {outer}/'s headers")
        elif up(a, b):
            faults.append(f"{os.path.relpath(where[0], src)}: includes {b}/, which is not below {a} in the layer order")
        elif b not in seen_through(a):
            faults.append(f"{os.path.relpath(where[0], src)}: includes {b}/, which {a}'s target does not name as a dependency")
    for f, a, b in details:
        if a in program:
            faults.append(f"{os.path.relpath(f, src)}: includes a header internal to {b}/")
    for c in loops:
        faults.append("include cycle: " + " <-> ".join(c))
    faults += stand_in_faults(src, root)
    for f in faults:
        print(f"layer fence: {f}")
    if faults:
        return 1
    print(f"layer fence: {len(program)} modules, {len(inner)} include edges, none up, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
