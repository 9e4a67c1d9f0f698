#include "platform/file_io.hpp"
#include "platform/testing/file_faults.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "temp_files.hpp"
#include "temp_files_cases.hpp"

namespace hl::platform {
namespace {
namespace fs = std::filesystem;

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(std::getenv("HOME")) / "file_io" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    force_cross_device_moves_for_testing(false);
    mount_for_testing({});
    refuse_for_testing({});
    refuse_unnamed_files_for_testing(false);
    set_write_fault_for_testing({});
  }

  fs::path put(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
    return n;
  }

  fs::path dir_;
};

TEST_F(FileIo, WritesAtOffsetsIntoASizedFileWithoutTruncating) {
  const fs::path p = put("f", "keep");
  auto f = OpenFile::open_for_writing(p, false);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(text_of(p), "keep");  // opening truncated nothing
  ASSERT_TRUE(f->set_length(10));
  ASSERT_TRUE(f->write_at(6, as_bytes("wxyz")));
  ASSERT_TRUE(f->write_at(0, as_bytes("ab")));
  f->close();
  EXPECT_EQ(text_of(p), std::string("abep\0\0wxyz", 10));

  // A write of many pages is made in pieces; every byte lands at its place.
  std::string large(std::size_t{1} << 20 | 3, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + (i >> 12));
  auto g = OpenFile::open_for_writing(p, false);
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->write_at(5, as_bytes(large)));
  g->close();
  EXPECT_EQ(text_of(p), std::string("abep\0", 5) + large);
}

TEST_F(FileIo, AReservedLengthKeepsWhatIsThereAndTakesTheSpace) {
  const fs::path p = put("f", "0123456789");
  auto f = OpenFile::open_for_writing(p, false);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->set_length_reserved(4));
  EXPECT_EQ(text_of(p), "0123");
  ASSERT_TRUE(f->set_length_reserved(1 << 20));
  EXPECT_EQ(fs::file_size(p), 1u << 20);
  EXPECT_EQ(text_of(p).substr(0, 5), std::string("0123\0", 5));
  ASSERT_TRUE(f->set_length_reserved(0));
  EXPECT_EQ(fs::file_size(p), 0u);
  auto huge = f->set_length_reserved(std::uint64_t{1} << 62);
  EXPECT_FALSE(huge) << "no disk has room for 4 EiB";
}

TEST_F(FileIo, ReadsAtOffsetsAndZeroAtTheEnd) {
  const fs::path p = put("f", "0123456789");
  auto f = OpenFile::open_for_reading(p);
  ASSERT_TRUE(f);
  std::uint8_t buf[4];
  EXPECT_EQ(f->read_at(8, buf).value(), 2u);
  EXPECT_EQ(buf[0], '8');
  EXPECT_EQ(f->read_at(10, buf).value(), 0u);
  EXPECT_EQ(f->read_at(99, buf).value(), 0u);
}

