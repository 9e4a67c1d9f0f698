#include "platform/files.hpp"
#include "platform/testing/file_faults.hpp"

#include "temp_files.hpp"
#include "temp_files_cases.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace hl::platform {
namespace {
namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    dir_ = fs::path(home) / "files" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fail_nth_file_step_for_testing(0); }

  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  // What read_file gives, after checking that read_file_once gives the same.
  static std::string text_of(const fs::path& p) {
    auto r = read_file(p);
    std::string text = r ? to_string(*r) : "<" + r.error() + ">";
    auto once = read_file_once(p);
    EXPECT_EQ(once ? std::string(once->text()) : "<" + once.error() + ">", text) << p;
    return text;
  }

  fs::path dir_;
};

TEST_F(Files, WriteThenReadRoundTrips) {
  // The last, past 2 MiB, is read into memory in whole units of 2 MiB.
  const std::string contents[] = {"", "x", std::string(200000, 'q'), std::string("\0\1\2", 3),
                                  std::string((std::size_t{2} << 20) + 1, 'r')};
  for (const auto& content : contents) {
    ASSERT_TRUE(write_file_atomic(dir_ / "f.json", content));
    EXPECT_EQ(text_of(dir_ / "f.json"), content);
  }
  Bytes raw = {0, 255, 7};
  ASSERT_TRUE(write_file_atomic(dir_ / "f.bin", ByteView(raw)));
  EXPECT_EQ(*read_file(dir_ / "f.bin"), raw);
  EXPECT_EQ(names(), (std::set<std::string>{"f.bin", "f.json"}));  // no temporary file left
}

TEST_F(Files, ModeIsAppliedOrKept) {
  ASSERT_TRUE(write_file_atomic(dir_ / "secret", "a", {.mode = fs::perms::owner_read | fs::perms::owner_write}));
  EXPECT_EQ(mode_of(dir_ / "secret"), 0600u);
  ASSERT_TRUE(write_file_atomic(dir_ / "secret", "b"));  // replacing keeps the mode
  EXPECT_EQ(mode_of(dir_ / "secret"), 0600u);
  EXPECT_EQ(text_of(dir_ / "secret"), "b");
}

TEST_F(Files, ConcurrentWritersNeverMix) {
  const std::string a(100000, 'a'), b(100000, 'b');
  {
    std::vector<std::jthread> writers;
    for (const std::string* content : {&a, &b, &a, &b}) {
      writers.emplace_back([&, content] {
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(dir_ / "shared.json", *content));
      });
    }
  }
  const std::string last = text_of(dir_ / "shared.json");
  EXPECT_TRUE(last == a || last == b);
  EXPECT_EQ(names(), (std::set<std::string>{"shared.json"}));
}

TEST_F(Files, EveryFailingStepLeavesOldContentAndNoTemporaryFile) {
  ASSERT_TRUE(write_file_atomic(dir_ / "config.json", "old"));
  int n = 1;
  for (;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 50);
    fail_nth_file_step_for_testing(n);
    auto r = write_file_atomic(dir_ / "config.json", "new content");
    fail_nth_file_step_for_testing(0);
    if (r) break;
    EXPECT_EQ(r.error(), "Input/output error (os error 5)");
    EXPECT_EQ(text_of(dir_ / "config.json"), "old");
    EXPECT_EQ(names(), (std::set<std::string>{"config.json"}));
  }
  EXPECT_GT(n, 4);  // open, chmod, write, fsync, close and rename were each failed once
  EXPECT_EQ(text_of(dir_ / "config.json"), "new content");
}

