#include "helper_client/ipc_client.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <array>
#include <future>
#include <map>
#include <thread>

#include "core/encoding.hpp"
#include "core/ipc_proof.hpp"
#include "ipc_token/ipc_token.hpp"
#include "platform/testing/accounts.hpp"

namespace hl::helper_client {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// This installation's token, as the program keeps it in its data folder.
const std::string& kInstall() {
  static const std::string token = helper_ipc_token();
  return token;
}

// A helper played by the test: answers each (token, request) from a table and
// records what was sent.
class FakeHelper {
 public:
  FakeHelper() {
    IpcTransport t;
    t.now = [this] { return now_; };
    t.present = [this] {
      ++presence_checks;
      return port;
    };
    t.exchange = [this](const std::string& token, const std::string& request) -> IpcReply {
      if (port != HelperPort::helper) return std::unexpected(NoReply::port_taken);
      sent.push_back(token + " " + request);
      auto reply = answer(token, request);
      if (!reply) return std::unexpected(NoReply::unanswered);
      return *reply;
    };
    t.stop_service = [this] { sent.push_back("<stop service>"); };
    set_ipc_transport_for_testing(std::move(t));
    reset_ipc_client_for_testing();
  }
  ~FakeHelper() {
    set_ipc_transport_for_testing(default_ipc_transport());
    reset_ipc_client_for_testing();
  }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

  // Who holds the port; another account's listener is what a connection reaches
  // when it changes after the presence answer was kept.
  HelperPort port = HelperPort::helper;
  int presence_checks = 0;
  std::vector<std::string> sent;
  // The helper's answer; the default accepts only the install token.
  std::function<std::optional<std::string>(const std::string& token, const std::string& request)> answer =
      [](const std::string& token, const std::string& request) -> std::optional<std::string> {
    if (token != kInstall()) return "denied";
    if (request == "caps") return "ok sealed-queue device-cred config-ipc api-power";
    return "ok";
  };

 private:
  Clock::time_point now_ = Clock::time_point(std::chrono::hours(100));
};

TEST(IpcClient, NothingIsSentWhileTheHelperIsNotThere) {
  FakeHelper helper;
  helper.port = HelperPort::absent;
  EXPECT_EQ(helper_ipc_request("ping"), std::nullopt);
  EXPECT_FALSE(query_helper_caps("api-power"));
  EXPECT_TRUE(helper.sent.empty());
  EXPECT_EQ(helper.presence_checks, 1);
  helper_ipc_request("ping");
  EXPECT_EQ(helper.presence_checks, 1) << "the answer is kept 10 s";
  helper.advance(10s);
  helper_ipc_request("ping");
  EXPECT_EQ(helper.presence_checks, 2);
  reset_helper_client_cache();
  helper_ipc_request("ping");
  EXPECT_EQ(helper.presence_checks, 3);
}

TEST(IpcClient, AStrangerOnThePortGetsNothingAndIsNamed) {
  FakeHelper helper;
  const std::string sentence = port_taken_sentence(helper_ipc_port());
  EXPECT_EQ(sentence, "The helper can't be reached because another program holds its port (127.0.0.1:" +
                          std::to_string(helper_ipc_port()) + ").");
  // Seen at the presence check: nothing is sent, and the cause is said once.
  helper.port = HelperPort::another_account;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(helper_ipc_request("ping"), std::nullopt);
    reset_helper_client_cache();  // as the sync does after each failed ping
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(helper.sent.empty());
  EXPECT_EQ(helper_port_taken(), sentence);
  EXPECT_EQ(said, "⚠️ " + sentence + "\n") << "said once while it stays";
  // The helper is back: the port counts as the helper's again.
  helper.port = HelperPort::helper;
  EXPECT_EQ(helper_ipc_request("ping"), "ok");
  EXPECT_EQ(helper_port_taken(), std::nullopt);

  // Taken after the presence answer was kept: the connection itself finds the
  // stranger, and the kept answer is dropped so that the next request looks again.
  helper.sent.clear();
  const int checks = helper.presence_checks;
  helper.port = HelperPort::another_account;
  EXPECT_EQ(helper_ipc_request("ping"), std::nullopt);
  EXPECT_TRUE(helper.sent.empty());
  EXPECT_EQ(helper_port_taken(), sentence);
  EXPECT_EQ(helper.presence_checks, checks) << "the kept answer was used";
  helper_ipc_request("ping");
  EXPECT_EQ(helper.presence_checks, checks + 1);
}

TEST(IpcClient, OnlyThisInstallationsTokenIsOffered) {
  FakeHelper helper;
  // A helper that knows only the shared legacy token refuses this one, and
  // the legacy token is not tried: built into every copy of both programs,
  // it would let anyone at the port prove a reply.
  helper.answer = [](const std::string&, const std::string&) -> std::optional<std::string> { return "denied"; };
  EXPECT_EQ(helper_ipc_request("ping"), "denied");
  EXPECT_EQ(helper.sent, std::vector<std::string>{kInstall() + " ping"});
  EXPECT_TRUE(helper_token_denied());

  // Set up with this installation's token: the flag follows the next answer.
  helper.answer = [](const std::string& token, const std::string&) -> std::optional<std::string> {
    return token == kInstall() ? "ok" : "denied";
  };
  EXPECT_EQ(helper_ipc_request("ping"), "ok");
  EXPECT_FALSE(helper_token_denied());

  // "err" for a bad queue key: the helper's own answer, sent once.
  helper.sent.clear();
  helper.answer = [](const std::string&, const std::string&) -> std::optional<std::string> { return "err"; };
  EXPECT_EQ(helper_ipc_request("qkey pc-1 bad"), "err");
  EXPECT_EQ(helper.sent.size(), 1u);
  EXPECT_FALSE(helper_token_denied());
}

TEST(IpcClient, AnUnprovenAnswerCountsForNothing) {
  FakeHelper helper;
  IpcTransport t = default_ipc_transport();
  std::vector<std::string> sent;
  t.now = [] { return Clock::now(); };
  t.present = [] { return HelperPort::helper; };
  t.exchange = [&](const std::string&, const std::string& request) -> IpcReply {
    sent.push_back(request);
    return std::unexpected(NoReply::unproven);
  };
  set_ipc_transport_for_testing(t);
  EXPECT_EQ(helper_ipc_request("ping"), std::nullopt);
  EXPECT_FALSE(helper_power_request("shutdown"));
  EXPECT_FALSE(helper_takes_commands());
  EXPECT_EQ(helper_diag(), std::nullopt);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "shutdown"), 0) << "the power word never left";
  EXPECT_FALSE(helper_token_denied());
}

