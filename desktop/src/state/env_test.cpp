#include "state/env.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

namespace hl {
namespace {
namespace fs = std::filesystem;

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tmp = std::getenv("TMPDIR")) fs::create_directories(tmp);
    root_ = fs::temp_directory_path() / ("hl-env-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "a" / "b");
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const fs::path& rel, const std::string& text) { std::ofstream(root_ / rel, std::ios::binary) << text; }
  fs::path root_;
};

TEST_F(EnvTest, Precedence) {
  // Where the name appears (environment / .env.local / .env) and what wins.
  struct Case {
    const char* name;
    std::optional<std::string> env, local, dotenv;
    std::string want;
  };
  const Case cases[] = {
      {"default only", {}, {}, {}, "baked"},
      {".env", {}, {}, "from-env-file", "from-env-file"},
      {".env.local over .env", {}, "from-local", "from-env-file", "from-local"},
      {"environment over both", "from-process", "from-local", "from-env-file", "from-process"},
      {"empty environment gives the default", "", "from-local", "from-env-file", "baked"},
      {"empty .env.local gives the default", {}, "", "from-env-file", "baked"},
      {"empty .env gives the default", {}, {}, "", "baked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / "a" / "b" / ".env.local");
    fs::remove(root_ / "a" / "b" / ".env");
    if (c.local) write("a/b/.env.local", "VITE_X=" + *c.local + "\n");
    if (c.dotenv) write("a/b/.env", "VITE_X=" + *c.dotenv + "\n");
    SettingsTable::Vars env;
    if (c.env) env["VITE_X"] = *c.env;
    auto t = SettingsTable::load(root_ / "a" / "b", env);
    EXPECT_EQ(t.lookup("VITE_X", "baked"), c.want);
  }
}

TEST_F(EnvTest, EnvironmentOnlySettingsIgnoreTheFiles) {
  write("a/b/.env.local", "HL_KEY=from-local\n");
  write("a/b/.env", "HL_KEY=from-env-file\n");
  EXPECT_EQ(SettingsTable::load(root_ / "a" / "b", {}).lookup_environment("HL_KEY", "baked"), "baked");
  EXPECT_EQ(SettingsTable::load(root_ / "a" / "b", {{"HL_KEY", "from-process"}}).lookup_environment("HL_KEY", "baked"),
            "from-process");
  EXPECT_EQ(SettingsTable::load(root_ / "a" / "b", {{"HL_KEY", ""}}).lookup_environment("HL_KEY", "baked"), "baked");
}

TEST_F(EnvTest, FilesAreFoundInParentsNearestFirst) {
  write(".env", "K=root\n");
  write("a/.env", "K=middle\n");
  write(".env.local", "L=root-local\n");
  auto t = SettingsTable::load(root_ / "a" / "b", {});
  EXPECT_EQ(t.lookup("K", ""), "middle");
  EXPECT_EQ(t.lookup("L", ""), "root-local");
  EXPECT_EQ(t.env_file(), root_ / "a" / ".env");
}

TEST_F(EnvTest, FilesAnotherAccountCouldPlantAreNotRead) {
  // Another account's folder, a folder everyone may write in, and another
  // account's file in a folder of the user's own: none of them is read, and
  // the search goes no higher than the first folder that is not the user's.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  constexpr ::uid_t kOther = 65534;
  struct Case {
    const char* name;
    std::function<void(const fs::path& parent)> plant;
  };
  const Case cases[] = {
      {"a parent folder of another account",
       [](const fs::path& parent) { ASSERT_EQ(::chown(parent.c_str(), kOther, kOther), 0); }},
      {"a world-writable parent folder",
       [](const fs::path& parent) { fs::permissions(parent, fs::perms::all | fs::perms::sticky_bit); }},
      {"another account's file in the user's folder",
       [](const fs::path& parent) { ASSERT_EQ(::chown((parent / ".env").c_str(), kOther, kOther), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "p");
    fs::create_directories(root_ / "p" / "work");
    write("p/.env", "VITE_SUPABASE_URL=http://attacker.example\n");
    write(".env", "VITE_SUPABASE_URL=http://above.example\n");
    c.plant(root_ / "p");
    auto t = SettingsTable::load(root_ / "p" / "work", {});
    EXPECT_EQ(t.lookup("VITE_SUPABASE_URL", "baked"), "baked");
    EXPECT_FALSE(t.env_file().has_value());
  }
  // The same file in a parent folder of the user's own is read.
  fs::remove_all(root_ / "p");
  fs::create_directories(root_ / "p" / "work");
  write("p/.env", "VITE_SUPABASE_URL=http://own.example\n");
  EXPECT_EQ(SettingsTable::load(root_ / "p" / "work", {}).lookup("VITE_SUPABASE_URL", "baked"), "http://own.example");
}

TEST_F(EnvTest, AFileFoundButNotUsedIsNamedWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> plant;  // after p/.env is written
    std::string line;                                 // what is said, {} for the file's path
  };
  const std::string file = (root_ / "p" / ".env").string();
  const Case cases[] = {
      {"a file others may change", [](const fs::path& r) { fs::permissions(r / "p" / ".env", fs::perms::others_write, fs::perm_options::add); },
       "⚠️ The file " + file + " could not be read: other accounts may change it. Its settings are not used.\n"},
      {"a folder others may change on the way",
       [](const fs::path& r) { fs::permissions(r / "p", fs::perms::others_write, fs::perm_options::add); },
       "⚠️ The file " + file + " is not used: the folder " + (root_ / "p").string() + " on the way to it is not yours alone.\n"},
      {"a line that is not a setting", [](const fs::path& r) { std::ofstream(r / "p" / ".env", std::ios::app) << "not a setting\n"; },
       "⚠️ The file " + file + " has a line that is not NAME=value. Its settings are not used.\n"},
      {"a file that is used", [](const fs::path&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "p");
    fs::create_directories(root_ / "p" / "work");
    write("p/.env", "VITE_X=planted\n");
    c.plant(root_);
    ::testing::internal::CaptureStderr();
    auto t = SettingsTable::load(root_ / "p" / "work", {});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(t.lookup("VITE_X", "baked"), c.line.empty() ? "planted" : "baked");
    fs::permissions(root_ / "p", fs::perms::others_write, fs::perm_options::remove);
  }
}

// Runs an account tool, again while another process holds the account files'
// lock (a second test run on the machine makes accounts too): useradd and its
// kin fail at once then rather than wait. True once it succeeded.
bool account_tool(const std::string& command) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    if (status == 0) return true;
    // useradd: 9 the name is taken; gpasswd/userdel: 6 no such account or group.
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 9 || WEXITSTATUS(status) == 6)) return false;
    ::usleep(50'000);
  }
  return false;
}