TEST_F(FileIo, OpenErrorsAreTheSystemsText) {
  auto r = OpenFile::open_for_reading(dir_ / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(OpenFile::open_for_writing(dir_ / "missing", false));
  auto created = OpenFile::open_for_writing(dir_ / "new", true);
  ASSERT_TRUE(created);
  EXPECT_TRUE(fs::exists(dir_ / "new"));
}

// A file made ahead for an upload: invisible until named, named only where
// nothing is, with what was written before and after.
TEST_F(FileIo, AnUnnamedFileShowsOnlyOnceNamedAndNeverReplaces) {
  auto f = OpenFile::create_unnamed(dir_);
  ASSERT_TRUE(f) << f.error();
  ASSERT_TRUE(f->write_at(0, as_bytes("ahead")));
  EXPECT_EQ(entries(), 0u) << "nothing shows before it is named";
  const fs::path taken = put("taken", "old content");
  auto refused = f->give_name(taken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, MoveRefusal::target_exists);
  EXPECT_EQ(text_of(taken), "old content");
  EXPECT_EQ(entries(), 1u);
  ASSERT_TRUE(f->give_name(dir_ / "named"));
  ASSERT_TRUE(f->set_length(7));
  ASSERT_TRUE(f->write_at(5, as_bytes("!")));
  ASSERT_TRUE(f->start_writeback());
  ASSERT_TRUE(f->sync());
  f->close();
  EXPECT_EQ(text_of(dir_ / "named"), std::string("ahead!\0", 7));
  EXPECT_EQ(entries(), 2u);
  // Named as a made file would be: the same permissions.
  ASSERT_TRUE(OpenFile::open_for_writing(dir_ / "made", true));
  EXPECT_EQ(fs::status(dir_ / "named").permissions(), fs::status(dir_ / "made").permissions());
}

TEST_F(FileIo, AnUnnamedFileNeverNamedLeavesNothing) {
  {
    auto f = OpenFile::create_unnamed(dir_);
    ASSERT_TRUE(f) << f.error();
    ASSERT_TRUE(f->set_length_reserved(1 << 20));
  }
  EXPECT_EQ(entries(), 0u);
  auto missing = OpenFile::create_unnamed(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto f = OpenFile::create_unnamed(dir_);
  ASSERT_TRUE(f);
  auto nowhere = f->give_name(dir_ / "missing" / "f");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind, MoveRefusal::failed);
  EXPECT_EQ(nowhere.error().text, "No such file or directory (os error 2)");
}

TEST_F(FileIo, MoveNeverReplaces) {
  for (bool cross_device : {false, true}) {
    force_cross_device_moves_for_testing(cross_device);
    const fs::path from = put("from", "new content");
    const fs::path taken = put("taken", "old content");
    auto refused = move_file_no_replace(from, taken);
    ASSERT_FALSE(refused) << cross_device;
    EXPECT_EQ(refused.error().kind, MoveRefusal::target_exists);
    EXPECT_EQ(text_of(taken), "old content");
    EXPECT_EQ(text_of(from), "new content");  // left as it was
    ASSERT_TRUE(move_file_no_replace(from, dir_ / "free")) << cross_device;
    EXPECT_EQ(text_of(dir_ / "free"), "new content");
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(entries(), 2u) << "no temporary file is left behind";
    fs::remove(dir_ / "free");
    fs::remove(taken);
  }
}

// A receive folder on FAT, exFAT or a share: no hard links, perhaps no
// no-replace rename either; a file is still never replaced.
TEST_F(FileIo, MoveNeverReplacesWhereTheFileSystemHasNoLinks) {
  for (bool rename_too : {true, false}) {
    for (bool cross_device : {false, true}) {
      refuse_for_testing({.hard_links = false, .no_replace_rename = rename_too});
      force_cross_device_moves_for_testing(cross_device);
      const std::string label = std::string(rename_too ? "rename " : "no rename ") + (cross_device ? "cross" : "same");
      const fs::path from = put("from", "new content");
      const fs::path taken = put("taken", "old content");
      auto refused = move_file_no_replace(from, taken);
      ASSERT_FALSE(refused) << label;
      EXPECT_EQ(refused.error().kind, MoveRefusal::target_exists) << label;
      EXPECT_EQ(text_of(taken), "old content");
      EXPECT_EQ(text_of(from), "new content");
      auto moved = move_file_no_replace(from, dir_ / "free");
      ASSERT_TRUE(moved) << label << ": " << moved.error().text;
      EXPECT_EQ(text_of(dir_ / "free"), "new content");
      EXPECT_FALSE(fs::exists(from));
      EXPECT_EQ(entries(), 2u) << label << ": no temporary file is left behind";
      fs::remove(dir_ / "free");
      fs::remove(taken);
    }
  }
}

// A move that has to copy, stopped at its Nth write by a full disk or by the
// end of the process: nothing under the final name is ever short, the source
// stays whole, and the data is copied once.
TEST_F(FileIo, ACopyStoppedMidwayNeverShowsUnderTheFinalName) {
  struct Case {
    const char* label;
    bool cross_device;
    MoveSupport support;
    std::uint64_t writes;  // of a move that runs to its end
  };
  const Case cases[] = {
      {"another file system", true, {}, 3},
      {"another file system without links", true, {.hard_links = false}, 3},
      {"another file system without links or no-replace rename", true,
       {.hard_links = false, .no_replace_rename = false}, 3},
      {"the same file system without links or no-replace rename", false,
       {.hard_links = false, .no_replace_rename = false}, 0},
  };
  // Three writes of the 1 MiB copy buffer.
  const std::string content = [] {
    std::string s((std::size_t{2} << 20) + 7, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 31 + i / 4096);
    return s;
  }();
  const fs::path to = dir_ / "received.bin";
  // The final name: absent, or the whole file.
  auto never_short = [&](const std::string& label) {
    if (fs::exists(to)) {
      EXPECT_TRUE(text_of(to) == content) << label << ": a short file under the final name";
    }
  };
  auto clean = [&] {
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
  };
  for (const Case& c : cases) {
    force_cross_device_moves_for_testing(c.cross_device);
    refuse_for_testing(c.support);

    std::uint64_t writes = 0;
    set_write_fault_for_testing([&](std::uint64_t) {
      ++writes;
      return true;
    });
    const fs::path from = put("from", content);
    ASSERT_TRUE(move_file_no_replace(from, to)) << c.label;
    EXPECT_EQ(writes, c.writes) << c.label << ": the data is copied once";
    EXPECT_TRUE(text_of(to) == content) << c.label;
    EXPECT_EQ(entries(), 1u) << c.label;
    clean();

    // Every write of the copy, and one past the last (a move with no copy has none).
    for (std::uint64_t n = 1; n <= c.writes + 1; ++n) {
      const std::string label = std::string(c.label) + ", write " + std::to_string(n);
      put("from", content);
      set_write_fault_for_testing([n](std::uint64_t at) { return at != n; });
      auto moved = move_file_no_replace(from, to);
      if (!moved) {
        EXPECT_EQ(moved.error().text, "No space left on device (os error 28)") << label;
        EXPECT_FALSE(fs::exists(to)) << label;
        EXPECT_TRUE(text_of(from) == content) << label << ": the source is left as it was";
        EXPECT_EQ(entries(), 1u) << label << ": the partial copy is removed";
      }
      never_short(label + " failed");
      clean();

      put("from", content);
      EXPECT_EXIT(
          {
            set_write_fault_for_testing([n](std::uint64_t at) {
              if (at == n) std::_Exit(0);  // the process ends before this write
              return true;
            });
            (void)move_file_no_replace(from, to);
            std::_Exit(0);
          },
          ::testing::ExitedWithCode(0), "")
          << label;
      never_short(label + " crashed");
      if (!fs::exists(to)) {
        EXPECT_TRUE(text_of(from) == content) << label << ": the source survives the crash";
      }
      clean();
    }
    set_write_fault_for_testing({});
  }
}

TEST_F(FileIo, AFailedMoveLeavesTheSource) {
  for (bool cross_device : {false, true}) {
    force_cross_device_moves_for_testing(cross_device);
    const fs::path from = put("from", "data");
    auto r = move_file_no_replace(from, dir_ / "no-such-folder" / "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MoveRefusal::failed);
    EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
    EXPECT_EQ(text_of(from), "data");
    auto missing = move_file_no_replace(dir_ / "nothing", dir_ / "y");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, MoveRefusal::failed);
  }
}

// Runs `body` in a child process with user and mount namespaces of its own,
// where `folder` is a tmpfs: another file system mounted inside this one, as
// a drive mounted in a folder of the receive folder. What the child finds it
// writes to `report`, outside the mount. False when this machine makes no
// such namespaces.
bool run_with_folder_mounted(const fs::path& folder, const fs::path& report,
                             const std::function<std::string()>& body) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    auto write_text = [](const char* path, const std::string& text) {
      std::ofstream(path) << text;
    };
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    write_text("/proc/self/setgroups", "deny");
    write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    if (::mount("none", folder.c_str(), "tmpfs", 0, "mode=0700") != 0) ::_exit(77);
    struct stat inner{}, outer{};
    if (::stat(folder.c_str(), &inner) != 0 || ::stat(folder.parent_path().c_str(), &outer) != 0 ||
        inner.st_dev == outer.st_dev)
      ::_exit(77);
    std::ofstream(report) << body();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return false;
  return WEXITSTATUS(status) == 0;
}

