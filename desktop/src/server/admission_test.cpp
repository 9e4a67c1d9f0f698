#include "server/admission.hpp"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/app_state.hpp"
#include "lib/globals.hpp"
#include "pairing_session/phone_presence.hpp"
#include "server/lan_server.hpp"
#include "server/testing/test_socket.hpp"
#include "server/testing/test_support.hpp"

namespace hl::server {
namespace {

using Share = BodyBudget::Share;

TEST(BodyBudget, HoldsAtMostItsBytesGrowsAndGivesThemBack) {
  BodyBudget budget({.total = 100, .per_key = 100});
  auto a = budget.reserve("a", 60, Share::unproven);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget.reserve("a", 41, Share::unproven));
  {
    auto b = budget.reserve("a", 30, Share::unproven);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->grow(10));
    EXPECT_FALSE(b->grow(1)) << "a buffer grows only as far as the budget";
    EXPECT_EQ(b->bytes(), 40u);
    EXPECT_EQ(budget.held(), 100u);
  }
  EXPECT_EQ(budget.held(), 60u);
  BodyBudget::Hold moved = std::move(*a);
  a.reset();
  EXPECT_EQ(budget.held(), 60u);
  moved = BodyBudget::Hold();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.held_by("a"), 0u);
}

// The phone's share is taken only by requests that proved themselves before
// their bodies: bodies from its own address that proved nothing (a host
// behind the same NAT) hold that address's part of the rest, as another
// host's do, and the phone's proven requests still find their share.
TEST(BodyBudget, ThePhonesShareIsForProvenRequestsAlone) {
  BodyBudget budget({.total = 256, .per_key = 128});
  struct Step {
    const char* key;
    std::size_t bytes;
    Share share;
    bool fits;
  };
  const Step steps[] = {
      {"phone", 64, Share::unproven, true},  {"phone", 64, Share::unproven, true},
      {"phone", 1, Share::unproven, false},  // its address's part of the rest is full
      {"other", 1, Share::unproven, false},  // and with it the whole rest
      {"phone", 64, Share::phone, true},     {"phone", 64, Share::phone, true},
      {"phone", 1, Share::phone, false},  // the phone too holds no more than its share
  };
  std::vector<BodyBudget::Hold> held;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " " + std::to_string(s.bytes));
    auto hold = budget.reserve(s.key, s.bytes, s.share);
    EXPECT_EQ(hold.has_value(), s.fits);
    if (hold) held.push_back(std::move(*hold));
  }
  EXPECT_EQ(budget.held_by("phone"), 128u);
  EXPECT_EQ(budget.held(), 256u);
  held.erase(held.begin());  // one unproven body done: another host fits beside
  EXPECT_TRUE(budget.reserve("other", 64, Share::unproven));
  EXPECT_FALSE(budget.reserve("other", 65, Share::unproven));
}

// The phone's address keeps its part of the rest: other hosts' bodies that
// prove nothing never take it, however many of them come, so the phone's
// sealed requests always find room; and a proven request that finds the
// phone's share full is held as its address's, from that part.
TEST(BodyBudget, ThePhonesAddressKeepsItsPartOfTheRest) {
  std::optional<std::string> kept = "phone";
  BodyBudget budget({.total = 256, .per_key = 64}, [&] { return kept; });
  struct Step {
    const char* key;
    std::size_t bytes;
    Share share;
    bool fits;
  };
  const Step steps[] = {
      {"host 1", 64, Share::unproven, true}, {"host 1", 1, Share::unproven, false},  // its address's part
      {"host 2", 64, Share::unproven, true},
      {"host 3", 1, Share::unproven, false},  // the other hosts' part is full
      {"phone", 64, Share::unproven, true},   // the phone's address's part was kept
      {"phone", 64, Share::phone, true},      // and its proven share
      {"phone", 1, Share::phone, false},      // both full now
  };
  std::vector<BodyBudget::Hold> held;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " " + std::to_string(s.bytes));
    auto hold = budget.reserve(s.key, s.bytes, s.share);
    EXPECT_EQ(hold.has_value(), s.fits);
    if (hold) held.push_back(std::move(*hold));
  }
  EXPECT_EQ(budget.held(), 256u);
  held.erase(held.begin() + 2);  // the phone's sealed body is done
  EXPECT_FALSE(budget.reserve("host 3", 1, Share::unproven)) << "its part stays kept";
  auto proven = budget.reserve("phone", 64, Share::phone);
  ASSERT_TRUE(proven) << "a proven request held from its address's part";
  EXPECT_EQ(budget.held_by("phone"), 64u);
  proven.reset();
  kept.reset();  // no phone proven: the rest is everyone's
  EXPECT_TRUE(budget.reserve("host 3", 64, Share::unproven));
}

