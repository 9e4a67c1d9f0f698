/*
 * Points XDG_CONFIG_HOME and XDG_DATA_HOME at a temporary home and checks what
 * unusable_data_folder() returns for missing, present and blocked folders. The fixture makes the
 * two parents alone, so each test decides what stands at the Harborlume level below them. The
 * sentences are compared whole, so new wording in data_folders.cpp fails here.
 */
#include "app/data_folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace hl::app {
namespace {
namespace fs = std::filesystem;

// The data folders of a home made for the case, the variables put back after it.
class DataFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // A std::string can't be built from a null pointer, so an unset variable is kept as empty
    // text.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) saved_.emplace_back(name, std::getenv(name) ? std::getenv(name) : "");
    home_ = fs::path(::testing::TempDir()) / "data-folders";
    // The path is the same on each run, so leftovers of a run that never reached TearDown go
    // first.
    fs::remove_all(home_);
    fs::create_directories(home_ / "config");
    fs::create_directories(home_ / "data");
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    fs::remove_all(home_);
  }
  fs::path home_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(DataFolders, MissingOrUsableFoldersLetTheStartGoOn) {
  EXPECT_EQ(unusable_data_folder(), std::nullopt) << "not made yet";
  fs::create_directories(home_ / "config" / "Harborlume");
  fs::create_directories(home_ / "data" / "Harborlume");
  EXPECT_EQ(unusable_data_folder(), std::nullopt);
}

TEST_F(DataFolders, AFolderThatCantBeUsedEndsTheStartWithASentence) {
  // A file where the local data folder, or one above it, should be.
  std::ofstream(home_ / "data" / "Harborlume") << "x";
  // The roaming folder is looked at first and is merely missing, so the answer is about the local
  // one.
  EXPECT_EQ(unusable_data_folder(), "The data folder " + (home_ / "data" / "Harborlume").string() +
                                        " can't be used (it is not a folder); Harborlume can't start without it.");
  fs::remove(home_ / "data" / "Harborlume");
  fs::remove_all(home_ / "config");
  std::ofstream(home_ / "config") << "x";
  // With a file as the parent, stat fails with ENOTDIR (20 on Linux) and not ENOENT, so the folder
  // counts as unusable, not as missing.
  EXPECT_EQ(unusable_data_folder(), "The data folder " + (home_ / "config" / "Harborlume").string() +
                                        " can't be used (Not a directory (os error 20)); Harborlume can't start without it.");
}

}  // namespace
}  // namespace hl::app
