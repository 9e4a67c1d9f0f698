/*
 * Checks the os-release parsing on literal texts, then the whole lookup on the machine running the
 * test.
 */
#include "platform/os_version.hpp"

#include <gtest/gtest.h>

namespace hl::platform {
namespace {

TEST(OsVersion, ReadsOsRelease) {
  const char* debian =
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "VERSION_ID=\"12\"\n"
      "VERSION=\"12 (bookworm)\"\n"
      "# a comment\n"
      "ID=debian\n";
  auto v = os_version_from_release(debian, "6.1.0-18-amd64");
  EXPECT_EQ(v.product, "Debian GNU/Linux");
  EXPECT_EQ(v.display_version, "12");
  EXPECT_EQ(v.build, "6.1.0-18-amd64");
  EXPECT_EQ(v.revision, 0u);

  // The trailing \r must be trimmed before unquoting, or the closing quote would not come last.
  // BUILD_ID is present, so the kernel release "6.8" goes unused.
  auto quoted = os_version_from_release("NAME='Fedora Linux'\r\nVERSION_ID=40\nBUILD_ID=\"rawhide \\\"x\\\"\"\n", "6.8");
  EXPECT_EQ(quoted.product, "Fedora Linux");
  EXPECT_EQ(quoted.display_version, "40");
  EXPECT_EQ(quoted.build, "rawhide \"x\"");

  // An empty value and an unclosed quote both read as absent, and no kernel release is there to
  // fill in the build.
  auto empty = os_version_from_release("NAME=\nVERSION_ID=\"broken\n", std::nullopt);
  EXPECT_FALSE(empty.product.has_value());
  EXPECT_FALSE(empty.display_version.has_value());
  EXPECT_FALSE(empty.build.has_value());
}

TEST(OsVersion, ReadsThisHost) {
  auto v = os_version_values();
  ASSERT_TRUE(v.has_value()) << v.error();
  // Holds through either BUILD_ID or uname.
  EXPECT_TRUE(v->build.has_value());
}

}  // namespace
}  // namespace hl::platform
