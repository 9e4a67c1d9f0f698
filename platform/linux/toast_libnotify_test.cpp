/*
 * Checks the escaping of toast text and, with the session bus address pointing nowhere, that
 * show_toast succeeds by writing the record.
 */
#include "platform/toast.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace hl::platform {
namespace {

TEST(Toast, MarkupEscape) {
  EXPECT_EQ(toast_markup_escape("<b>Tom & \"Jerry\"</b> 'x'"),
            "&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt; &#39;x&#39;");
  // The two bytes of the middle dot match no case and pass through unchanged.
  EXPECT_EQ(toast_markup_escape("plain \xC2\xB7 text"), "plain \xC2\xB7 text");
}

TEST(Toast, WithoutANotificationServiceTheToastIsRecorded) {
  // A session bus nobody listens on: no notification service answers.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/hl-no-bus", 1);
  // The record is appended to, so lines of an earlier run would be read as `first` and `second`.
  std::filesystem::remove(toast_record_path());
  ASSERT_TRUE(show_toast({.title = "Messages \xC2\xB7 Anna", .body = "<i>hi</i> & bye"}));
  ASSERT_TRUE(show_toast({.title = "Mail", .body = ""}));
  std::ifstream in(toast_record_path());
  std::string first, second;
  ASSERT_TRUE(std::getline(in, first));
  ASSERT_TRUE(std::getline(in, second));
  auto a = nlohmann::json::parse(first);
  EXPECT_EQ(a["title"], "Messages \xC2\xB7 Anna");
  // The record holds the body as escaped for the service.
  EXPECT_EQ(a["body"], "&lt;i&gt;hi&lt;/i&gt; &amp; bye");
  EXPECT_TRUE(a["at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(nlohmann::json::parse(second)["title"], "Mail");
}

}  // namespace
}  // namespace hl::platform