// The share of the body budget kept for the phone is taken only by a request
// whose header's token passed: a host at the phone's own address (one NAT,
// a guest network) whose bodies prove nothing fills that address's part of
// the rest, and the phone's token-bearing request is still read whole.
using boost::asio::ip::tcp;

class LanBodyShare : public testing::LanFixture {
 protected:
  void TearDown() override {
    if (server) server->stop();
    LanFixture::TearDown();
  }
  tcp::socket connect_from(const char* source) {
    tcp::socket s = test_client_from(io, source, server->port(), 10);
    return s;
  }
  static int status_of(tcp::socket& s) {
    std::string reply;
    char buf[1024];
    while (reply.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    return reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : 0;
  }
  std::unique_ptr<LanServer> server;
  boost::asio::io_context io;
};

TEST_F(LanBodyShare, OnlyARequestWhoseTokenPassedTakesThePhonesShare) {
  CURRENT_SESSION.set(pairing());
  E2E_SESSION_KEY.set(session_key);
  E2E_PEER_KEY.set(phone_public);
  set_this_pc_uuid(kPc);
  auto started = start_lan_server({.context = {"MYPC", 0},
                                   .bind_address = "127.0.0.1",
                                   .http_port = 0,
                                   .limits = {.body_bytes = 2 << 20, .body_bytes_per_address = 1 << 20}});
  ASSERT_TRUE(started) << started.error();
  server = std::move(*started);
  PHONE_PROVEN_ADDRESS.set("127.0.0.1");
  const auto post = [](const std::string& path, std::size_t length, const std::string& headers = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + headers +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  const auto answered = [](tcp::socket& s, int wait_ms) {
    pollfd fd{.fd = s.native_handle(), .events = POLLIN, .revents = 0};
    return ::poll(&fd, 1, wait_ms) == 1;
  };
  // The host at the phone's address holds that address's part of the rest
  // with a body it sends all but the last byte of; another body from the
  // address that proves nothing then finds no room. Until the server has
  // read the holder's bytes the other one fits, and is tried again.
  tcp::socket holder = connect_from("127.0.0.1");
  boost::asio::write(holder, boost::asio::buffer(post("/clipboard", 1 << 20) + std::string((1 << 20) - 1, ' ')));
  for (int unsent = 1; unsent > 0;) {
    if (::ioctl(holder.native_handle(), SIOCOUTQ, &unsent) != 0) break;
    if (unsent > 0) std::this_thread::yield();
  }
  bool full = false;
  for (int i = 0; i < 50 && !full; ++i) {
    tcp::socket unproven = connect_from("127.0.0.1");
    boost::asio::write(unproven, boost::asio::buffer(post("/clipboard", 64 << 10)));
    full = answered(unproven, 500) && status_of(unproven) == 503;
  }
  ASSERT_TRUE(full) << "the address's part of the rest never filled";
  // The phone's announcement, its token for this very request: read whole
  // from the phone's share and answered by its route, not refused.
  const std::string token_header = "x-hl-auth: " + token(claim("POST", "/transfer/init")) +
                                   "\r\nx-device-uuid: " + std::string(kPhone) + "\r\n";
  tcp::socket phone = connect_from("127.0.0.1");
  const std::size_t length = 512 << 10;
  boost::system::error_code ec;  // a refusal may close the connection before the body is all written
  boost::asio::write(phone, boost::asio::buffer(post("/transfer/init", length, token_header) + std::string(length, ' ')),
                     ec);
  const int status = status_of(phone);
  EXPECT_NE(status, 503);
  EXPECT_NE(status, 0);
  // A token for another request takes nothing from the phone's share.
  const std::string other_token = "x-hl-auth: " + token(claim("POST", "/transfer/abort")) + "\r\nx-device-uuid: " +
                                  std::string(kPhone) + "\r\n";
  tcp::socket misdirected = connect_from("127.0.0.1");
  boost::asio::write(misdirected, boost::asio::buffer(post("/transfer/init", 64 << 10, other_token)));
  EXPECT_EQ(status_of(misdirected), 503);
}

}  // namespace
}  // namespace hl::server