TEST(IpcClient, TheQueueKeyLeavesSealedUnderTheTokensKey) {
  FakeHelper helper;
  const Key32 key{7, 7, 7};
  EXPECT_EQ(helper_queue_key_request("pc-1", key), "ok");
  ASSERT_EQ(helper.sent.size(), 1u);
  const std::string prefix = kInstall() + " qkey pc-1 ";
  ASSERT_TRUE(helper.sent[0].starts_with(prefix)) << helper.sent[0];
  const std::string word = helper.sent[0].substr(prefix.size());
  EXPECT_EQ(word.find(base64_encode(ByteView(key.data(), key.size()))), std::string::npos) << "not in clear";
  EXPECT_EQ(open_ipc_queue_key(ipc_token_key(kInstall()), "pc-1", word), key);
  EXPECT_EQ(open_ipc_queue_key(ipc_token_key(kInstall()), "pc-2", word), std::nullopt) << "bound to its PC";
}

TEST(IpcClient, CapabilitiesAreCachedByWhatTheyHold) {
  FakeHelper helper;
  helper.answer = [](const std::string&, const std::string& r) -> std::optional<std::string> { return r == "caps" ? "ok" : "ok"; };
  EXPECT_FALSE(query_helper_caps("api-power"));
  helper.advance(599s);
  EXPECT_FALSE(query_helper_caps("config-ipc"));
  EXPECT_EQ(std::count(helper.sent.begin(), helper.sent.end(), kInstall() + " caps"), 1) << "an empty list is kept 600 s";
  helper.advance(1s);
  helper.answer = [](const std::string&, const std::string&) -> std::optional<std::string> {
    return "ok sealed-queue  config-ipc";
  };
  EXPECT_TRUE(query_helper_caps("config-ipc"));
  EXPECT_FALSE(query_helper_caps("config"));
  helper.advance(59s);
  query_helper_caps("config-ipc");
  EXPECT_EQ(std::count(helper.sent.begin(), helper.sent.end(), kInstall() + " caps"), 2) << "a list is kept 60 s";
  helper.advance(1s);
  query_helper_caps("config-ipc");
  EXPECT_EQ(std::count(helper.sent.begin(), helper.sent.end(), kInstall() + " caps"), 3);
}