TEST_F(Files, ErrorsAreTheSystemsTexts) {
  fs::create_directories(dir_ / "folder");
  struct Row {
    fs::path path;
    const char* error;
  } rows[] = {
      {dir_ / "missing", "No such file or directory (os error 2)"},
      {dir_ / "folder", "Is a directory (os error 21)"},
  };
  for (const auto& row : rows) EXPECT_EQ(text_of(row.path), "<" + std::string(row.error) + ">");
  // A file whose size the system does not give ahead.
  EXPECT_NE(text_of("/proc/self/cmdline"), "");
  auto w = write_file_atomic(dir_ / "no" / "such" / "dir" / "f", "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "No such file or directory (os error 2)");
  auto over_folder = write_file_atomic(dir_ / "folder", "x");
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
}

TEST_F(Files, MakeDirs) {
  EXPECT_TRUE(make_dirs(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(make_dirs(dir_ / "a" / "b" / "c"));
  ASSERT_TRUE(write_file_atomic(dir_ / "plain", "x"));
  auto r = make_dirs(dir_ / "plain" / "sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

TEST_F(Files, PrivateFoldersAreTheUsersOnly) {
  // Missing folders are made 0700; an existing parent (the user's) keeps its mode.
  fs::permissions(dir_, fs::perms(0755));
  ASSERT_TRUE(make_private_dirs(dir_ / "a" / "Harborlume"));
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "Harborlume"), 0700u);
  EXPECT_EQ(mode_of(dir_), 0755u);
  // A folder an older version made 0755 is tightened; its content is kept.
  fs::create_directories(dir_ / "old");
  fs::permissions(dir_ / "old", fs::perms(0755));
  ASSERT_TRUE(write_file_atomic(dir_ / "old" / "config.json", "{}"));
  ASSERT_TRUE(make_private_dirs(dir_ / "old"));
  EXPECT_EQ(mode_of(dir_ / "old"), 0700u);
  EXPECT_EQ(text_of(dir_ / "old" / "config.json"), "{}");
  ASSERT_TRUE(write_file_atomic(dir_ / "plain", "x"));
  auto r = make_private_dirs(dir_ / "plain");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

TEST_F(Files, LeftoversOfDeadWritersAreRemoved) {
  // Above the kernel's largest process id: no such process can run.
  const std::string dead = "4999999", alive = std::to_string(::getpid());
  const std::pair<std::string, bool> rows[] = {
      {"config.json.tmp-" + dead + "-0", false},
      {"session.json.tmp-" + dead + "-17", false},
      {"page-bridge.json.tmp-" + dead + "-3", false},
      {"config.json.tmp-" + alive + "-2", true},  // a write in flight
      {"config.json.tmp-1-0", true},             // a process that runs (init)
      {"config.json", true},
      {"config.json.tmp-" + dead, true},  // not a name we pick
      {"config.json.tmp-x-1", true},
      {"notes.tmp", true},
      {".tmp-" + dead + "-0", true},
  };
  for (const auto& [name, kept] : rows) ASSERT_TRUE(write_file_atomic(dir_ / name, "x"));
  fs::create_directories(dir_ / "sub");
  ASSERT_TRUE(write_file_atomic(dir_ / "sub" / ("config.json.tmp-" + dead + "-0"), "x"));
  // Without the leading dot such a name is ours only in the program's own folder.
  EXPECT_EQ(remove_temp_leftovers(dir_), 0u);
  EXPECT_EQ(remove_temp_leftovers(dir_, {.earlier_plain_names = true}), 3u);
  for (const auto& [name, kept] : rows) EXPECT_EQ(fs::exists(dir_ / name), kept) << name;
  EXPECT_TRUE(fs::exists(dir_ / "sub" / ("config.json.tmp-" + dead + "-0")));  // only the folder itself
  EXPECT_EQ(remove_temp_leftovers(dir_ / "absent"), 0u);
}

// The one sweep of every folder our temporary files are written in.
TEST_F(Files, TheSweepRemovesTheLeftoversOfDeadProcessesOnly) {
  temp_testing::plant_leftovers(dir_);
  const std::string dead = ".photo.jpg.tmp-4999999-7";
  fs::create_directory(dir_ / dead);                                   // a folder
  fs::create_symlink(dir_ / "photo.jpg", dir_ / ".link.tmp-4999999-8");  // a link
  EXPECT_EQ(remove_temp_leftovers(dir_), 5u);
  EXPECT_EQ(temp_testing::wrongly_swept(dir_), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(dir_ / dead));
  EXPECT_TRUE(fs::is_symlink(dir_ / ".link.tmp-4999999-8"));
}

// A move into a folder of the receive folder stages its copy there: the
// sweep enters the folders of this account, as deep as it is told, and
// never a link to a folder.
TEST_F(Files, TheSweepEntersTheFoldersOfThisAccount) {
  const fs::path album = dir_ / "Album", deeper = album / "2024", deepest = deeper / "x";
  fs::create_directories(deepest);
  for (const auto& d : {dir_, album, deeper, deepest}) temp_testing::plant_leftovers(d);
  fs::create_directory_symlink(deepest, album / "linked");  // two levels down through the link
  EXPECT_EQ(remove_temp_leftovers(dir_, {.folder_levels = 2}), 15u);
  for (const auto& d : {dir_, album, deeper})
    EXPECT_EQ(temp_testing::wrongly_swept(d), std::vector<std::string>{}) << d;
  EXPECT_EQ(temp_testing::wrongly_swept(deepest).size(), 5u) << "three levels down, and through a link: not entered";
}

// Our temporary files: hidden, beside their file, private, close-on-exec,
// within one name's limit; an atomic write through one still gives the file
// the mode it had.
TEST_F(Files, TemporaryFilesAreHiddenPrivateAndBesideTheirFile) {
  auto made = create_temp_beside(dir_ / "config.json");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->path.parent_path(), dir_);
  EXPECT_TRUE(std::regex_match(made->path.filename().string(),
                               std::regex("\\.config\\.json\\.tmp-" + std::to_string(::getpid()) + "-[0-9a-f]{16}")))
      << made->path;
  EXPECT_EQ(mode_of(made->path), 0600u);
  EXPECT_NE(::fcntl(made->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  // Names another account could guess (the counters of the version before)
  // stop nothing: the scheme's names are random.
  for (int n = 0; n < 3000; ++n)
    std::ofstream(dir_ / (".photo.jpg.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n))) << "planted";
  EXPECT_TRUE(create_temp_beside(dir_ / "photo.jpg"));
  EXPECT_NE(temp_name_beside(dir_ / "photo.jpg"), temp_name_beside(dir_ / "photo.jpg"));
  std::string long_name;
  while (long_name.size() < 254) long_name += "\xc3\xa9";  // é
  const fs::path cut = temp_name_beside(dir_ / long_name);
  EXPECT_LE(cut.filename().native().size(), 255u);
  EXPECT_TRUE(cut.filename().native().starts_with(".\xc3\xa9"));
  EXPECT_NE(cut.filename().native().find("\xc3\xa9.tmp-"), std::string::npos) << "cut at a character's start";

  ASSERT_TRUE(write_file_atomic(dir_ / "kept.json", "{}"));
  fs::permissions(dir_ / "kept.json", fs::perms(0640));
  ASSERT_TRUE(write_file_atomic(dir_ / "kept.json", "{\"a\":1}"));
  EXPECT_EQ(mode_of(dir_ / "kept.json"), 0640u);
}

// What the program makes has the mode it sets, whatever the umask (a shared
// group's 002, a session's 000): its own folders and files the user's alone,
// the desktop's shared ones readable, none writable by another account.
TEST_F(Files, ModesAreSetWhateverTheUmask) {
  struct Made {
    const char* what;
    std::function<void(const fs::path&)> make;
    mode_t mode;
  };
  const Made made[] = {
      {"a new file", [](const fs::path& p) { ASSERT_TRUE(write_file_atomic(p, "{}")); }, 0600},
      {"a shared file", [](const fs::path& p) { ASSERT_TRUE(write_file_atomic(p, "x", {.mode = fs::perms(0644)})); },
       0644},
      {"a file replaced that others could write",
       [](const fs::path& p) {
         ASSERT_TRUE(write_file_atomic(p, "{}"));
         fs::permissions(p, fs::perms(0666));
         ASSERT_TRUE(write_file_atomic(p, "{\"a\":1}"));
       },
       0644},
      {"an appended record", [](const fs::path& p) { ASSERT_TRUE(append_file_synced(p, "line\n")); }, 0600},
      {"the program's folder and its parents", [](const fs::path& p) { ASSERT_TRUE(make_dirs(p / "a" / "b")); }, 0700},
      {"a shared folder and its parents",
       [](const fs::path& p) { ASSERT_TRUE(make_missing_dirs(p / "a" / "b", fs::perms(0755))); }, 0755},
  };
  for (const mode_t mask : {mode_t{0}, mode_t{002}, mode_t{022}}) {
    for (const Made& m : made) {
      SCOPED_TRACE(std::string(m.what) + ", umask " + std::to_string(mask));
      const fs::path at = dir_ / ("u" + std::to_string(mask)) / m.what;
      ASSERT_TRUE(make_dirs(at.parent_path()));
      const mode_t old_umask = ::umask(mask);
      m.make(at);
      ::umask(old_umask);
      EXPECT_EQ(mode_of(at), m.mode);
      if (fs::is_directory(at)) {
        EXPECT_EQ(mode_of(at / "a"), m.mode);
        EXPECT_EQ(mode_of(at / "a" / "b"), m.mode);
      }
    }
  }
}

TEST_F(Files, MoveAsideKeepsTheFile) {
  EXPECT_EQ(move_aside_unreadable(dir_ / "absent"), std::nullopt);
  ASSERT_TRUE(write_file_atomic(dir_ / "key.bin", "first"));
  auto first = move_aside_unreadable(dir_ / "key.bin");
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::regex_match(first->filename().string(),
                               std::regex(R"(key\.bin\.unreadable-\d{8}-\d{6})")));
  EXPECT_FALSE(fs::exists(dir_ / "key.bin"));
  EXPECT_EQ(text_of(*first), "first");

  ASSERT_TRUE(write_file_atomic(dir_ / "key.bin", "second"));
  auto second = move_aside_unreadable(dir_ / "key.bin");
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);  // a second move in the same second does not replace the first
  EXPECT_EQ(text_of(*first), "first");
  EXPECT_EQ(text_of(*second), "second");
}

}  // namespace
}  // namespace hl::platform
