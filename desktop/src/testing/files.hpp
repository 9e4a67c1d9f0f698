#pragma once

// File helpers for tests that check what the code under test wrote.

#include <filesystem>
#include <string>

namespace hl::test_support {

// The whole file as bytes in a string; empty when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

}  // namespace hl::test_support
