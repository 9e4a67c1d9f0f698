#include "core/records.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace hl {
namespace {

TEST(Records, WritesEnvelopeCompact) {
  Envelope e{.n = "a", .c = "b", .ts = -5, .seq = 7};
  EXPECT_EQ(write_compact(e), R"({"n":"a","c":"b","ts":-5,"seq":7})");
  AppConfig cfg;
  EXPECT_EQ(write_compact(cfg.settings), R"({"minimize_to_tray":false,"auto_start":false,"auto_sync_clipboard":false,"early_access":false})");
  EXPECT_EQ(json_detail::shape_of<ClipboardPayload>().name, "ClipboardPayload");
}

}  // namespace
}  // namespace hl