TEST(IpcClient, PowerRequests) {
  const struct {
    const char* name;
    std::string caps;
    std::string reply;
    bool taken;
    std::size_t sent;
  } cases[] = {
      {"ok", "ok api-power", "ok", true, 2},
      {"ok with more", "ok api-power", "ok done", true, 2},
      {"one letter", "ok api-power", "o", false, 2},
      {"refused", "ok api-power", "err", false, 2},
      {"no api-power", "ok config-ipc", "ok", false, 1},
  };
  for (const auto& c : cases) {
    FakeHelper helper;
    helper.answer = [&](const std::string& token, const std::string& r) -> std::optional<std::string> {
      if (token != kInstall()) return "denied";
      return r == "caps" ? c.caps : c.reply;
    };
    EXPECT_EQ(helper_power_request("shutdown"), c.taken) << c.name;
    EXPECT_EQ(helper.sent.size(), c.sent) << c.name;
  }
}

TEST(IpcClient, DiagNeedsConfigIpcAndJson) {
  FakeHelper helper;
  helper.answer = [](const std::string&, const std::string& r) -> std::optional<std::string> {
    if (r == "caps") return "ok config-ipc";
    return "ok not json";
  };
  EXPECT_EQ(helper_diag(), std::nullopt);
  helper.answer = [](const std::string&, const std::string& r) -> std::optional<std::string> {
    if (r == "caps") return "ok config-ipc";
    return R"(ok {"config":true,"log":"a\nb","version":"0.2.7"})";
  };
  auto diag = helper_diag();
  ASSERT_TRUE(diag);
  EXPECT_EQ((*diag)["version"], "0.2.7");
}

TEST(IpcClient, WipeClearsWhatTheHelperHoldsThenStopsIt) {
  FakeHelper helper;
  wipe_helper_state();
  EXPECT_EQ(helper.sent, (std::vector<std::string>{kInstall() + " caps", kInstall() + " config-clear", kInstall() + " qkey-clear",
                                                   kInstall() + " cred-clear", "<stop service>"}));
}

