/*
 * Checks the built requests field by field without any network traffic, once for a procedure call
 * and once for a row read.
 */
#include "http/backend.hpp"

#include <gtest/gtest.h>

namespace hl::http {
namespace {

using namespace std::chrono_literals;

TEST(Backend, RpcCarriesTheStandardHeaders) {
  BackendAuth auth{"http://127.0.0.1:54321", "pk", "tok"};
  HttpRequest r = backend_rpc(auth, "mark_device_offline", R"({"p_device_uuid":"u"})", 3s);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "http://127.0.0.1:54321/rest/v1/rpc/mark_device_offline");
  EXPECT_EQ(r.body, R"({"p_device_uuid":"u"})");
  EXPECT_EQ(r.timeout, 3s);
  // Headers are compared as a whole, so their order counts and an extra header fails the test.
  Headers want{{"apikey", "pk"}, {"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};
  EXPECT_EQ(r.headers, want);
}

TEST(Backend, RowReadWithoutBodyHasPreferAndNoContentType) {
  BackendAuth auth{"https://x.example", "pk", "tok"};
  HttpRequest r = backend_request(auth, "GET", "/rest/v1/devices?id=" + eq_filter("a b&c"), std::nullopt,
                                  kDefaultTimeout, "return=representation");
  // The space becomes %20 and "&" becomes %26, while the "eq." prefix stays unencoded.
  EXPECT_EQ(r.url, "https://x.example/rest/v1/devices?id=eq.a%20b%26c");
  EXPECT_EQ(r.timeout, kDefaultTimeout);
  Headers want{{"apikey", "pk"}, {"Authorization", "Bearer tok"}, {"Prefer", "return=representation"}};
  EXPECT_EQ(r.headers, want);
}

}  // namespace
}  // namespace hl::http
