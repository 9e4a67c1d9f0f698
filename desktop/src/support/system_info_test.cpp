/*
 * Checks the version line in two ways: a table of made-up values compared with exact text, and one
 * call that reads the real machine. The table covers the edges of the Windows 11 rule, builds that
 * are not plain numbers, and missing values.
 */
#include "support/system_info.hpp"

#include <gtest/gtest.h>

namespace hl::support {
namespace {

TEST(OsInfo, FormatsTheVersionLine) {
  using V = platform::OsVersionValues;
  // The values are listed as product, display version, build and revision; {} stands for a value
  // the system did not give.
  struct Case {
    const char* name;
    V values;
    const char* line;
  };
  const Case cases[] = {
      {"the example", {"Windows 10 Pro", "23H2", "22631", 4460}, "Windows 11 Pro 23H2 (build 22631.4460)"},
      {"build 22000", {"Windows 10 Pro", {}, "22000", 0}, "Windows 11 Pro (build 22000)"},
      {"build 21999", {"Windows 10 Pro", {}, "21999", 0}, "Windows 10 Pro (build 21999)"},
      {"a leading plus", {"Windows 10 Home", {}, "+22000", 0}, "Windows 11 Home (build +22000)"},
      {"a letter in the build", {"Windows 10 Pro", {}, "22000a", 0}, "Windows 10 Pro (build 22000a)"},
      {"a minus sign", {"Windows 10 Pro", {}, "-22000", 0}, "Windows 10 Pro (build -22000)"},
      {"no build", {"Windows 10 Pro", "22H2", {}, 0}, "Windows 10 Pro 22H2 (build )"},
      {"beyond 32 bits", {"Windows 10 Pro", {}, "4294967296", 0}, "Windows 10 Pro (build 4294967296)"},
      {"no Windows 10 in it", {"Windows Server 2022", {}, "26100", 0}, "Windows Server 2022 (build 26100)"},
      {"every occurrence", {"Windows 10 / Windows 10", {}, "22000", 0}, "Windows 11 / Windows 11 (build 22000)"},
      {"revision without build", {"Windows 10 Pro", {}, {}, 4460}, "Windows 10 Pro (build .4460)"},
      {"no product", {{}, "12", "6.1.0-18-amd64", 0}, "Linux 12 (build 6.1.0-18-amd64)"},
      {"this host", {"Debian GNU/Linux", "12", "6.1.0-18-amd64", 0}, "Debian GNU/Linux 12 (build 6.1.0-18-amd64)"},
  };
  // Every case gets "Linux" as the family, but it shows only where the product is missing. The
  // case name is printed on a mismatch.
  for (const Case& c : cases) EXPECT_EQ(format_os_info(c.values, "Linux"), c.line) << c.name;
}

// The host's values are not known in advance, so only the fixed " (build " part is checked.
TEST(OsInfo, DescribesThisHost) {
  auto line = os_info();
  ASSERT_TRUE(line.has_value()) << line.error();
  EXPECT_NE(line->find(" (build "), std::string::npos);
}

}  // namespace
}  // namespace hl::support