// What a move into `folder` (inside a mount) left: where the file went, whether
// it is whole, whether the source went, and any name of the folder the sweep
// got wrong or a copy left.
std::string move_report(const std::expected<fs::path, MoveError>& moved, const fs::path& from,
                        const std::string& content, const fs::path& folder, const std::set<std::string>& expected) {
  std::string report = moved ? "moved to " + moved->filename().string() : "failed: " + moved.error().text;
  if (moved) {
    std::ifstream in(*moved, std::ios::binary);
    report += std::string(std::istreambuf_iterator<char>(in), {}) == content ? ", whole" : ", short";
  }
  report += fs::exists(from) ? ", source kept" : ", source gone";
  for (const auto& wrong : temp_testing::wrongly_swept(folder)) report += ", " + wrong;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    bool planted = false;
    for (const auto& c : temp_testing::leftover_cases()) planted = planted || c.name == name;
    if (!planted && !expected.contains(name)) report += ", left " + name;
  }
  return report;
}

// A file moved into a folder that is another file system than the folder it
// comes from and than the folder above: the copy is staged beside its name,
// so it lands whole under the first free name, and what crashes left there
// goes first.
TEST_F(FileIo, AMoveIntoAFileSystemMountedInsideAnotherLandsWhole) {
  const std::string content(std::size_t{3} << 20, 'm');
  const fs::path from = put("upload.bin", content);
  const fs::path drive = dir_ / "drive";
  fs::create_directories(drive);
  const bool ran = run_with_folder_mounted(drive, dir_ / "report", [&] {
    const fs::path photos = drive / "photos";
    fs::create_directories(photos);
    std::ofstream(photos / "a.jpg") << "taken";
    temp_testing::plant_leftovers(photos);
    auto moved = move_to_first_free_name(from, [&](std::uint64_t n) -> std::optional<fs::path> {
      if (n > 3) return std::nullopt;
      return photos / (n == 0 ? std::string("a.jpg") : "a (" + std::to_string(n) + ").jpg");
    });
    return move_report(moved, from, content, photos, {"a.jpg", "a (1).jpg"});
  });
  if (!ran) GTEST_SKIP() << "this machine makes no user and mount namespaces";
  EXPECT_EQ(text_of(dir_ / "report"), "moved to a (1).jpg, whole, source gone");
}

