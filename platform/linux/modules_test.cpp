#include "platform/modules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hl::platform {
namespace {
using ::testing::HasSubstr;

TEST(Modules, LoadTheirEntryOrSayWhichFileFailed) {
  auto tray = module_entry("tray", "hl_tray_create");
  EXPECT_TRUE(tray) << tray.error();

  struct Case {
    const char* name;
    const char* entry;
    const char* error;
  } cases[] = {
      {"no-such-module", "hl_tray_create", "The program's no-such-module module is missing: "},
      {"no-such-module", "hl_tray_create", "/lib/harborlume/no-such-module.so is not there; build the program again."},
      {"tray", "hl_no_such_entry", "The program's tray module has no hl_no_such_entry; build the program again."},
  };
  for (const auto& c : cases) {
    auto found = module_entry(c.name, c.entry);
    ASSERT_FALSE(found) << c.name;
    EXPECT_THAT(found.error(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace hl::platform
