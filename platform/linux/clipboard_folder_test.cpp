/*
 * Checks the folder-backed clipboard by calling its public interface and then looking at the files
 * it leaves on disk. The fixture points HL_CLIPBOARD_DIR at a folder of the running test, so the
 * calls and the direct file checks meet in the same place. Formats are set inside a block, loop
 * body or lambda, whose end closes the opening before the files, the counter or a further opening
 * are examined. The last test forks a child that exits without destructors, to leave the files of
 * a crash behind.
 */
#include "platform/clipboard.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_files_cases.hpp"

namespace hl::platform {
namespace {
namespace fs = std::filesystem;

class ClipboardFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME must be set, since a path cannot be built from the null that getenv gives otherwise.
    // The test's name keeps tests run side by side in separate folders.
    dir_ = fs::path(std::getenv("HOME")) / ("clip-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A run that died before TearDown may have left this folder; the tests that expect a counter
    // of 0 need it gone.
    fs::remove_all(dir_);
    ::setenv("HL_CLIPBOARD_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("HL_CLIPBOARD_DIR");
    fs::remove_all(dir_);
  }
  // A missing file reads as an empty string, so comparing with non-empty text also proves that the
  // file exists.
  std::string file(std::string_view name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir_;
};

TEST_F(ClipboardFolder, FolderIsTheSettingOrTheDefault) {
  EXPECT_EQ(clipboard_dir(), dir_);
  ::setenv("HL_CLIPBOARD_DIR", "relative/dir", 1);
  // A relative setting is not followed: the default under XDG_DATA_HOME, which must be set here,
  // is expected instead.
  EXPECT_EQ(clipboard_dir(), fs::path(std::getenv("XDG_DATA_HOME")) / "Harborlume" / "clipboard");
}

TEST_F(ClipboardFolder, SetWritesOneFilePerFormatAndAdvancesTheCounter) {
  EXPECT_EQ(clipboard_sequence_number(), 0u);
  {
    auto clip = ClipboardAccess::open();
    ASSERT_TRUE(clip) << clip.error();
    ASSERT_TRUE(clip->empty());
    ASSERT_TRUE(clip->set(kFormatHtml, as_bytes("<b>x</b>")));
    ASSERT_TRUE(clip->set(kFormatPng, as_bytes("png bytes")));
  }
  EXPECT_EQ(fs::status(dir_).permissions(), fs::perms::owner_all);  // private to the user
  EXPECT_EQ(fs::status(dir_ / "PNG").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(file("HTML Format"), "<b>x</b>");
  EXPECT_EQ(file("PNG"), "png bytes");
  // One empty and two sets in a single opening count as one change: 0 becomes 1, not 3.
  EXPECT_EQ(clipboard_sequence_number(), 1u);
  {
    auto clip = ClipboardAccess::open();
    ASSERT_TRUE(clip);
    EXPECT_TRUE(clip->available(kFormatPng));
    EXPECT_FALSE(clip->available(kFormatUnicodeText));
    EXPECT_EQ(to_string(*clip->get(kFormatPng)), "png bytes");
    EXPECT_FALSE(clip->get(kFormatUnicodeText));
    ASSERT_TRUE(clip->empty());
  }
  EXPECT_FALSE(fs::exists(dir_ / "PNG"));
  // Emptying alone is a change too, so the second opening takes the counter from 1 to 2.
  EXPECT_EQ(clipboard_sequence_number(), 2u);
  // Only our own files are there: no temporary file is left behind.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_TRUE(e.path().filename() == ".lock" || e.path().filename() == ".sequence") << e.path();
}

TEST_F(ClipboardFolder, AFileSetOverAnotherHoldsTheNewBytesAndIsSeen) {
  // Each call is an opening of its own, closed on return. A failed ASSERT leaves only this lambda,
  // not the test.
  const auto set_png = [](std::string_view bytes) {
    auto clip = ClipboardAccess::open();
    ASSERT_TRUE(clip) << clip.error();
    ASSERT_TRUE(clip->set(kFormatPng, as_bytes(bytes)));
  };
  set_png("first");
  auto watch = ClipboardWatch::start();
  ASSERT_TRUE(watch) << watch.error();
  set_png("second, longer");  // the file and the counter both replace existing ones
  EXPECT_EQ(file("PNG"), "second, longer");
  EXPECT_EQ(clipboard_sequence_number(), 2u);
  // Only a lower bound, because one set replaces two files and the test does not fix how many
  // changes a wait reports.
  EXPECT_GE((*watch)->wait(), 1);
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_TRUE(e.path().filename() == ".lock" || e.path().filename() == ".sequence" || e.path().filename() == "PNG")
        << e.path();
}

TEST_F(ClipboardFolder, APreparedFormatIsNoPartOfTheClipboardUntilSetAndCanBeSetAgain) {
  auto prepared = PreparedFormat::write(kFormatPng, as_bytes("written ahead"));
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_FALSE(fs::exists(dir_ / "PNG"));
  for (int opening = 0; opening < 2; ++opening) {  // a busy clipboard is emptied and set anew
    auto clip = ClipboardAccess::open();
    ASSERT_TRUE(clip);
    ASSERT_TRUE(clip->empty());
    ASSERT_TRUE(clip->set(*prepared)) << opening;
  }
  EXPECT_EQ(file("PNG"), "written ahead");
  {
    // A picture's megabytes are freed beside the rest, and are gone once closed.
    auto clip = ClipboardAccess::open();
    ASSERT_TRUE(clip);
    // 2 << 20 is 2,097,152 bytes, each 7. Without an empty first, the PNG set above stays beside
    // it.
    ASSERT_TRUE(clip->set(kFormatDibV5, Bytes(2 << 20, 7)));
  }
  {
    auto clip = ClipboardAccess::open();
    ASSERT_TRUE(clip);
    ASSERT_TRUE(clip->empty());
    EXPECT_FALSE(clip->available(kFormatDibV5));
    ASSERT_TRUE(clip->set(*prepared));
  }
  prepared = std::unexpected(std::string("dropped"));  // its own file goes, the clipboard's stays
  EXPECT_EQ(file("PNG"), "written ahead");
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_TRUE(e.path().filename() == ".lock" || e.path().filename() == ".sequence" || e.path().filename() == "PNG")
        << e.path();
  EXPECT_FALSE(PreparedFormat::write("../escape", as_bytes("x")));
}

// A format written in parts as they become known, in any order: no part of
// the clipboard until set, then exactly its bytes.
TEST_F(ClipboardFolder, AReservedFormatIsWrittenInPartsAndSet) {
  const std::string whole = "0123456789abcdef";
  auto reserved = PreparedFormat::reserve(kFormatDibV5, whole.size());
  ASSERT_TRUE(reserved) << reserved.error();
  // Written back to front as 12 to 16, 4 to 12 and 0 to 4, which covers the 16 bytes exactly once.
  for (std::size_t from : {12u, 4u, 0u}) {
    const std::size_t to = from == 12 ? 16 : from == 4 ? 12 : 4;
    ASSERT_TRUE(reserved->write_at(from, as_bytes(std::string_view(whole).substr(from, to - from))));
  }
  // These 12 bytes would end at 22, beyond the reserved 16. Offset 17 already lies outside, so
  // even an empty write there is refused.
  EXPECT_FALSE(reserved->write_at(10, as_bytes("past the end")));
  EXPECT_FALSE(reserved->write_at(17, as_bytes("")));
  EXPECT_FALSE(fs::exists(dir_ / "CF_DIBV5"));
  {
    auto clip = ClipboardAccess::open();
    ASSERT_TRUE(clip);
    ASSERT_TRUE(clip->empty());
    ASSERT_TRUE(clip->set(*reserved));
  }
  EXPECT_EQ(file("CF_DIBV5"), whole);
  EXPECT_FALSE(PreparedFormat::reserve("../escape", 4));
  reserved = std::unexpected(std::string("dropped"));
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_TRUE(e.path().filename() == ".lock" || e.path().filename() == ".sequence" ||
                e.path().filename() == "CF_DIBV5")
        << e.path();
}

TEST_F(ClipboardFolder, ReadingOnlyLeavesTheCounter) {
  { auto clip = ClipboardAccess::open(); ASSERT_TRUE(clip); (void)clip->get(kFormatPng); }
  EXPECT_EQ(clipboard_sequence_number(), 0u);
}

TEST_F(ClipboardFolder, OnlyOneOpenerAtATime) {
  auto first = ClipboardAccess::open();
  ASSERT_TRUE(first);
  std::optional<std::string> second_error;
  // The join ends the second attempt while the first opening is still held, and makes second_error
  // readable without a lock. Had the second opening succeeded, the optional would stay empty and
  // the comparison would fail.
  std::thread([&] {
    auto second = ClipboardAccess::open();
    if (!second) second_error = second.error();
  }).join();
  EXPECT_EQ(second_error, "The clipboard is held open by another program.");
}

TEST_F(ClipboardFolder, FormatNamesCannotLeaveTheFolder) {
  auto clip = ClipboardAccess::open();
  ASSERT_TRUE(clip);
  // Besides paths and the empty name, this covers .lock and .sequence, which the folder uses for
  // itself and a format must not overwrite.
  for (std::string_view bad : {"../escape", ".lock", ".sequence", "", "a/b"})
    EXPECT_FALSE(clip->set(bad, as_bytes("x"))) << bad;
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape"));
}

TEST_F(ClipboardFolder, WatchSeesAFileWrittenOnThePcAndStops) {
  // SetUp removed the folder and an ofstream creates no directories, so the writes below rely on
  // start() having made it.
  auto watch = ClipboardWatch::start();
  ASSERT_TRUE(watch) << watch.error();
  // The length 6 is given because the text holds zero bytes; without it the string would end after
  // "h". The temporary stream closes with the statement, so the bytes are written before the wait.
  std::ofstream(dir_ / "CF_UNICODETEXT", std::ios::binary) << std::string("h\0i\0\0\0", 6);
  std::ofstream(dir_ / "unrelated.txt") << "ignored";
  EXPECT_GE((*watch)->wait(), 1);
  (*watch)->stop();
  // Once stopped, a wait returns 0 instead of blocking for another change.
  EXPECT_EQ((*watch)->wait(), 0);
}

// A crash leaves what it wrote ahead or emptied away under hidden names; the
// folder's first use in the next process removes them, whichever step comes
// first (the listener's watch, an opening, a format written ahead).
TEST_F(ClipboardFolder, TheFirstUseRemovesWhatACrashLeft) {
  enum class FirstUse { watch, open, prepare };
  for (const FirstUse use : {FirstUse::watch, FirstUse::open, FirstUse::prepare}) {
    SCOPED_TRACE(static_cast<int>(use));
    // All three rounds run in one process, so each takes a new folder to have a first use of its
    // own.
    dir_ = fs::path(std::getenv("HOME")) / ("clip-crash-" + std::to_string(static_cast<int>(use)));
    fs::remove_all(dir_);
    ::setenv("HL_CLIPBOARD_DIR", dir_.c_str(), 1);
    // A process that wrote a picture ahead and died before it was set.
    const pid_t crashed = ::fork();
    ASSERT_GE(crashed, 0);
    if (crashed == 0) {
      auto prepared = PreparedFormat::write(kFormatPng, as_bytes("written ahead"));
      ::_exit(prepared ? 0 : 1);  // no destructor runs, as in a crash
    }
    int status = 0;
    // Waiting for the child makes sure its process is gone before the folder is used again; exit
    // code 0 confirms that it did write its file.
    ASSERT_EQ(::waitpid(crashed, &status, 0), crashed);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The writer's process id is part of the hidden name. The closing dash keeps id 432 from
    // matching a file of 4321.
    const std::string left = ".PNG.tmp-" + std::to_string(crashed) + "-";
    auto left_there = [&] {
      for (const auto& e : fs::directory_iterator(dir_))
        if (e.path().filename().string().starts_with(left)) return true;
      return false;
    };
    // Without this check the later EXPECT_FALSE would also pass if the child had left nothing.
    ASSERT_TRUE(left_there());
    temp_testing::plant_leftovers(dir_);

    // Only the chosen branch is evaluated, so nothing else touches the folder first. The watch or
    // opening is a temporary, gone at the end of the statement.
    const bool used = use == FirstUse::watch  ? ClipboardWatch::start().has_value()
                      : use == FirstUse::open ? ClipboardAccess::open().has_value()
                                              : PreparedFormat::write(kFormatHtml, as_bytes("x")).has_value();
    EXPECT_TRUE(used);
    EXPECT_FALSE(left_there());
    EXPECT_EQ(temp_testing::wrongly_swept(dir_), std::vector<std::string>{});
    fs::remove_all(dir_);
  }
}

}  // namespace
}  // namespace hl::platform