// The same where a test stands a folder in for the mount, on every way a file
// system may name a file; a copy that fails keeps the source whole and says why.
TEST_F(FileIo, ACopyIsStagedInTheFolderItLandsIn) {
  const fs::path drive = dir_ / "drive";
  const fs::path photos = drive / "photos";
  const std::string content(std::size_t{2} << 20, 'c');
  for (const MoveSupport support : {MoveSupport{}, MoveSupport{.hard_links = false},
                                    MoveSupport{.hard_links = false, .no_replace_rename = false}}) {
    SCOPED_TRACE(std::to_string(support.hard_links) + std::to_string(support.no_replace_rename));
    fs::remove_all(drive);
    fs::create_directories(photos);
    std::ofstream(photos / "a.jpg") << "taken";
    temp_testing::plant_leftovers(photos);
    const fs::path from = put("upload.bin", content);
    fs::permissions(from, fs::perms(0640));
    mount_for_testing(drive);
    refuse_for_testing(support);
    auto moved = move_to_first_free_name(from, [&](std::uint64_t n) -> std::optional<fs::path> {
      return photos / (n == 0 ? std::string("a.jpg") : "a (" + std::to_string(n) + ").jpg");
    });
    EXPECT_EQ(move_report(moved, from, content, photos, {"a.jpg", "a (1).jpg"}),
              "moved to a (1).jpg, whole, source gone");
    EXPECT_EQ(fs::status(photos / "a (1).jpg").permissions(), fs::perms(0640)) << "kept, as a move keeps it";

    put("upload.bin", content);
    set_write_fault_for_testing([](std::uint64_t at) { return at != 2; });
    auto failed = move_file_no_replace(from, photos / "b.jpg");
    set_write_fault_for_testing({});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "No space left on device (os error 28)");
    EXPECT_EQ(move_report(std::unexpected(failed.error()), from, content, photos, {"a.jpg", "a (1).jpg"}),
              "failed: No space left on device (os error 28), source kept");
    EXPECT_TRUE(text_of(from) == content) << "the bytes are kept";
    mount_for_testing({});
    refuse_for_testing({});
  }
}

