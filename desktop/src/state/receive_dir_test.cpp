/*
 * Follows one custom receive folder through being set, deleted from disk and cleared, checking the
 * effective folder and the list of roots.
 */
#include "state/receive_dir.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace hl {
namespace {
namespace fs = std::filesystem;

TEST(ReceiveFolder, CustomFallsBackWhenMissing) {
  // temp_directory_path() fails when the folder named by TMPDIR does not exist, so it is made
  // first.
  if (const char* tmp = std::getenv("TMPDIR")) fs::create_directories(tmp);
  fs::path custom = fs::temp_directory_path() / "hl-recv-custom";
  fs::create_directories(custom);
  fs::path def = default_receive_dir();
  EXPECT_FALSE(def.empty());

  set_custom_receive_dir(custom);
  EXPECT_EQ(custom_receive_dir(), custom);
  EXPECT_EQ(effective_receive_dir(), custom);
  EXPECT_EQ(receive_roots(), (std::vector<fs::path>{custom, def}));

  fs::remove_all(custom);  // deleted while running: back to the default, listed once
  EXPECT_EQ(effective_receive_dir(), def);
  EXPECT_EQ(receive_roots(), (std::vector<fs::path>{def}));
  EXPECT_EQ(custom_receive_dir(), custom);  // the setting itself is unchanged

  // The override is shared by the whole process, so it is cleared for whatever runs next.
  set_custom_receive_dir(std::nullopt);
  EXPECT_EQ(custom_receive_dir(), std::nullopt);
}

}  // namespace
}  // namespace hl
