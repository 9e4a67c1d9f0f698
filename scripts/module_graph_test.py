#!/usr/bin/env python3
"""The layer fence refuses a wrong include: a copy of desktop/src with a scratch
module (or a changed one) must fail `module_graph.py --check`; the copy as it is
must pass."""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
SRC = HERE.parent / "desktop" / "src"
CHECK = [sys.executable, str(HERE / "module_graph.py"), "--check", "--src"]


class Fence(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp())
        self.src = self.tmp / "src"
        shutil.copytree(SRC, self.src, ignore=shutil.ignore_patterns("*_test.cpp"))

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def check(self):
        return subprocess.run(CHECK + [str(self.src)], capture_output=True, text=True)

    def scratch(self, deps, include, layer="app"):
        d = self.src / "scratch"
        d.mkdir()
        (d / "CMakeLists.txt").write_text(f"hl_library(hl_scratch SOURCES scratch.cpp DEPS {deps})\n")
        (d / "scratch.cpp").write_text(f'#include "{include}"\n')
        cm = self.src / "CMakeLists.txt"
        cm.write_text(cm.read_text().replace(f"\n  {layer}\n", f"\n  {layer},scratch\n", 1))

    def test_the_tree_as_it_is_passes(self):
        r = self.check()
        self.assertEqual(r.returncode, 0, r.stdout)

    def test_an_include_of_a_module_not_named_fails(self):
        self.scratch("hl_lib", "server/lan_routes.hpp")
        r = self.check()
        self.assertEqual(r.returncode, 1)
        self.assertIn("scratch/scratch.cpp: includes server/, which scratch's target does not name", r.stdout)

    def test_an_include_up_the_layers_fails(self):
        self.scratch("hl_lib hl_app", "app/features.hpp", layer="lib")
        r = self.check()
        self.assertEqual(r.returncode, 1)
        self.assertIn("scratch/scratch.cpp: includes app/, which is not below scratch", r.stdout)

    def test_an_internal_header_of_another_module_fails(self):
        self.scratch("hl_lib hl_server", "server/lan_server_detail.hpp")
        r = self.check()
        self.assertEqual(r.returncode, 1)
        self.assertIn("scratch/scratch.cpp: includes a header internal to server/", r.stdout)

    def test_a_module_missing_from_the_layers_fails(self):
        d = self.src / "scratch"
        d.mkdir()
        (d / "CMakeLists.txt").write_text("hl_library(hl_scratch SOURCES scratch.cpp DEPS hl_lib)\n")
        (d / "scratch.cpp").write_text('#include "lib/globals.hpp"\n')
        r = self.check()
        self.assertEqual(r.returncode, 1)
        self.assertIn("scratch: not in HL_DESKTOP_LAYERS", r.stdout)

    def test_a_cycle_fails(self):
        lib = self.src / "lib" / "globals.cpp"
        lib.write_text('#include "logging/console.hpp"\n' + lib.read_text())
        r = self.check()
        self.assertEqual(r.returncode, 1)
        self.assertIn("include cycle:", r.stdout)


if __name__ == "__main__":
    unittest.main()
