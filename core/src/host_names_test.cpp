#include "core/host_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace hl {
namespace {

TEST(HostNamesServer, AnswersOnlyTheNamesItIsReachedBy) {
  const std::vector<std::string> names = {"192.168.1.20", "MYPC.local.", "127.0.0.1", "localhost"};
  struct Case {
    std::optional<std::string_view> host;
    bool passes;
  };
  const Case cases[] = {
      {"192.168.1.20:5000", true},
      {"127.0.0.1:5000", true},
      {"localhost:5000", true},
      {"LocalHost:5000", true},       // names without regard to case
      {"mypc.local:5000", true},      // the mDNS name, without its root dot
      {"MYPC.local.:5000", true},     // and with it
      {"127.0.0.1", true},            // no port said
      {" 127.0.0.1:5000 ", true},     // the value's surrounding blanks
      {std::nullopt, true},           // no Host header (HTTP/1.0)
      {"evil.example:5000", false},   // a rebound page's own name
      {"evil.example", false},
      {"127.0.0.1.evil.example:5000", false},
      {"localhost.evil.example:5000", false},
      {"mypc.local.evil:5000", false},
      {"127.0.0.1:5001", false},      // another server of this host
      {"127.0.0.1:", false},
      {"127.0.0.1:05000x", false},
      {"127.0.0.1:65536000", false},
      {"127.0.0.1:5000:5000", false},
      {"[::1]:5000", false},          // not a name the server has
      {"[127.0.0.1:5000", false},
      {"", false},
      {":5000", false},
      {".:5000", false},
      {"192.168.1.2:5000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host ? std::string(*c.host) : "no Host");
    EXPECT_EQ(host_names_server(c.host, names, 5000), c.passes);
  }
}

}  // namespace
}  // namespace hl
