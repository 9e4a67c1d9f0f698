/*
 * Checks the file reader with awkward bytes, an empty file, a missing file and a folder.
 */
#include "testing/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace hl::test_support {
namespace {
namespace fs = std::filesystem;

TEST(ReadTextFile, WholeFileOrEmpty) {
  const fs::path dir = fs::path(std::getenv("HOME")) / "read-text-file";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The explicit length keeps the bytes after the embedded null, where a plain C string would end.
  const std::string bytes("a\0b\r\n\xff", 6);
  // The temporary stream closes at the end of the statement, so the bytes are written before the
  // read.
  std::ofstream(dir / "f", std::ios::binary) << bytes;
  std::ofstream(dir / "empty", std::ios::binary);
  EXPECT_EQ(read_text_file(dir / "f"), bytes);
  EXPECT_EQ(read_text_file(dir / "empty"), "");
  EXPECT_EQ(read_text_file(dir / "missing"), "");
  EXPECT_EQ(read_text_file(dir), "");  // a folder is not a file
}

}  // namespace
}  // namespace hl::test_support
