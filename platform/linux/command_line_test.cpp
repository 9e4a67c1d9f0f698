/*
 * Checks that command lines are split and quoted by the Windows rules, and that a version block is
 * found inside a file's bytes. The splitting cases are a table run through one loop, and quoting
 * is tested by joining an argument list and splitting it again. The version tests build a block in
 * memory, surround or cut it, write it to the test temp folder and read it back from there.
 */
#include "platform/command_line.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <string>
#include <vector>

namespace hl::platform {
namespace {

using Args = std::vector<std::string>;

struct SplitCase {
  const char* name;
  std::string text;
  Args want;
};

TEST(CommandLine, SplitsByTheWindowsRules) {
  // Backslashes count only in front of a quote, and there in pairs. In a\\\"b the first two give
  // one backslash and the third escapes the quote, so a\"b comes out. In a\\"b c" the pair gives
  // one backslash and the bare quote opens a stretch, so the blank is kept. The program name is
  // split differently: there a backslash never escapes a quote.
  const SplitCase cases[] = {
      {"program only", "helper.exe", {"helper.exe"}},
      {"switch", "helper.exe --setup", {"helper.exe", "--setup"}},
      {"quoted program path with blanks is one argument",
       R"("C:\Program Files\Harborlume\helper.exe" --lock)",
       {R"(C:\Program Files\Harborlume\helper.exe)", "--lock"}},
      {"backslash in the program name is literal", R"(C:\a\"b c" x)", {R"(C:\a\b c)", "x"}},
      {"runs of blanks and tabs separate", "p  a \t b", {"p", "a", "b"}},
      {"quoted digest with a blank", R"(p --setup "ab cd" tok)", {"p", "--setup", "ab cd", "tok"}},
      {"three backslashes before a quote", R"(p a\\\"b)", {"p", R"(a\"b)"}},
      {"two backslashes before a quote open a stretch", R"(p a\\"b c")", {"p", R"(a\b c)"}},
      {"backslashes not before a quote are literal", R"(p a\\b\)", {"p", R"(a\\b\)"}},
      {"two quotes inside a stretch give one and stay open", R"(p "a""b c")", {"p", R"(a"b c)"}},
      {"trailing pair of quotes is an empty argument", R"(p a "")", {"p", "a", ""}},
      {"an open stretch at the end keeps its argument", R"(p a ")", {"p", "a", ""}},
      {"trailing blanks add nothing", "p a   ", {"p", "a"}},
      {"empty line gives the program's own path", "", {"/opt/helper"}},
  };
  // The second argument shows up only in the empty-line row; the other rows must keep the program
  // name from their own text.
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.text, "/opt/helper"), c.want) << c.name;
}

TEST(CommandLine, QuotingRoundTrips) {
  const Args args = {"prog", "plain", "", "with blank", "tab\there", R"(quote"in)", R"(back\slash)",
                     R"(trail\)", R"(two\\"q)", "v\vt", "line\nfeed", R"(\\)"};
  EXPECT_EQ(split_command_line(join_command_line(args)), args);
  EXPECT_EQ(quote_command_line_argument("plain"), "plain");
  EXPECT_EQ(quote_command_line_argument("a b"), "\"a b\"");
  // The backslash before the blank stays single, while the last one would escape the closing quote
  // and so is doubled.
  EXPECT_EQ(quote_command_line_argument(R"(a\ b\)"), R"("a\ b\\")");
  EXPECT_EQ(quote_command_line_argument(R"(a"b)"), R"("a\"b")");
}

TEST(CommandLine, OwnCommandLineNamesThisProgram) {
  auto args = split_command_line(process_command_line());
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("hl_platform_test"), std::string::npos);
  EXPECT_NE(current_executable_path().find("hl_platform_test"), std::string::npos);
}

}  // namespace
}  // namespace hl::platform

#include "platform/file_version.hpp"

namespace hl::platform {
namespace {

std::filesystem::path write_bytes(const std::string& name, const std::vector<unsigned char>& bytes) {
  std::filesystem::create_directories(::testing::TempDir());
  auto p = std::filesystem::path(::testing::TempDir()) / name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // caller opens the path.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return p;
}

// Lays each 32-bit word out low byte first, whatever the host's byte order: 0x0001000A becomes 0A
// 00 01 00.
std::vector<unsigned char> block_bytes(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
  std::vector<unsigned char> out;
  for (std::uint32_t w : file_version_block(a, b, c, d))
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(w >> (8 * i)));
  return out;
}

TEST(FileVersion, FoundWhereverItLies) {
  // The offsets cover the start, an unaligned place, a block that begins 20 bytes before the 1 MiB
  // mark and runs across it, and one wholly past that mark.
  for (std::size_t offset : {std::size_t{0}, std::size_t{5}, std::size_t{(1 << 20) - 20}, std::size_t{(1 << 20) + 3}}) {
    std::vector<unsigned char> bytes(offset, 0x11);
    auto block = block_bytes(1, 10, 300, 9);
    bytes.insert(bytes.end(), block.begin(), block.end());
    bytes.resize(bytes.size() + 7, 0x22);
    auto v = read_file_version(write_bytes("versioned.bin", bytes));
    ASSERT_TRUE(v) << offset;
    EXPECT_EQ(v->major, 1);
    EXPECT_EQ(v->minor, 10);
    EXPECT_EQ(v->build, 300);
    EXPECT_EQ(v->revision, 9);
  }
}

TEST(FileVersion, ShortOrMissingBlockGivesNothing) {
  auto block = block_bytes(0, 2, 7, 0);
  // 51 is no multiple of four, so the bytes end inside a 32-bit word.
  block.resize(51);
  EXPECT_FALSE(read_file_version(write_bytes("short.bin", block)));
  EXPECT_FALSE(read_file_version(write_bytes("none.bin", std::vector<unsigned char>(1000, 0))));
  EXPECT_FALSE(read_file_version("/nonexistent/file"));
}

}  // namespace
}  // namespace hl::platform
