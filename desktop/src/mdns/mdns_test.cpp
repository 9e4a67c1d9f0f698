/*
 * Tests the record's contents and the broadcast's success and failure paths without touching the
 * network. A fake responder writes what it is given, and how often it was shut down, into two
 * globals that the tests share. The last test checks the platform's own rules for TXT entries.
 */
#include "mdns/mdns.hpp"

#include <gtest/gtest.h>

#include "core/encoding.hpp"

namespace hl::mdns {
namespace {

// Outlives the fakes, which the code under test owns and destroys; BroadcastCases clears it before
// each case.
std::vector<platform::MdnsServiceRecord> registered;
int shutdowns = 0;

class FakeResponder : public platform::MdnsResponder {
 public:
  std::expected<void, std::string> register_service(const platform::MdnsServiceRecord& r) override {
    registered.push_back(r);
    return {};
  }
  void shutdown() override { ++shutdowns; }
};

std::expected<std::unique_ptr<platform::MdnsResponder>, std::string> fake_factory() {
  return std::make_unique<FakeResponder>();
}
std::expected<std::unique_ptr<platform::MdnsResponder>, std::string> no_daemon() {
  return std::unexpected("No mDNS daemon is reachable: Daemon not running.");
}

TEST(Mdns, TxtIdIsTheDigestOfTheLoweredUuid) {
  const std::string uuid = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  EXPECT_EQ(mdns_txt_id(uuid), sha256_hex(as_bytes("harborlume-mdns-v1:3f2504e0-4f89-41d3-9a0c-0305e82c3301")));
  EXPECT_EQ(mdns_txt_id(uuid), mdns_txt_id("3f2504e0-4f89-41d3-9a0c-0305e82c3301"));
  // A fixed vector.
  EXPECT_EQ(mdns_txt_id(uuid), "133e3e1da115b04044506e810bfb8c6d30ce3754a5fabd42d579b057d301f0c8");
  // SHA-256 gives 32 bytes, so 64 hex digits whatever the input's length; the input need not be a
  // well-formed uuid.
  EXPECT_EQ(mdns_txt_id("abc").size(), 64u);
}

TEST(Mdns, RecordCarriesExactlyIdAndName) {
  auto r = mdns_service_record(5000, "127.0.0.1", "PC-1", "MYPC");
  EXPECT_EQ(r.instance_name, "MYPC");
  EXPECT_EQ(r.service_type, "_harborlume._tcp.local.");
  EXPECT_EQ(r.host_name, "MYPC.local.");
  EXPECT_EQ(r.address, "127.0.0.1");
  EXPECT_EQ(r.port, 5000);
  ASSERT_EQ(r.txt.size(), 2u);
  EXPECT_EQ(r.txt[0].first, "id");
  EXPECT_EQ(r.txt[0].second, mdns_txt_id("PC-1"));
  EXPECT_EQ(r.txt[1], (std::pair<std::string, std::string>{"name", "MYPC"}));
}

TEST(Mdns, BroadcastCases) {
  struct Case {
    std::string name;
    MdnsResponderFactory factory;
    std::string ip;
    std::string pc_name;
    std::string error;  // "" for success
  };
  // The 260-byte name fails because the entry "name=" plus the value takes 265 bytes, over the
  // limit of 255.
  const std::vector<Case> cases = {
      {"loopback fallback advertised unchanged", fake_factory, "127.0.0.1", "MYPC", ""},
      {"IPv6 literal", fake_factory, "fe80::1", "MYPC", ""},
      {"not an IP literal", fake_factory, "my-pc.local", "MYPC", "invalid IP address syntax"},
      {"no daemon", no_daemon, "127.0.0.1", "MYPC", "No mDNS daemon is reachable: Daemon not running."},
      {"name too long for TXT", fake_factory, "127.0.0.1", std::string(260, 'x'),
       "TXT entry \"name\" is longer than 255 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registered.clear();
    auto handle = start_mdns_broadcast(5000, c.ip, "PC-1", c.pc_name, c.factory);
    if (c.error.empty()) {
      ASSERT_TRUE(handle);
      ASSERT_EQ(registered.size(), 1u);
      EXPECT_EQ(registered[0].address, c.ip);
      // The count runs on across cases and is not reset, so only its growth by one is compared.
      const int before = shutdowns;
      (*handle)->shutdown();
      EXPECT_EQ(shutdowns, before + 1);
    } else {
      ASSERT_FALSE(handle);
      EXPECT_EQ(handle.error(), c.error);
      // The address and TXT checks come before register_service, so a refused case leaves nothing
      // registered; without a daemon there is no responder at all.
      EXPECT_TRUE(registered.empty());
    }
  }
}

TEST(Mdns, TxtEntryRules) {
  // Key, "=" and value share the 255 bytes: 2 + 1 + 252 just fits, and one more byte does not.
  EXPECT_TRUE(platform::check_txt_entry("id", std::string(252, 'a')));
  EXPECT_FALSE(platform::check_txt_entry("id", std::string(253, 'a')));
  // "=" ends the key in a TXT entry, so a key cannot contain it; empty and non-ASCII keys are
  // refused too.
  EXPECT_FALSE(platform::check_txt_entry("a=b", "x"));
  EXPECT_FALSE(platform::check_txt_entry("", "x"));
  EXPECT_FALSE(platform::check_txt_entry("é", "x"));
}

}  // namespace
}  // namespace hl::mdns
