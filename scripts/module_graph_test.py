#!/usr/bin/env python3
"""The layer fence refuses a wrong include: a copy of desktop/src with a scratch
module (or a changed one) must fail `module_graph.py --check`; the copy as it is
must pass. The same for stand-ins, on a copy of the programs' trees: one that
reaches a program, or one that sits among product code, fails the check."""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
SRC = ROOT / "desktop" / "src"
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

    def test_a_folder_inside_a_module_is_a_module_of_its_own(self):
        # Folders of one family name each other as any modules do, and stand
        # below the outer folder: its files are not theirs to include.
        history = self.src / "transfer" / "transfer_history" / "history.cpp"
        history.write_text('#include "transfer/transfer_names/names.hpp"\n' + history.read_text())
        r = self.check()
        self.assertEqual(r.returncode, 1)
        self.assertIn("transfer/transfer_history/history.cpp: includes transfer/transfer_names/, which transfer/transfer_history's target does not name", r.stdout)
        history.write_text(history.read_text().split("\n", 1)[1])
        ranges = self.src / "transfer" / "transfer_tables" / "ranges.cpp"
        ranges.write_text('#include "transfer/feature.hpp"\n' + ranges.read_text())
        r = self.check()
        self.assertEqual(r.returncode, 1)
        self.assertIn("transfer/transfer_tables/ranges.cpp: includes transfer/, which is not below transfer/transfer_tables", r.stdout)

    def test_a_folder_inside_a_module_is_not_included_from_outside_it(self):
        self.scratch("hl_lib hl_data_port", "transfer/data_port/wire.hpp")
        r = self.check()
        self.assertEqual(r.returncode, 1)
        self.assertIn("scratch/scratch.cpp: includes transfer/data_port/, which is transfer/'s own: include transfer/'s headers", r.stdout)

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


class StandIns(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp())
        self.root = self.tmp / "root"
        for tree in ("desktop", "platform", "helper"):
            shutil.copytree(ROOT / tree, self.root / tree)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def check(self):
        return subprocess.run(CHECK + [str(self.root / "desktop" / "src"), "--root", str(self.root)],
                              capture_output=True, text=True)

    def edit(self, path, old, new):
        f = self.root / path
        text = f.read_text()
        self.assertIn(old, text)
        f.write_text(text.replace(old, new, 1))

    def write(self, path, text):
        (self.root / path).write_text(text)

    def fails_with(self, message):
        r = self.check()
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn(message, r.stdout)

    def test_the_trees_as_they_are_pass(self):
        r = self.check()
        self.assertEqual(r.returncode, 0, r.stdout)

    def test_a_program_library_naming_stand_ins_fails(self):
        self.edit("desktop/src/app/CMakeLists.txt", "DEPS hl_lib\n", "DEPS hl_lib hl_ancs_testing\n")
        self.fails_with("hl_app names hl_ancs_testing, stand-ins that only tests may link")

    def test_the_program_linking_stand_ins_fails(self):
        self.edit("desktop/CMakeLists.txt", "PRIVATE hl_app", "PRIVATE hl_app hl_platform_testing")
        self.fails_with("harborlume_desktop names hl_platform_testing, stand-ins that only tests may link")

    def test_a_stand_in_source_in_a_program_library_fails(self):
        self.edit("desktop/src/ancs/CMakeLists.txt", "SOURCES protocol.cpp", "SOURCES testing/sim_phone.cpp protocol.cpp")
        self.fails_with("hl_ancs builds testing/sim_phone.cpp, a stand-in, into the program")

    def test_a_program_file_including_a_stand_in_fails(self):
        for path, include in (("desktop/src/ancs/manager.cpp", "ancs/testing/sim_phone.hpp"),
                              ("platform/linux/power_journal.cpp", "platform/testing/accounts.hpp"),
                              ("helper/src/main/settings.cpp", "testing/fake_backend.hpp")):
            with self.subTest(path=path):
                self.edit(path, "#include", f'#include "{include}"\n#include')
                self.fails_with(f"{path}: includes {include}, a stand-in, into the program")
                self.edit(path, f'#include "{include}"\n', "")

    def test_a_stand_in_among_product_code_fails(self):
        for header, test in (("desktop/src/mirror/fake_viewer.hpp", "desktop/src/mirror/viewer_test.cpp"),
                             ("platform/include/platform/testing_bus.hpp", "platform/linux/power_journal_test.cpp")):
            with self.subTest(header=header):
                self.write(header, "#pragma once\n")
                included = header.split("/include/")[-1].removeprefix("desktop/src/")
                self.edit(test, "#include", f'#include "{included}"\n#include')
                self.fails_with(f"{header}: only tests include it; a stand-in belongs in")

    def test_a_library_no_program_links_fails(self):
        self.write("desktop/src/ancs/sim.cpp", "")
        self.edit("desktop/src/ancs/CMakeLists.txt", "hl_testing_library(", "hl_library(hl_ancs_sim SOURCES sim.cpp DEPS hl_ancs)\nhl_testing_library(")
        self.fails_with("no program links hl_ancs_sim; stand-ins are built by hl_testing_library")


if __name__ == "__main__":
    unittest.main()
