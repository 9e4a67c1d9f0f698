#include "platform/modules.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/command_line.hpp"
#include "platform/testing/accounts.hpp"

namespace hl::platform {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(Modules, LoadTheirEntryOrSayWhichFileFailed) {
  auto tray = module_entry("tray", "hl_tray_create");
  EXPECT_TRUE(tray) << tray.error();

  struct Case {
    const char* name;
    const char* entry;
    const char* error;
  } cases[] = {
      {"no-such-module", "hl_tray_create", "The program's no-such-module module is missing: "},
      {"no-such-module", "hl_tray_create", "/lib/harborlume/no-such-module.so is not there; build the program again."},
      {"tray", "hl_no_such_entry", "The program's tray module has no hl_no_such_entry; build the program again."},
  };
  for (const auto& c : cases) {
    auto found = module_entry(c.name, c.entry);
    ASSERT_FALSE(found) << c.name;
    EXPECT_THAT(found.error(), HasSubstr(c.error));
  }
}

// A module runs inside the program: one that another account put in place,
// or could have changed, is never loaded. The planted copies are of the real
// sound module; the folders live beside the test program (its owner's), or in
// the shared /tmp.
TEST(Modules, APlantedModuleIsRefused) {
  const fs::path program_dir = fs::path(current_executable_path()).parent_path();
  const fs::path real = (program_dir.parent_path() / "lib" / "harborlume" / "sound.so").lexically_normal();
  ASSERT_TRUE(fs::exists(real)) << real;
  const fs::path beside = program_dir / ("planted-modules-" + std::to_string(::getpid()));
  char shared_template[] = "/tmp/planted-modules-XXXXXX";
  ASSERT_NE(::mkdtemp(shared_template), nullptr);
  const fs::path shared = shared_template;
  const bool root = ::geteuid() == 0;

  struct Case {
    const char* name;
    bool needs_root;  // gives a file or folder to another account
    // Plants the module under `dir` (made 0755 before) and returns its path.
    std::function<fs::path(const fs::path& dir)> plant;
    std::string refused;  // empty: loaded; else a part of the error (<dir> stands for the folder)
  };
  auto copy_into = [&real](const fs::path& dir) {
    fs::copy_file(real, dir / "sound.so");
    fs::permissions(dir / "sound.so", fs::perms(0755));
    return dir / "sound.so";
  };
  const Case cases[] = {
      {"the program owner's file in the owner's folders", false, copy_into, ""},
      {"a file others may change (0666)", false,
       [&](const fs::path& dir) {
         auto file = copy_into(dir);
         fs::permissions(file, fs::perms(0666));
         return file;
       },
       "the file <dir>/sound.so was refused: other accounts may change it."},
      {"a folder others may change (0777)", false,
       [&](const fs::path& dir) {
         fs::create_directory(dir / "open");
         fs::permissions(dir / "open", fs::perms(0777));
         return copy_into(dir / "open");
       },
       "the folder <dir>/open was refused: other accounts may change it."},
      {"a link to a module in a folder others may change", false,
       [&](const fs::path& dir) {
         fs::create_directory(dir / "open");
         fs::permissions(dir / "open", fs::perms(0777));
         fs::create_symlink(copy_into(dir / "open"), dir / "link.so");
         return dir / "link.so";
       },
       "the folder <dir>/open was refused: other accounts may change it."},
      {"another account's file", true,
       [&](const fs::path& dir) {
         auto file = copy_into(dir);
         EXPECT_EQ(::chown(file.c_str(), testing::kOtherAccount, testing::kOtherAccount), 0);
         return file;
       },
       "the file <dir>/sound.so was refused: it belongs to another account."},
      {"another account's folder", true,
       [&](const fs::path& dir) {
         fs::create_directory(dir / "theirs");
         auto file = copy_into(dir / "theirs");
         EXPECT_EQ(::chown((dir / "theirs").c_str(), testing::kOtherAccount, testing::kOtherAccount), 0);
         return file;
       },
       "the folder <dir>/theirs was refused: it belongs to another account."},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !root) {
      std::cout << "skipped \"" << c.name << "\": only root can give a file to another account\n";
      continue;
    }
    fs::remove_all(beside);
    fs::create_directory(beside);
    fs::permissions(beside, fs::perms(0755));
    auto loaded = load_module("sound", c.plant(beside));
    if (c.refused.empty()) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
      EXPECT_NE(::dlsym(*loaded, "hl_sound_open_default_output"), nullptr) << c.name;
      continue;
    }
    ASSERT_FALSE(loaded) << c.name;
    std::string refused = c.refused;
    refused.replace(refused.find("<dir>"), 5, beside.string());
    EXPECT_EQ(loaded.error(), "The program's sound module was not loaded: " + refused) << c.name;
  }

  // Under the shared /tmp (root's, sticky: nobody may move another's entries)
  // a folder of the owner's counts as the owner's; one of another account's
  // there (the planted /tmp/lib of a program run from /tmp/<dir>/bin) is
  // refused by the rows above.
  fs::permissions(shared, fs::perms(0755));
  auto loaded = load_module("sound", copy_into(shared));
  ASSERT_TRUE(loaded) << loaded.error();
  fs::permissions(shared, fs::perms(0777));
  fs::remove(shared / "sound.so");
  loaded = load_module("sound", copy_into(shared));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "The program's sound module was not loaded: the folder " + shared.string() +
                                " was refused: other accounts may change it.");

  fs::remove_all(beside);
  fs::remove_all(shared);
}

}  // namespace
}  // namespace hl::platform