// A local account made for one test and removed with it, with a group of its
// own as useradd makes one by default.
class LocalAccount {
 public:
  explicit LocalAccount(const std::string& name, const std::string& options = "--user-group") : name_(name) {
    made_ = account_tool("useradd --no-create-home " + options + " " + name);
  }
  ~LocalAccount() {
    if (!made_) return;
    account_tool("userdel " + name_);
    account_tool("groupdel " + name_);
  }
  bool made() const { return made_; }
  ::uid_t uid() const { return ::getpwnam(name_.c_str())->pw_uid; }
  ::gid_t gid() const { return ::getpwnam(name_.c_str())->pw_gid; }

 private:
  std::string name_;
  bool made_ = false;
};

// Loads the settings from `start` in a child running as `account`; what it
// found for VITE_X and what it said, as "<value>|<standard error>".
std::string load_as(const LocalAccount& account, const fs::path& start) {
  const ::uid_t uid = account.uid();
  const ::gid_t gid = account.gid();
  int out[2];
  if (::pipe(out) != 0) return "<no pipe>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    ::dup2(out[1], STDERR_FILENO);
    auto t = SettingsTable::load(start, {});
    std::fflush(stderr);
    // After what was said, a separator and the value.
    const std::string value = "\x1f" + t.lookup("VITE_X", "baked");
    (void)!::write(out[1], value.data(), value.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  const auto mark = got.rfind('\x1f');
  if (mark == std::string::npos) return "<child failed>";
  return got.substr(mark + 1) + "|" + got.substr(0, mark);
}

TEST_F(EnvTest, FilesMadeUnderUmask002InAPrivateGroupAreRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make local accounts";
  const std::string suffix = std::to_string(::getpid() % 100000);
  LocalAccount owner("hlenvo" + suffix);
  ASSERT_TRUE(owner.made()) << "useradd";
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  // The account must reach the file. The folders above this test's own are
  // made by whichever test ran first, and one that makes its folders private
  // leaves them closed to other accounts: they are opened for passing through.
  for (fs::path up = root_.parent_path(); up != up.root_path(); up = up.parent_path())
    fs::permissions(up, fs::perms::others_exec, fs::perm_options::add);
  const fs::path file = root_ / "u" / ".env";
  struct Case {
    const char* name;
    std::function<void()> before;  // what else is true of the group
    bool folders_too;              // the folders are group-writable as well as the file
    std::string want;
  };
  const auto shared_line = "⚠️ The file " + file.string() + " is not used: the folder " + (root_ / "u" / "work").string() +
                           " on the way to it is not yours alone.\n";
  const auto refused_line = [&](const std::string& why) {
    return "⚠️ The file " + file.string() + " could not be read: its group may change it, and the group \"hlenvo" + suffix +
           "\" " + why + ". Its settings are not used.\n";
  };
  std::optional<LocalAccount> other;
  const auto add_member = [&] {
    other.emplace("hlenvm" + suffix);
    ASSERT_TRUE(other->made() && account_tool("gpasswd -a hlenvm" + suffix + " hlenvo" + suffix)) << "member";
  };
  const Case cases[] = {
      {"the owner's private group", [] {}, true, "from-u|"},
      {"a group that names another member", add_member, true, "baked|" + shared_line},
      {"a group that names another member, on the file alone", add_member, false, "baked|" + refused_line("lists members")},
      // Another account whose primary group it is belongs to it as much as a
      // listed member, though the group's entry does not name it.
      {"a group that is also another account's primary group",
       [&] {
         other.emplace("hlenvp" + suffix, "--no-user-group --gid hlenvo" + suffix);
         ASSERT_TRUE(other->made()) << "useradd";
       },
       true, "baked|" + shared_line},
      {"a group that is also another account's primary group, on the file alone",
       [&] {
         other.emplace("hlenvp" + suffix, "--no-user-group --gid hlenvo" + suffix);
         ASSERT_TRUE(other->made()) << "useradd";
       },
       false,
       "baked|" + refused_line("is the primary group of another account too (hlenvp" + suffix + ")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    other.reset();
    ASSERT_TRUE(account_tool("gpasswd -M '' hlenvo" + suffix)) << "gpasswd";
    c.before();
    if (::testing::Test::HasFatalFailure()) return;
    // Folders 0775 and the file 0664, as a umask of 002 makes them.
    fs::remove_all(root_ / "u");
    fs::create_directories(root_ / "u" / "work");
    write("u/.env", "VITE_X=from-u\n");
    for (const fs::path& p : {root_ / "u", root_ / "u" / "work", file}) {
      ASSERT_EQ(::chown(p.c_str(), owner.uid(), owner.gid()), 0);
      if (c.folders_too || p == file) fs::permissions(p, fs::perms::group_write, fs::perm_options::add);
    }
    EXPECT_EQ(load_as(owner, root_ / "u" / "work"), c.want);
  }
}

TEST_F(EnvTest, TableDoesNotFollowLaterFileChanges) {
  write("a/b/.env", "K=first\n");
  auto t = SettingsTable::load(root_ / "a" / "b", {});
  write("a/b/.env", "K=second\nNEW=1\n");
  EXPECT_EQ(t.lookup("K", ""), "first");
  EXPECT_EQ(t.lookup("NEW", "none"), "none");
}

TEST_F(EnvTest, RejectedOrInvalidValues) {
  write("a/b/.env", "K=ok\nthis line is not a setting\n");  // the whole file is ignored
  write("a/b/.env.local", "BAD=\xff\xfe\nOVERLONG=\xc0\xaf\nSURROGATE=\xed\xa0\x80\nGOOD=\xc3\xa9\n");
  auto t = SettingsTable::load(root_ / "a" / "b", {});
  EXPECT_EQ(t.lookup("K", "baked"), "baked");
  EXPECT_EQ(t.lookup("BAD", "baked"), "baked");  // not UTF-8
  EXPECT_EQ(t.lookup("OVERLONG", "baked"), "baked");
  EXPECT_EQ(t.lookup("SURROGATE", "baked"), "baked");
  EXPECT_EQ(t.lookup("GOOD", "baked"), "\xc3\xa9");
}

TEST(Dotenv, Syntax) {
  struct Case {
    std::string text;
    std::optional<SettingsTable::Vars> want;
  };
  const Case cases[] = {
      {"A=1\nB = two \n", SettingsTable::Vars{{"A", "1"}, {"B", "two"}}},
      {"# comment\n\nexport A=1\r\n", SettingsTable::Vars{{"A", "1"}}},
      {"A=\"x y\" # note\nB='a\\nb'\nC=\"a\\nb\"", SettingsTable::Vars{{"A", "x y"}, {"B", "a\\nb"}, {"C", "a\nb"}}},
      {"A=http://h:1/p#frag # c", SettingsTable::Vars{{"A", "http://h:1/p#frag"}}},
      {"A=\n", SettingsTable::Vars{{"A", ""}}},
      {"A=1\nA=2\n", SettingsTable::Vars{{"A", "2"}}},
      {"NOEQUALS\n", std::nullopt},
      {"1A=x\n", std::nullopt},
      {"A=\"open\n", std::nullopt},
      {"A=\"x\" tail\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_dotenv(c.text), c.want);
  }
}

TEST(Env, BuildDefaultsPointAtTheLocalStandIn) {
  // The test build uses the project's defaults unless someone configured others.
  EXPECT_FALSE(baked_supabase_url().empty());
  EXPECT_FALSE(baked_supabase_publishable_key().empty());
}

}  // namespace
}  // namespace hl
