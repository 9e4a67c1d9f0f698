/*
 * Reads a file in binary mode, so line endings and null bytes come through unchanged.
 */
#include "testing/files.hpp"

#include <fstream>
#include <sstream>

namespace hl::test_support {

std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace hl::test_support