// Another account that may write the folder a copy lands in swaps every
// hidden name it sees for a link to a file of the user's: the copy is written
// and named through the descriptor it was made with, so the link's target
// never gets a byte, and what lands is the whole file or nothing.
TEST_F(FileIo, ARacerSwappingTheCopysNameForALinkGetsNoByteIntoItsTarget) {
  const fs::path drive = dir_ / "drive";
  const fs::path shared = drive / "shared";
  const fs::path victim = put("victim.txt", "the user's own");
  const std::string content(std::size_t{1} << 20, 'p');
  struct Case {
    const char* label;
    MoveSupport support;
    bool unnamed;
  };
  for (const Case& c : {Case{"links", {}, false}, Case{"no links", {.hard_links = false}, false},
                        Case{"no links, no rename", {.hard_links = false, .no_replace_rename = false}, false},
                        Case{"unnamed files", {}, true}}) {
    SCOPED_TRACE(c.label);
    fs::remove_all(drive);
    fs::create_directories(shared);
    mount_for_testing(drive);
    refuse_for_testing(c.support);
    refuse_unnamed_files_for_testing(!c.unnamed);
    std::atomic<int> swapped{0};
    {
      std::jthread racer([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          std::error_code ec;
          for (fs::directory_iterator it(shared, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!name.starts_with('.') || name.find(".tmp-") == std::string::npos || it->is_symlink(ec)) continue;
            if (::rename(it->path().c_str(), (it->path().string() + "~").c_str()) != 0) continue;
            if (::symlink(victim.c_str(), it->path().c_str()) == 0) ++swapped;
          }
        }
      });
      for (int i = 0; i < 20; ++i) {
        const fs::path from = put("upload.bin", content);
        auto moved = move_to_first_free_name(from, [&](std::uint64_t n) -> std::optional<fs::path> {
          if (n > 100) return std::nullopt;
          return shared / ("photo-" + std::to_string(n) + ".jpg");
        });
        if (moved) {
          EXPECT_FALSE(fs::is_symlink(*moved)) << *moved;
          EXPECT_TRUE(text_of(*moved) == content) << *moved;
        } else {
          EXPECT_TRUE(text_of(from) == content) << "a failed move keeps its source";
        }
      }
    }
    EXPECT_EQ(text_of(victim), "the user's own") << swapped.load() << " names swapped";
    refuse_unnamed_files_for_testing(false);
  }
}

}  // namespace
}  // namespace hl::platform
