/*
 * Checks the state folder's records, limits and log against real files in the fixture's folders.
 * Tables of file contents pin what the readers take and refuse, and round trips write a record,
 * read it back and compare. The process-wide records are set by hand where a test needs a starting
 * value, then reloaded to show that the file agrees. The log tests measure file sizes around the
 * limit, one of them with standard output redirected. The last two follow the move from the old
 * folder, first when it succeeds and then when nothing may be copied.
 */
#include "main/state.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "core/encoding.hpp"
#include "main/log.hpp"
#include "platform/files.hpp"
#include "testing/helper_fixture.hpp"

namespace hl::helper {
namespace {
namespace fs = std::filesystem;
using testing::log_messages;

class StateTest : public testing::HelperTest {};

// Makes the parent folder first, since an ofstream does not, and replaces earlier content; binary
// mode keeps the bytes as given.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST_F(StateTest, ReadsHelperConfigByItsRules) {
  // An empty object is valid and gives the defaults, so a parsed configuration may still have no
  // pc_uuid; code that needs one must check, as migrate_legacy_state does.
  const struct {
    const char* text;
    std::optional<HelperConfig> want;
  } cases[] = {
      {R"({"pc_uuid":"x"})", HelperConfig{.pc_uuid = "x"}},
      {R"({"pc_uuid":"x","user_id":"u","device_name":"PC","auto_start":true,"supabase_url":"https://b"})",
       HelperConfig{"x", "u", "PC", true, "https://b"}},
      {R"({"pc_uuid":"x","theme":{"dark":[1,2]}})", HelperConfig{.pc_uuid = "x"}},
      {"{}", HelperConfig{}},
      {R"({"pc_uuid":"x","pc_uuid":"y"})", std::nullopt},
      {R"({"pc_uuid":null})", std::nullopt},
      {R"({"auto_start":"yes"})", std::nullopt},
      {R"({"pc_uuid":5})", std::nullopt},
      {R"({"pc_uuid":"x"} trailing)", std::nullopt},
      {R"(["x","u","PC",false,""])", std::nullopt},
      {"{\"pc_uuid\":\"\xff\"}", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_helper_config(c.text), c.want) << c.text;
}

TEST_F(StateTest, WritesHelperConfigAsSevenLines) {
  // Letters outside ASCII stay as UTF-8 while quotes are escaped, and the text ends at the brace
  // without a line feed.
  EXPECT_EQ(to_pretty_json(HelperConfig{"pc-1", "u-1", "Büro \"PC\"", false, "https://x"}),
            "{\n"
            "  \"pc_uuid\": \"pc-1\",\n"
            "  \"user_id\": \"u-1\",\n"
            "  \"device_name\": \"Büro \\\"PC\\\"\",\n"
            "  \"auto_start\": false,\n"
            "  \"supabase_url\": \"https://x\"\n"
            "}");
}

TEST_F(StateTest, ReloadReplacesTheConfiguration) {
  // Starts from a filled record, so the none below shows that the reload cleared it and not that
  // it was empty all along.
  HELPER_CONFIG.set(HelperConfig{.pc_uuid = "old"});
  reload_config();
  EXPECT_EQ(HELPER_CONFIG.get(), std::nullopt) << "no file";
  write_text(config_path(), R"({"pc_uuid":"x","extra":1})");
  reload_config();
  EXPECT_EQ(HELPER_CONFIG.get()->pc_uuid, "x");
  // Both values are the same, yet the file is refused: the repeated key counts, not a conflict
  // between values.
  write_text(config_path(), R"({"pc_uuid":"x","pc_uuid":"x"})");
  reload_config();
  EXPECT_EQ(HELPER_CONFIG.get(), std::nullopt) << "invalid";
}

TEST_F(StateTest, SetAutoStartNeedsAConfiguration) {
  EXPECT_FALSE(set_auto_start(true));
  EXPECT_FALSE(fs::exists(config_path()));
  // set_auto_start does not make the folder, so the test must before the write can succeed.
  fs::create_directories(state_dir());
  HELPER_CONFIG.set(HelperConfig{.pc_uuid = "x", .user_id = "u"});
  EXPECT_TRUE(set_auto_start(true));
  EXPECT_TRUE(HELPER_CONFIG.get()->auto_start);
  // Reads the file back, so the next checks see what was written and not the copy in memory;
  // user_id shows that the other members were kept.
  reload_config();
  EXPECT_TRUE(HELPER_CONFIG.get()->auto_start);
  EXPECT_EQ(HELPER_CONFIG.get()->user_id, "u");
}

TEST_F(StateTest, KeepsOnlyWellFormedTokenDigests) {
  const std::string valid(64, 'a');
  const std::string upper(64, 'B');
  // In the first case one text is a digit short and the next has 64 characters but ends in g; both
  // are left out and the good one stays. The second shows that capitals are kept as written, in
  // file order.
  const struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"[\"" + std::string(63, 'a') + "\",\"" + std::string(63, 'a') + "g\",\"" + valid + "\"]", {valid}},
      {"[\"" + upper + "\",\"" + valid + "\"]", {upper, valid}},
      {"{\"a\":\"" + valid + "\"}", {}},
      {"[\"" + valid + "\",5]", {}},
      {"[\"" + valid + "\"] x", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    write_text(ipc_tokens_path(), c.text);
    EXPECT_EQ(load_ipc_tokens(), c.want) << c.text;
  }
  fs::remove(ipc_tokens_path());
  EXPECT_EQ(load_ipc_tokens(), std::vector<std::string>{});
  // Writing checks nothing: these two-character texts go out as they are, though reading would
  // leave them out.
  EXPECT_EQ(ipc_tokens_json({"a1", "b2"}), R"(["a1","b2"])");
}

TEST_F(StateTest, DeviceSecretOnlyForTheSamePcByteForByte) {
  DEVICE_CREDENTIAL.set(DeviceCredential{"PC-1", "s3cret"});
  EXPECT_EQ(device_secret_for("PC-1"), "s3cret");
  EXPECT_EQ(device_secret_for("pc-1"), std::nullopt);
  EXPECT_EQ(device_secret_for(""), std::nullopt);
}

TEST_F(StateTest, QueueKeyDecoding) {
  // 32 bytes give 44 base64 characters, the last of them a padding sign, so the cut to 43 below
  // removes just that sign. The 31-byte text is valid base64 and fails on its length alone.
  const std::string key32 = base64_encode(Bytes(32, 7));
  EXPECT_TRUE(decode_queue_key(key32));
  EXPECT_TRUE(decode_queue_key("  " + key32 + "\n"));
  EXPECT_FALSE(decode_queue_key(base64_encode(Bytes(31, 7))));
  EXPECT_FALSE(decode_queue_key(key32.substr(0, 43)));  // padding removed
  EXPECT_FALSE(decode_queue_key("not base64!"));
}

TEST_F(StateTest, SealedFilesReadBackAndRefuseShortKeys) {
  fs::create_directories(state_dir());
  const QueueKey key{"pc-1", Key32{1, 2, 3}};
  auto sealed = dpapi_protect_or_unprotect(as_bytes(queue_key_json(key)), true);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(write_state_file(queue_key_path(), ByteView(*sealed)));
  EXPECT_EQ(read_queue_key_file(), key);
  EXPECT_EQ(queue_key_json(key).substr(0, 6), R"({"k":")");

  // Sealed properly and with both members present, so only the 31-byte length can refuse it. The
  // unsealed text after it fails one stage earlier, at opening.
  auto short_key = dpapi_protect_or_unprotect(
      as_bytes(std::string(R"({"k":")") + base64_encode(Bytes(31, 1)) + R"(","pc":"pc-1"})"), true);
  ASSERT_TRUE(write_state_file(queue_key_path(), ByteView(*short_key)));
  EXPECT_EQ(read_queue_key_file(), std::nullopt);
  ASSERT_TRUE(write_state_file(queue_key_path(), std::string_view("not sealed")));
  EXPECT_EQ(read_queue_key_file(), std::nullopt);

  const DeviceCredential cred{"pc-1", "abc"};
  auto sealed_cred = dpapi_protect_or_unprotect(as_bytes(credential_json(cred)), true);
  ASSERT_TRUE(write_state_file(credential_path(), ByteView(*sealed_cred)));
  EXPECT_EQ(read_credential_file(), cred);
  EXPECT_EQ(credential_json(cred), R"({"pc":"pc-1","secret":"abc"})");
}

TEST_F(StateTest, SmallFilesOnly) {
  // One file exactly at the limit and one a byte over it: the limit itself is still allowed.
  write_text(state_dir() / "a", std::string(65'536, 'x'));
  write_text(state_dir() / "b", std::string(65'537, 'x'));
  EXPECT_TRUE(read_small_file(state_dir() / "a"));
  EXPECT_FALSE(read_small_file(state_dir() / "b"));
  EXPECT_FALSE(read_small_file(state_dir()));
  fs::create_symlink(state_dir() / "a", state_dir() / "link");
  EXPECT_FALSE(read_small_file(state_dir() / "link"));
  EXPECT_TRUE(is_reparse_point(state_dir() / "link"));
  EXPECT_FALSE(is_reparse_point(state_dir() / "a"));
  EXPECT_FALSE(is_reparse_point(state_dir() / "missing"));
}

// Each line starts with the Unix seconds of its writing in square brackets.
TEST_F(StateTest, LogLinesCarryUnixSeconds) {
  using namespace std::chrono;
  // Taken in whole seconds on both sides of the write, so the stamp must lie between them even
  // when the second changes meanwhile.
  const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  write_helper_log("event 'lock' -> 200 OK");
  const auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const std::string text = testing::file_text(log_path());
  std::smatch m;
  // regex_match must fit the whole text, so this also shows that the log holds one line and
  // nothing after its line feed.
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(\[([1-9]\d*)\] event 'lock' -> 200 OK\n)"))) << text;
  const long long stamp = std::stoll(m[1].str());
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST_F(StateTest, LogIsEmptiedOnlyWhenOverItsLimit) {
  // At the limit the line is added and the file grows past it; only the next write, which finds it
  // over the limit, empties it first.
  for (std::uintmax_t size : {kHelperLogLimit, kHelperLogLimit + 1}) {
    write_text(log_path(), std::string(size, 'x'));
    write_helper_log("next");
    const auto after = fs::file_size(log_path());
    if (size > kHelperLogLimit) {
      EXPECT_LT(after, 64u) << "emptied before the line";
    } else {
      EXPECT_GT(after, size);
    }
  }
}

TEST_F(StateTest, OutputToAFileIsEmptiedAsTheLogIsOnlyWhenItIsAppendedTo) {
  // Standard output appended to a file, as the service manager's console.log,
  // and a plain "> file" redirect, whose write offset stays where it was.
  const fs::path console = state_dir() / "console.log";
  const std::string full(kHelperLogLimit + 1, 'x');
  const struct {
    const char* name;
    int open_flags;
    std::uintmax_t size;
    std::string want;
  } cases[] = {
      {"appended, at the limit", O_APPEND, kHelperLogLimit, std::string(kHelperLogLimit, 'x') + "next\n"},
      {"appended, over the limit", O_APPEND, kHelperLogLimit + 1, "next\n"},
      {"redirected, over the limit: nothing is lost", 0, kHelperLogLimit + 1, full + "next\n"},
  };
  for (const auto& c : cases) {
    write_text(console, std::string(c.size, 'x'));
    // Text the test program has buffered must go out before the descriptor is switched, or it
    // would land in console.log and spoil the comparison.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    // Opened without O_TRUNC, so the x's stay and any emptying seen later is the log writer's
    // work.
    const int file = ::open(console.c_str(), O_WRONLY | O_CLOEXEC | c.open_flags);
    ASSERT_GE(file, 0);
    // Where a shell leaves a redirect's offset once the program has written this much.
    if (c.open_flags == 0) ::lseek(file, static_cast<off_t>(c.size), SEEK_SET);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
    write_helper_log("next");
    // Flushed before the old output is put back, or a line still in the buffer would go there and
    // be missing from the file.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_EQ(testing::file_text(console), c.want) << c.name;
  }
}

TEST_F(StateTest, MovesTheOldFolderOnce) {
  // The theme key is there to be lost: the moved file must equal the pretty form of the record,
  // not the old bytes.
  write_text(legacy_state_dir() / "helper.json", R"({"pc_uuid":"pc-old","theme":"dark"})");
  migrate_legacy_state();
  EXPECT_EQ(testing::file_text(config_path()), to_pretty_json(HelperConfig{.pc_uuid = "pc-old"}));
  EXPECT_TRUE(fs::exists(state_dir() / "migrated"));
  EXPECT_EQ(log_messages(), std::vector<std::string>{"state moved off " + legacy_state_dir().string()});
  migrate_legacy_state();
  EXPECT_EQ(log_messages().size(), 1u) << "the marker stops a second move";
}

TEST_F(StateTest, MoveSkipsWhatItMustNotCopy) {
  // Each case has one reason to be refused. The oversized file is valid JSON with a pc_uuid, and
  // its padding alone passes 65,536 bytes; the linked folder holds a configuration that would be
  // taken from a real one.
  const struct {
    const char* name;
    std::string old_json;
    bool old_dir_is_link;
  } cases[] = {
      {"oversized helper.json", R"({"pc_uuid":"x","pad":")" + std::string(65'537, 'p') + "\"}", false},
      {"empty pc_uuid", R"({"pc_uuid":""})", false},
      {"old folder is a link", R"({"pc_uuid":"x"})", true},
  };
  for (const auto& c : cases) {
    // Each case needs a state folder without the marker; with one left from the case before, the
    // move would return at once and the checks would pass without testing anything.
    SetUp();
    if (c.old_dir_is_link) {
      const fs::path real = legacy_state_dir().parent_path() / "elsewhere";
      write_text(real / "helper.json", c.old_json);
      fs::create_directories(legacy_state_dir().parent_path());
      fs::create_directory_symlink(real, legacy_state_dir());
    } else {
      write_text(legacy_state_dir() / "helper.json", c.old_json);
    }
    migrate_legacy_state();
    EXPECT_FALSE(fs::exists(config_path())) << c.name;
    // The marker is written even when nothing was taken, so a refused old folder is not looked at
    // again on the next start.
    EXPECT_TRUE(fs::exists(state_dir() / "migrated")) << c.name;
    std::error_code ec;
    fs::remove_all(legacy_state_dir().parent_path() / "elsewhere", ec);
    fs::remove(legacy_state_dir(), ec);
  }
}

}  // namespace
}  // namespace hl::helper