// A listener that answers each connection with the given bytes (or nothing,
// or never), for the real exchange.
class LineServer {
 public:
  explicit LineServer(std::function<void(asio::ip::tcp::socket&)> serve)
      : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    thread_ = std::thread([this, serve] {
      boost::system::error_code ec;
      auto socket = acceptor_.accept(ec);
      if (!ec) serve(socket);
    });
  }
  ~LineServer() { thread_.join(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

std::string read_line(asio::ip::tcp::socket& s) {
  std::string line;
  boost::system::error_code ec;
  asio::read_until(s, asio::dynamic_buffer(line), '\n', ec);
  return line;
}

const std::string kChallenge = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The helper's side up to the request line: the challenge, then the line.
std::string challenge_then_read_line(asio::ip::tcp::socket& s) {
  asio::write(s, asio::buffer("challenge " + kChallenge + "\n"));
  return read_line(s);
}

// A request line's words: the proof, the nonce, the request.
struct SentLine {
  std::string proof, nonce, request;
};
SentLine words_of(std::string_view line) {
  const std::string_view t = trim_unicode_space(line);
  const auto a = t.find(' ');
  const auto b = t.find(' ', a + 1);
  if (a == std::string_view::npos || b == std::string_view::npos) return {};
  return {std::string(t.substr(0, a)), std::string(t.substr(a + 1, b - a - 1)), std::string(t.substr(b + 1))};
}

// The helper of `token`: the challenge, the line, then `reply` with the
// proof made for that line.
std::function<void(asio::ip::tcp::socket&)> helper_answering(std::string reply, std::string token = "tok") {
  return [reply = std::move(reply), token = std::move(token)](asio::ip::tcp::socket& s) {
    const SentLine sent = words_of(challenge_then_read_line(s));
    asio::write(s, asio::buffer(ipc_proven_reply_line(ipc_token_key(token), kChallenge, sent.nonce, sent.request, reply) + "\n"));
  };
}

TEST(IpcRoundtrip, OneLineEachWay) {
  std::string got;
  {
    LineServer server([&](asio::ip::tcp::socket& s) {
      got = challenge_then_read_line(s);
      const SentLine sent = words_of(got);
      asio::write(s, asio::buffer("  " + ipc_proven_reply_line(ipc_token_key("tok"), kChallenge, sent.nonce, "caps", "ok sealed-queue") + " \r\n"));
    });
    EXPECT_EQ(helper_ipc_roundtrip("tok", "  caps ", server.port()), "ok sealed-queue");
  }
  // The token's proof for this challenge and the request (made with
  // `openssl dgst -sha256 -mac HMAC` keyed by the token's SHA-256 in hex),
  // then a fresh nonce.
  const SentLine sent = words_of(got);
  EXPECT_EQ(sent.proof, "91b37e8c1ef66802b3ad41874fb82fef2c51fcbc76dbe056e40795719e257153");
  EXPECT_EQ(sent.request, "caps");
  EXPECT_EQ(sent.nonce.size(), 2 * kIpcNonceBytes);
  EXPECT_EQ(sent.nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << sent.nonce;
  EXPECT_TRUE(got.ends_with(" caps\n")) << got;
}

TEST(IpcRoundtrip, AReplyCountsOnlyWithTheHelpersProofForThisExchange) {
  // A reply proven for an exchange before this one: its nonce was another.
  std::string earlier;
  {
    LineServer server([&](asio::ip::tcp::socket& s) {
      const SentLine sent = words_of(challenge_then_read_line(s));
      earlier = ipc_proven_reply_line(ipc_token_key("tok"), kChallenge, sent.nonce, "shutdown", "ok");
      asio::write(s, asio::buffer(earlier + "\n"));
    });
    ASSERT_EQ(helper_ipc_roundtrip("tok", "shutdown", server.port()), "ok");
  }
  const struct {
    const char* name;
    std::function<void(asio::ip::tcp::socket&)> helper;
    IpcReply want;
  } cases[] = {
      {"proven", helper_answering("ok"), "ok"},
      {"a bare ok", [](asio::ip::tcp::socket& s) { challenge_then_read_line(s); asio::write(s, asio::buffer(std::string("ok\n"))); },
       std::unexpected(NoReply::unproven)},
      {"proven with another token", helper_answering("ok", "another-token"), std::unexpected(NoReply::unproven)},
      {"a proven reply of an earlier exchange",
       [&](asio::ip::tcp::socket& s) { challenge_then_read_line(s); asio::write(s, asio::buffer(earlier + "\n")); },
       std::unexpected(NoReply::unproven)},
      {"the desktop's own proof sent back",
       [](asio::ip::tcp::socket& s) {
         const SentLine sent = words_of(challenge_then_read_line(s));
         asio::write(s, asio::buffer(sent.proof + " ok\n"));
       },
       std::unexpected(NoReply::unproven)},
      {"a bare denied", [](asio::ip::tcp::socket& s) { challenge_then_read_line(s); asio::write(s, asio::buffer(std::string("denied\n"))); },
       "denied"},
      {"a bare err", [](asio::ip::tcp::socket& s) { challenge_then_read_line(s); asio::write(s, asio::buffer(std::string("err\n"))); },
       "err"},
  };
  for (const auto& c : cases) {
    LineServer server(c.helper);
    EXPECT_EQ(helper_ipc_roundtrip("tok", "shutdown", server.port()), c.want) << c.name;
  }
}

TEST(IpcRoundtrip, AHugeReplyWithoutALineFeedIsCut) {
  LineServer server([](asio::ip::tcp::socket& s) {
    challenge_then_read_line(s);
    boost::system::error_code ec;
    asio::write(s, asio::buffer(std::string(100'000, 'x')), ec);
  });
  // Read up to the limit, and without its proof nothing.
  EXPECT_EQ(helper_ipc_roundtrip("tok", "diag", server.port()), IpcReply(std::unexpected(NoReply::unproven)));
}

TEST(IpcRoundtrip, OutOfDescriptorsIsNoReplyNotAnException) {
  LineServer server(helper_answering("ok"));
  // No descriptor can be opened: not for the event loop, not for the socket.
  // In a child of its own, where the exchange is the only thread: the limit
  // is the whole process's, and the listener's thread here must go on.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit none{};
    int code = 4;  // the limit could not be set
    if (::getrlimit(RLIMIT_NOFILE, &none) == 0) {
      none.rlim_cur = 0;
      if (::setrlimit(RLIMIT_NOFILE, &none) == 0) {
        try {
          code = helper_ipc_roundtrip("tok", "ping", server.port()) == IpcReply(std::unexpected(NoReply::unanswered)) ? 0 : 1;
        } catch (...) {
          code = 2;
        }
      }
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another reply than none, 2: an exception, 4: no limit set";
  EXPECT_EQ(helper_ipc_roundtrip("tok", "ping", server.port()), "ok") << "and works again once there is room";
}

TEST(IpcRoundtrip, NothingExchanged) {
  {
    LineServer closes([](asio::ip::tcp::socket& s) { s.close(); });
    EXPECT_EQ(helper_ipc_roundtrip("tok", "ping", closes.port()), IpcReply(std::unexpected(NoReply::unanswered)));
  }
  {
    // A helper that takes the request and never answers, holding the
    // connection open until the client has given up by itself.
    std::promise<void> client_returned;
    std::shared_future<void> returned = client_returned.get_future().share();
    bool held_until_it_gave_up = false;
    {
      LineServer silent([&, returned](asio::ip::tcp::socket& s) {
        challenge_then_read_line(s);
        // Only a guard: a client that waits for the end of the connection
        // returns when this gives up instead, and fails below.
        held_until_it_gave_up = returned.wait_for(60s) == std::future_status::ready;
      });
      EXPECT_EQ(helper_ipc_roundtrip("tok", "ping", silent.port()), IpcReply(std::unexpected(NoReply::unanswered)));
      client_returned.set_value();
    }
    EXPECT_TRUE(held_until_it_gave_up) << "the read time-out ends the wait, not the end of the connection";
  }
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  EXPECT_EQ(helper_ipc_roundtrip("tok", "ping", port), IpcReply(std::unexpected(NoReply::unanswered))) << "nobody listens";
}

TEST(IpcRoundtrip, AConnectWhoseSynAFullQueueDroppedIsMadeAgainWithinTheBudget) {
  // A listener whose queue holds one connection, and holds one (another
  // account's flood at the helper's port): the kernel drops the client's SYN
  // and would send it again only after a second, past the connect budget.
  // The queue has room again a moment later.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(asio::ip::tcp::v4());
  acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
  acceptor.listen(0);
  const auto port = acceptor.local_endpoint().port();
  asio::ip::tcp::socket filler(io);
  filler.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  std::thread helper([&] {
    std::this_thread::sleep_for(150ms);
    boost::system::error_code ec;
    auto first = acceptor.accept(ec);
    auto second = acceptor.accept(ec);
    if (!ec) helper_answering("ok")(second);
  });
  EXPECT_EQ(helper_ipc_roundtrip("tok", "ping", port), "ok");
  helper.join();
}

TEST(IpcRoundtrip, AListenerThatSendsNoChallengeIsSentNothing) {
  const struct {
    const char* name;
    std::string opening;  // what the listener says first
  } cases[] = {
      {"says nothing", ""},
      {"answers at once", "ok\n"},
      {"a challenge of the wrong length", "challenge 0011\n"},
  };
  for (const auto& c : cases) {
    std::string got;
    {
      LineServer server([&](asio::ip::tcp::socket& s) {
        boost::system::error_code ec;
        if (!c.opening.empty()) asio::write(s, asio::buffer(c.opening), ec);
        s.non_blocking(false);
        std::array<char, 256> buf{};
        for (std::size_t n; (n = s.read_some(asio::buffer(buf), ec)) > 0 && !ec;) got.append(buf.data(), n);
      });
      EXPECT_EQ(helper_ipc_roundtrip("secret-token", "ping", server.port()), IpcReply(std::unexpected(NoReply::unanswered)))
          << c.name;
    }
    EXPECT_EQ(got, "") << c.name << ": it received nothing";
  }
}

TEST(IpcRoundtrip, NothingIsWrittenToAListenerOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another account";
  const struct {
    const char* name;
    bool accepts;
    bool dual_stack;
  } cases[] = {
      {"a listener that accepts and reads", true, false},
      {"a listener that leaves the connection waiting", false, false},
      {"a dual-stack listener on [::] that accepts and reads", true, true},
      {"a dual-stack listener on [::] that leaves the connection waiting", false, true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const auto port = probe.local_endpoint().port();
    probe.close();
    platform::testing::ProcessAs stranger(platform::testing::kOtherAccount,
                                          platform::testing::listen_and_report(INADDR_LOOPBACK, port, c.accepts, c.dual_stack));
    ASSERT_TRUE(stranger.ready()) << c.name;
    EXPECT_EQ(helper_ipc_roundtrip("secret-token", "ping", port), IpcReply(std::unexpected(NoReply::port_taken))) << c.name;
    EXPECT_EQ(stranger.reported(200), "") << c.name << ": it received nothing";
  }
}

}  // namespace
}  // namespace hl::helper_client
