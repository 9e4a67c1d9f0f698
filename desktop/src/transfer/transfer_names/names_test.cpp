/*
 * Holds the name and path functions to exact results, mostly through tables of input and expected
 * output, one group per function. The functions are pure, so the groups share no state and rows
 * can be added or reordered freely. The path groups build on the single-name ones, since each
 * usable part of a path goes through sanitize_filename.
 */
#include "transfer/transfer_names/names.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace hl::transfer_names {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// The rows pin the order of the steps. "%252e%252e" becomes "%2e%2e", then "..", and loses its
// full stops only after decoding, which leaves nothing and gives "file". "aux .txt" is caught
// because the stem is trimmed before it is compared.
TEST(SanitizeFilename, Table) {
  // A literal is split where a hex digit follows a hex escape, as in "\x85" "b"; joined, the b
  // would be read as part of the escape.
  const Rows rows = {
      {"report.pdf", "report.pdf"},
      {"My%20Photo.jpg", "My Photo.jpg"},
      {"%2541", "A"},                      // two passes
      {"a%25252Fb", "a%2Fb"},              // two passes, then stop
      {"50%25 off.pdf", "50% off.pdf"},
      {"100%.txt", "100%.txt"},
      {"%ZZ100%", "%ZZ100%"},
      {"%e2%82%ac.txt", "\xe2\x82\xac.txt"},
      {"%FF.txt", "\xef\xbf\xbd.txt"},     // U+FFFD
      {"a%2Fb:c.txt", "a_b_c.txt"},
      {"tab\there.txt", "tabhere.txt"},
      {"notes.  . ", "notes"},
      {"%252e%252e", "file"},
      {"..", "file"},
      {"", "file"},
      {"   ", "file"},
      {".gitignore", ".gitignore"},
      {"a+b.txt", "a+b.txt"},
      {"con.txt", "_con.txt"},
      {"LPT1", "_LPT1"},
      {"Com9.tar.gz", "_Com9.tar.gz"},
      {"aux .txt", "_aux .txt"},
      {"nul", "_nul"},
      {"console.log", "console.log"},
      {"COM10.txt", "COM10.txt"},
      {"com.txt", "com.txt"},
      {"con_1", "con_1"},
      // Beyond the table: every reserved character, traversal, controls and
      // white space of other kinds.
      {"a\"b*c/d:e<f>g?h\\i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"..%2F..%2Fx", ".._.._x"},
      {"%5C%5Cserver%5Cshare", "__server_share"},
      {"a\x7f\xc2\x85" "b", "ab"},                    // U+007F and U+0085 dropped
      {"\xe3\x80\x80name\xc2\xa0", "name"},          // U+3000, U+00A0 trimmed
      {"name.\xc2\xa0", "name"},                     // trimmed first, then the full stop goes
      {"end \xe2\x80\x83.", "end \xe2\x80\x83"},     // U+2003 before the stop stays
      {"\x01\x02", "file"},
      {"x\xffy", "x\xef\xbf\xbdy"},                  // invalid bytes become U+FFFD
      {"\xf0\x9f\x93\xb7 photo.heic", "\xf0\x9f\x93\xb7 photo.heic"},
      {std::string(300, 'a'), std::string(300, 'a')},  // no length limit here
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(sanitize_filename(in), out) << "input: " << in;
}

// Checks properties that must hold whatever the exact result: "%2e%2e%2f" decodes to "../" and
// ends as ".._".
TEST(SanitizeFilename, ResultIsNeverUnsafe) {
  for (std::string in : {"..", ".", "/", "\\", "C:", "%2e%2e%2f", "CON", "nul.", " . . "}) {
    const std::string out = sanitize_filename(in);
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.find('/'), std::string::npos) << in;
    EXPECT_EQ(out.find('\\'), std::string::npos) << in;
    // Compares the whole name, because full stops inside a longer name such as ".._" are allowed.
    EXPECT_NE(out, "..");
    EXPECT_NE(out, ".");
  }
}

TEST(FilterFilenameChars, DropsControlsAndReplacesReserved) {
  EXPECT_EQ(filter_filename_chars("a\nb\tc"), "abc");
  EXPECT_EQ(filter_filename_chars("<x>"), "_x_");
  EXPECT_EQ(filter_filename_chars("  keep  "), "  keep  ");  // no trimming here
  EXPECT_EQ(filter_filename_chars("\xc2\x9f" "z"), "z");     // U+009F
}

// Paths are split before percent escapes are decoded, so "%2e%2e" is not skipped like a literal
// ".." but cleaned to "file", and "%2F" becomes "_" instead of a new separator.
TEST(SanitizeRelativePath, Table) {
  const Rows rows = {
      {"Photos/2024/IMG 1.jpg", "Photos/2024/IMG 1.jpg"},
      {"..\\..\\Windows\\evil.dll", "Windows/evil.dll"},
      {"/abs//x/./y", "abs/x/y"},
      {"a/%2e%2e/b", "a/file/b"},
      {"C:/x", "C_/x"},
      {"docs/con/readme.txt", "docs/_con/readme.txt"},
      {" .. / a ", "a"},
      {"///", "file"},
      {"./..", "file"},
      {"", "file"},
      {"a/%2F/b", "a/_/b"},
      {"\\\\server\\share\\f.txt", "server/share/f.txt"},
      {"dir./file", "dir/file"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(sanitize_relative_path(in), out) << "input: " << in;
}

// A ".." is skipped without taking back the part before it, so "a" stays.
TEST(NextCleanPathComponent, WalksThePartsInOrder) {
  std::string_view rest = "/a/../b\\.\\c";
  std::vector<std::string> parts;
  while (auto p = next_clean_path_component(rest)) parts.push_back(*p);
  EXPECT_EQ(parts, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(rest.empty());
  // A further call on the exhausted path must again give none, which is what ends the callers'
  // loops.
  EXPECT_FALSE(next_clean_path_component(rest));
}

// This function judges and changes nothing: "a/" fails because an empty part follows its last
// slash.
TEST(IsPlainRelativePath, Table) {
  const std::pair<const char*, bool> rows[] = {
      {"a.jpg", true},       {"Photos/2024/a.jpg", true}, {"", false},        {"/abs", false},
      {"a//b", false},       {"a/./b", false},            {"a/../b", false},  {"..", false},
      {"C:/x", false},       {"a\\b", false},             {"a/", false},      {".gitignore", true},
  };
  for (const auto& [in, plain] : rows) EXPECT_EQ(is_plain_relative_path(in), plain) << in;
}

// The last full stop decides: ".config.json" splits at index 7, while the one in ".gitignore" is
// at index 0 and starts no extension.
TEST(NumberedName, Table) {
  const std::tuple<const char*, std::uint64_t, const char*> rows[] = {
      {"photo.jpg", 1, "photo (1).jpg"},
      {"photo.jpg", 2, "photo (2).jpg"},
      {"archive.tar.gz", 1, "archive.tar (1).gz"},
      {"README", 1, "README (1)"},
      {".gitignore", 1, ".gitignore (1)"},
      {".config.json", 3, ".config (3).json"},
      {"", 1, "file (1)"},
  };
  for (const auto& [name, n, out] : rows) EXPECT_EQ(numbered_name(name, n), out) << name;
}

}  // namespace
}  // namespace hl::transfer_names
