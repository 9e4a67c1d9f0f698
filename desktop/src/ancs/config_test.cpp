/*
 * Checks the JSON form of the settings and the behaviour of the log, using real files in the data
 * folder. The parsing and formatting tests work on text alone. Those that touch files create the
 * folder, then remove or refill the file first, so nothing left by an earlier test affects them.
 */
#include "ancs/config.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/files.hpp"
#include "testing/files.hpp"

namespace hl::ancs {
namespace {

namespace fs = std::filesystem;

// Only "enabled" must be present. A null reads as no value and an unknown key is skipped, while a
// repeated key, a wrong type, a negative address or text after the object rejects the whole input.
TEST(AncsJson, ReadingRules) {
  struct Case {
    const char* text;
    std::optional<AncsConfig> expected;
  };
  const Case cases[] = {
      {R"({"enabled": true})", AncsConfig{.enabled = true}},
      {R"({"address": 5})", std::nullopt},
      {"", std::nullopt},
      {"{", std::nullopt},
      {R"({"enabled": true, "enabled": false})", std::nullopt},
      {R"({"device_name": "P", "address": 18838586676582, "enabled": false, "extra": [1]})",
       AncsConfig{.address = 18838586676582u, .device_name = "P"}},
      {R"({"enabled": true, "address": null, "device_name": null})", AncsConfig{.enabled = true}},
      {R"({"enabled": true} x)", std::nullopt},
      {R"({"enabled": "yes"})", std::nullopt},
      {R"({"enabled": true, "address": -1})", std::nullopt},
      {R"({"enabled": true, "bond_unauthenticated": true})", AncsConfig{.enabled = true, .bond_unauthenticated = true}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ancs_config(c.text), c.expected) << c.text;
}

// A missing address or name is written as null, but an unset bond_unauthenticated leaves no key at
// all. Addresses appear in decimal: 0xA1B2C3D4E5F6 becomes 177789161760246.
TEST(AncsJson, PrettyForm) {
  EXPECT_EQ(ancs_config_text(AncsConfig{}), "{\n  \"enabled\": false,\n  \"address\": null,\n  \"device_name\": null\n}");
  EXPECT_EQ(ancs_config_text(AncsConfig{.enabled = true, .address = 0xA1B2C3D4E5F6u, .device_name = "Anna \"A\""}),
            "{\n  \"enabled\": true,\n  \"address\": 177789161760246,\n  \"device_name\": \"Anna \\\"A\\\"\"\n}");
  EXPECT_EQ(ancs_config_text(AncsConfig{.enabled = true, .address = 1, .bond_unauthenticated = true}),
            "{\n  \"enabled\": true,\n  \"address\": 1,\n  \"device_name\": null,\n  \"bond_unauthenticated\": true\n}");
}

TEST(AncsJson, SaveThenLoad) {
  fs::create_directories(ancs_config_path().parent_path());
  fs::remove(ancs_config_path());
  EXPECT_EQ(load_ancs_config(), AncsConfig{}) << "missing file";
  AncsConfig c{.enabled = true, .address = 0x112233445566u, .device_name = "iPhone"};
  save_ancs_config(c);
  EXPECT_EQ(load_ancs_config(), c);
  // Comparing the raw text shows that saving adds nothing of its own, not even a final newline.
  EXPECT_EQ(test_support::read_text_file(ancs_config_path()), ancs_config_text(c));
}

TEST(AncsLog, LineFormAndRollover) {
  std::time_t t = 1'700'000'000;
  std::tm tm{};
  // The expected stamp goes through the same local time conversion, so the test holds in any time
  // zone.
  localtime_r(&t, &tm);
  char expect[40];
  std::strftime(expect, sizeof expect, "[%m-%d %H:%M:%S] hello", &tm);
  EXPECT_EQ(ancs_log_line("hello", t), expect);

  fs::create_directories(ancs_log_path().parent_path());
  auto fill = [](std::size_t n) {
    std::ofstream(ancs_log_path(), std::ios::trunc | std::ios::binary) << std::string(n, 'x');
  };
  fill(kAncsLogLimit);
  ancs_log("kept");
  auto kept = test_support::read_text_file(ancs_log_path());
  EXPECT_TRUE(kept.starts_with(std::string(kAncsLogLimit, 'x'))) << "exactly 512,000 bytes is appended to";
  EXPECT_TRUE(kept.ends_with("] kept\n"));

  // One byte over the limit: the old file goes before the line is written, so the text begins with
  // the new line's bracket.
  fill(kAncsLogLimit + 1);
  ancs_log("fresh");
  auto fresh = test_support::read_text_file(ancs_log_path());
  EXPECT_EQ(fresh.front(), '[');
  EXPECT_TRUE(fresh.ends_with("] fresh\n"));
  EXPECT_EQ(fresh.find('\n'), fresh.size() - 1) << "one line only";
}

// Like harborlume.log, whatever the umask: the user's only, and a link
// planted at its name is not written through.
TEST(AncsLog, TheFileIsTheUsersOnly) {
  fs::create_directories(ancs_log_path().parent_path());
  fs::remove(ancs_log_path());
  // With this mask, a file created with mode 0666 would end up as 0664, so a result of 0600 has to
  // come from the mode the logger asks for.
  const mode_t before = ::umask(002);
  ancs_log("private");
  ::umask(before);
  struct stat st{};
  ASSERT_EQ(::stat(ancs_log_path().c_str(), &st), 0);
  // st_mode also carries the file type, so it is masked down to the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::remove(ancs_log_path());
  const fs::path target = ancs_log_path().parent_path() / "planted-target.txt";
  std::ofstream(target, std::ios::trunc) << "theirs\n";
  fs::create_symlink(target, ancs_log_path());
  ancs_log("not through the link");
  EXPECT_EQ(test_support::read_text_file(target), "theirs\n");
  // Removing a symlink deletes the link and leaves its target, which therefore needs a removal of
  // its own.
  fs::remove(ancs_log_path());
  fs::remove(target);
}

TEST(AncsLog, AddressText) {
  EXPECT_EQ(address_text(0xA1B2C3D4E5F6u), "A1B2C3D4E5F6");
  EXPECT_EQ(address_text(0x1u), "000000000001");
}

}  // namespace
}  // namespace hl::ancs
