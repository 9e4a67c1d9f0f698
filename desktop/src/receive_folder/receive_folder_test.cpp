/*
 * Runs the receive folder's functions against real files and compares exact paths and error texts.
 * Each test works in a directory of its own under HOME, with an empty inbox that the fixture
 * installs as the process-wide custom receive folder. The functions that find, rename and describe
 * take no folder argument, so that setting is how they reach the inbox, and it is cleared
 * afterwards so that it doesn't leak into the next test.
 */
#include "receive_folder/receive_folder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "state/receive_dir.hpp"

namespace hl::receive_folder {
namespace {
namespace fs = std::filesystem;

class ReceiveFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME must be set, as its value goes straight into a path. The test's name keeps the
    // directories apart, and remove_all clears what an earlier run left.
    root_ = fs::path(std::getenv("HOME")) / "receive" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    receive_ = root_ / "inbox";
    fs::create_directories(receive_);
    set_custom_receive_dir(receive_);
  }
  void TearDown() override { set_custom_receive_dir(std::nullopt); }

  static void write(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  fs::path root_, receive_;
};

TEST_F(ReceiveFolder, TheDescription) {
  auto info = receive_dir_info();
  EXPECT_EQ(info["custom"], true);
  EXPECT_EQ(info["missing"], false);
  EXPECT_EQ(info["path"], receive_.string());
  EXPECT_EQ(info["default_path"], default_receive_dir().string());
  // This folder is set but never made: the description reports it missing and gives the default
  // folder as the path in use.
  set_custom_receive_dir(root_ / "gone");
  info = receive_dir_info();
  EXPECT_EQ(info["missing"], true);
  EXPECT_EQ(info["path"], default_receive_dir().string());
}

TEST_F(ReceiveFolder, FilesAreFoundByPlainNameOnlyAndOnlyInside) {
  write(receive_ / "a.txt");
  write(receive_ / "one" / "two" / "three" / "deep.txt");
  write(receive_ / "one" / "two" / "three" / "four" / "deeper.txt");
  write(root_ / "secret.txt");
  // Both links sit inside the inbox but lead out of it: "link.txt" is itself a link to the outside
  // file, while "up" would let a search that follows folder links meet secret.txt under its plain
  // name.
  fs::create_symlink(root_ / "secret.txt", receive_ / "link.txt");
  fs::create_directory_symlink(root_, receive_ / "up");
  const std::pair<std::string, std::optional<fs::path>> rows[] = {
      {"a.txt", receive_ / "a.txt"},
      {"deep.txt", receive_ / "one" / "two" / "three" / "deep.txt"},  // three levels below: found
      {"deeper.txt", std::nullopt},                                 // four levels below: not searched
      {"../secret.txt", std::nullopt},                              // no separators
      {"up/secret.txt", std::nullopt},
      {"..", std::nullopt},
      {"", std::nullopt},
      {"link.txt", std::nullopt},    // a link that leads out
      {"secret.txt", std::nullopt},  // found through the "up" link, outside
      {"nothing.txt", std::nullopt},
  };
  for (const auto& [name, found] : rows) EXPECT_EQ(resolve_received_file(name), found) << name;
}

TEST_F(ReceiveFolder, Rename) {
  write(receive_ / "a.txt", "content");
  write(receive_ / "taken.txt");
  // The outer spaces are dropped and ":" and "?" each become "_", so the stored name differs from
  // the one asked for and is what the call returns.
  EXPECT_EQ(rename_received_file("a.txt", " a:b?.txt ").value(), "a_b_.txt");
  EXPECT_TRUE(fs::exists(receive_ / "a_b_.txt"));
  EXPECT_EQ(rename_received_file("a_b_.txt", "taken.txt").error(), "A file with that name already exists.");
  // A file's own present name counts as taken too.
  EXPECT_EQ(rename_received_file("a_b_.txt", "a_b_.txt").error(), "A file with that name already exists.");
  EXPECT_EQ(rename_received_file("a_b_.txt", "   ").error(), "Name can't be empty.");
  // Only the separators are replaced, the dots stay: "../../out.txt" becomes one plain name and
  // the file remains in the inbox.
  EXPECT_EQ(rename_received_file("a_b_.txt", "../../out.txt").value(), ".._.._out.txt");
  EXPECT_TRUE(fs::exists(receive_ / ".._.._out.txt"));
  EXPECT_EQ(rename_received_file("missing.txt", "x").error(), kNotFound);
}

TEST_F(ReceiveFolder, ChosenFolders) {
  EXPECT_EQ(check_chosen_folder("relative/dir").error(), "That folder doesn't exist.");
  EXPECT_EQ(check_chosen_folder(root_ / "missing").error(), "That folder doesn't exist.");
  auto ok = check_chosen_folder(receive_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(**ok, receive_);
  EXPECT_TRUE(fs::is_empty(receive_)) << "no probe file is left";
  // The default folder has to exist first, since a missing folder is refused before anything else
  // can be learned about it.
  fs::create_directories(default_receive_dir());
  EXPECT_EQ(check_chosen_folder(default_receive_dir()).value(), std::nullopt) << "the default is followed again";

  fs::create_directories(root_ / "Windows" / "System32");
  ::setenv("windir", (root_ / "Windows/").string().c_str(), 1);
  for (const fs::path& p : {root_ / "Windows", root_ / "Windows" / "System32"})
    EXPECT_EQ(check_chosen_folder(p).error(), "Pick a regular folder; system and startup folders aren't allowed.");
  ::unsetenv("windir");
  // The variable is unset again by now, so this refusal has to come from the folder names in the
  // path, and it covers folders below StartUp as well.
  fs::create_directories(root_ / "Start Menu" / "Programs" / "StartUp" / "x");
  EXPECT_EQ(check_chosen_folder(root_ / "Start Menu" / "Programs" / "StartUp" / "x").error(),
            "Pick a regular folder; system and startup folders aren't allowed.");
}

// The check leaves nothing in the folder, and one that passed a moment ago
// never stands for a folder that can no longer be written.
TEST_F(ReceiveFolder, TheCheckLeavesNothingAndSeesEveryChange) {
  ASSERT_TRUE(check_receive_folder());
  ASSERT_TRUE(check_receive_folder());
  EXPECT_TRUE(fs::is_empty(receive_));
  // Permission bits don't hold root back, so the refusal below could not be brought about.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write every folder";
  fs::permissions(receive_, fs::perms::owner_read | fs::perms::owner_exec);
  auto refused = check_receive_folder();
  // Write permission comes back before the assertion, which may end the test early and would leave
  // the folder read-only.
  fs::permissions(receive_, fs::perms::owner_all);
  ASSERT_FALSE(refused) << "within moments of a check that passed";
  EXPECT_NE(refused.error().find("Permission denied (os error 13)"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace hl::receive_folder
