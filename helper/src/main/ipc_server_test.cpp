#include "main/ipc_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/ipc_proof.hpp"
#include "main/ipc_line.hpp"
#include "main/log.hpp"
#include "main/settings.hpp"
#include "main/state.hpp"
#include "platform/power.hpp"
#include "platform/testing/accounts.hpp"
#include "platform/testing/descriptors.hpp"
#include "platform/user_session.hpp"
#include "testing/helper_fixture.hpp"
#include "winsys/setup.hpp"

namespace hl::helper {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::file_text;
using testing::log_messages;

const std::string kToken = "0123456789abcdefghijklmnopqrstuvwxyzABCD";  // a per-install token
// The challenge of the connection that the lines below are answered on.
const std::string kChallenge = "5d2e4a0c9b8f7e6d5c4b3a2918070605f4e3d2c1b0a99887766554433221100f";

// The desktop program's nonce on the lines below.
const std::string kNonce = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

// What the desktop program sends for `request` on a connection with that
// challenge: the proof of `token`, its nonce, the request and `ending`.
std::string line_of(const std::string& token, const std::string& request, const std::string& ending = "\n",
                    const std::string& challenge = kChallenge) {
  return ipc_proof(ipc_token_key(token), challenge, request) + " " + kNonce + " " + request + ending;
}

// The reply line as the desktop program reads it, for the line that was sent
// on the connection with `challenge`: the reply when the helper proved it
// with the key of one of `tokens`, else the line as it came.
std::string read_reply(const std::string& challenge, const std::string& sent, const std::string& received,
                       const std::vector<std::string>& tokens) {
  const auto parts = split_request_line(sent);
  if (!parts) return received;
  for (const auto& token : tokens)
    if (auto reply = open_ipc_reply_line(received, ipc_token_key(token), challenge, parts->nonce, parts->request))
      return *reply + (received.ends_with("\n") ? "\n" : "");
  return received;
}

std::optional<std::string> answer(const std::string& line) {
  auto reply = answer_request_line(kChallenge, line);
  if (!reply) return reply;
  return read_reply(kChallenge, line, *reply, {kToken, legacy_ipc_token()});
}

class IpcTest : public testing::HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    fs::create_directories(state_dir());
    IPC_TOKENS.set({sha256_hex(as_bytes(kToken))});
  }
  static std::string ask(const std::string& request) { return answer(line_of(kToken, request)).value_or("<none>"); }
};

TEST_F(IpcTest, TokenRules) {
  const std::string legacy = legacy_ipc_token();
  ASSERT_EQ(legacy.size(), 23u);
  const struct {
    const char* name;
    std::vector<std::string> digests;
    std::string line;
    std::string want;
    bool stamps_contact;
  } cases[] = {
      {"per-install token", {sha256_hex(as_bytes(kToken))}, line_of(kToken, "ping"), "ok", true},
      {"wrong token", {sha256_hex(as_bytes(kToken))}, line_of("nope", "ping"), "denied", false},
      {"the token itself instead of its proof", {sha256_hex(as_bytes(kToken))}, kToken + " " + kNonce + " ping\n", "denied", false},
      {"the token's digest instead of its proof", {sha256_hex(as_bytes(kToken))}, sha256_hex(as_bytes(kToken)) + " " + kNonce + " ping\n", "denied", false},
      {"a proof made for another connection's challenge", {sha256_hex(as_bytes(kToken))},
       line_of(kToken, "ping", "\n", std::string(64, 'a')), "denied", false},
      {"a proof made for another request", {sha256_hex(as_bytes(kToken))},
       ipc_proof(ipc_token_key(kToken), kChallenge, "ping") + " " + kNonce + " shutdown\n", "denied", false},
      {"legacy token once a digest is recorded", {sha256_hex(as_bytes(kToken))}, line_of(legacy, "ping"), "denied", false},
      {"legacy token while none is recorded", {}, line_of(legacy, "ping"), "ok", true},
      {"the legacy token itself while none is recorded", {}, legacy + " " + kNonce + " ping\n", "denied", false},
      {"per-install token while none is recorded", {}, line_of(kToken, "ping"), "denied", false},
      {"upper-case digest never matches", {[] { std::string d = sha256_hex(as_bytes(kToken)); for (auto& c : d) c = static_cast<char>(std::toupper(c)); return d; }()}, line_of(kToken, "ping"), "denied", false},
      {"proof alone", {sha256_hex(as_bytes(kToken))}, line_of(kToken, ""), "err", false},
      {"empty line", {sha256_hex(as_bytes(kToken))}, "\n", "err", false},
      {"carriage return and spaces", {sha256_hex(as_bytes(kToken))},
       "  " + ipc_proof(ipc_token_key(kToken), kChallenge, "ping") + "  " + kNonce + "   ping  \r\n", "ok", true},
      {"no nonce", {sha256_hex(as_bytes(kToken))}, ipc_proof(ipc_token_key(kToken), kChallenge, "ping") + " ping\n", "err", false},
  };
  for (const auto& c : cases) {
    IPC_TOKENS.set(c.digests);
    APP_CONTACT.set(std::nullopt);
    EXPECT_EQ(answer(c.line), c.want) << c.name;
    EXPECT_EQ(APP_CONTACT.get().has_value(), c.stamps_contact) << c.name;
  }
  EXPECT_EQ(answer(line_of(kToken, "ping \xff")), std::nullopt) << "not UTF-8: no reply";
}

TEST_F(IpcTest, TheSharedTokenOnlyBeforeTheFirstSetup) {
  // What ipc.tokens holds when the helper starts, and what it then lets in.
  const std::string legacy = legacy_ipc_token();
  const std::string digest = sha256_hex(as_bytes(kToken));
  const struct {
    const char* name;
    std::optional<std::string> file;  // none: no ipc.tokens
    const char* shared;               // the reply to the shared token
    const char* own;                  // the reply to the per-install token
  } cases[] = {
      {"no ipc.tokens yet", std::nullopt, "ok", "denied"},
      {"one digest", "[\"" + digest + "\"]", "denied", "ok"},
      {"a digest beside a malformed entry", "[\"abc\",\"" + digest + "\"]", "denied", "ok"},
      {"an empty list", "[]", "denied", "denied"},
      {"only malformed entries", "[\"" + std::string(63, 'a') + "\",\"" + std::string(64, 'g') + "\"]", "denied", "denied"},
      {"an entry that is not a text", "[\"" + digest + "\",7]", "denied", "denied"},
      {"not JSON", "garbage", "denied", "denied"},
      {"empty", "", "denied", "denied"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(ipc_tokens_path(), ec);
    if (c.file) std::ofstream(ipc_tokens_path()) << *c.file;
    load_ipc_token_rules();
    EXPECT_EQ(answer(line_of(legacy, "ping")), c.shared) << c.name;
    EXPECT_EQ(answer(line_of(kToken, "ping")), c.own) << c.name;
    EXPECT_EQ(answer(line_of(legacy, "config {\"pc_uuid\":\"attacker-pc\"}")),
              std::string(c.shared) == "ok" ? "ok" : "denied")
        << c.name;
  }
  // An unreadable ipc.tokens (here a folder in its place) lets nothing in either.
  std::error_code ec;
  fs::remove(ipc_tokens_path(), ec);
  fs::create_directory(ipc_tokens_path());
  load_ipc_token_rules();
  EXPECT_EQ(answer(line_of(legacy, "ping")), "denied");
  EXPECT_EQ(log_messages().back(),
            "ipc: ipc.tokens holds no usable token, every request is refused until the app sets the helper up again");
  fs::remove(ipc_tokens_path(), ec);
}

TEST_F(IpcTest, OnceSetUpAMissingTokenFileLetsNothingIn) {
  const std::string legacy = legacy_ipc_token();
  fs::create_directories(ipc_setup_record_path().parent_path());
  std::ofstream(ipc_setup_record_path()) << "per-install ipc tokens\n";
  std::error_code ec;
  fs::remove(ipc_tokens_path(), ec);
  load_ipc_token_rules();
  EXPECT_EQ(answer(line_of(legacy, "ping")), "denied");
  EXPECT_EQ(answer(line_of(kToken, "ping")), "denied");
  EXPECT_EQ(log_messages().back(),
            "ipc: ipc.tokens is missing though the helper was set up, every request is refused until the app sets the helper up again");
  // A link in the record's place counts as a record too.
  fs::remove(ipc_setup_record_path());
  fs::create_symlink("/nonexistent", ipc_setup_record_path());
  load_ipc_token_rules();
  EXPECT_EQ(answer(line_of(legacy, "ping")), "denied");
  fs::remove(ipc_setup_record_path());
  load_ipc_token_rules();
  EXPECT_EQ(answer(line_of(legacy, "ping")), "ok") << "never set up";
}

TEST_F(IpcTest, TheTokenFileIsReadOnlyAsTheHelpersOwn) {
  const std::string legacy = legacy_ipc_token();
  const std::string list = "[\"" + sha256_hex(as_bytes(kToken)) + "\"]";
  const fs::path elsewhere = state_dir() / "elsewhere.json";
  const struct {
    const char* name;
    bool link;                // ipc.tokens is a link to a file holding the digest
    fs::perms mode;
    std::uint32_t owner;      // 0: this account
    const char* own;          // the reply to the per-install token
  } cases[] = {
      {"the helper's own file", false, fs::perms::owner_read | fs::perms::owner_write, 0, "ok"},
      {"a link to a file with the digest", true, fs::perms::owner_read | fs::perms::owner_write, 0, "denied"},
      {"a file others may write", false, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write, 0, "denied"},
      {"a file another account owns", false, fs::perms::owner_read | fs::perms::owner_write, platform::testing::kOtherAccount, "denied"},
  };
  for (const auto& c : cases) {
    if (c.owner != 0 && ::geteuid() != 0) {
      std::printf("[ skipped ] %s: needs root to give a file to another account\n", c.name);
      continue;
    }
    std::error_code ec;
    fs::remove(ipc_tokens_path(), ec);
    fs::remove(elsewhere, ec);
    const fs::path file = c.link ? elsewhere : ipc_tokens_path();
    std::ofstream(file) << list;
    fs::permissions(file, c.mode);
    if (c.owner != 0) {
      ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
    }
    if (c.link) fs::create_symlink(elsewhere, ipc_tokens_path());
    load_ipc_token_rules();
    EXPECT_EQ(answer(line_of(kToken, "ping")), c.own) << c.name;
    EXPECT_EQ(answer(line_of(legacy, "ping")), "denied") << c.name;
  }
}

// The queue key 9, 9, ... as the desktop program seals it for `pc` under `token`.
std::string sealed_queue_key(const std::string& token, const std::string& pc) {
  Key32 key{};
  key.fill(9);
  return *seal_ipc_queue_key(ipc_token_key(token), pc, key, Nonce12{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
}

TEST_F(IpcTest, TheReplyIsProvenWithTheKeyThatProvedTheRequest) {
  const std::string sent = line_of(kToken, "shutdown");
  const auto reply = answer_request_line(kChallenge, sent);
  ASSERT_TRUE(reply);
  const std::string key = ipc_token_key(kToken);
  EXPECT_EQ(open_ipc_reply_line(*reply, key, kChallenge, kNonce, "shutdown"), "ok");
  std::string other_nonce = kNonce;
  other_nonce[0] = 'f';
  EXPECT_EQ(open_ipc_reply_line(*reply, key, kChallenge, other_nonce, "shutdown"), std::nullopt) << "the desktop's nonce counts";
  EXPECT_EQ(open_ipc_reply_line(*reply, key, kChallenge, kNonce, "ping"), std::nullopt) << "so does the request";
  // Refusals before any token was proven come bare: there is no key to prove them with.
  EXPECT_EQ(answer_request_line(kChallenge, line_of("nope", "shutdown")), "denied");
  EXPECT_EQ(answer_request_line(kChallenge, line_of(kToken, "")), "err");
}

TEST_F(IpcTest, TheQueueKeyIsTakenOnlySealedForItsPc) {
  EXPECT_EQ(ask("qkey pc-1 " + base64_encode(Bytes(32, 9))), "err") << "in clear";
  EXPECT_EQ(QUEUE_KEY.get(), std::nullopt);
  EXPECT_EQ(ask("qkey pc-1 " + sealed_queue_key(kToken, "pc-1")), "ok");
  ASSERT_TRUE(QUEUE_KEY.get());
  EXPECT_EQ(QUEUE_KEY.get()->pc, "pc-1");
  Key32 nines{};
  nines.fill(9);
  EXPECT_EQ(QUEUE_KEY.get()->key, nines);
}

TEST_F(IpcTest, EveryRequestWordAndItsReply) {
  const struct {
    std::string request;
    std::string want;
  } cases[] = {
      {"ping", "ok"},
      {"caps", "ok sealed-queue device-cred config-ipc api-power"},
      {"cred-hash pc-1", "err"},  // no configuration yet
      {"config {\"pc_uuid\":\"  pc-1 \",\"user_id\":\"u-1\",\"device_name\":\"Desk\",\"auto_start\":false,\"supabase_url\":\"https://b\"}", "ok"},
      {"cred-hash other-pc", "err"},
      {"autostart maybe", "err"},
      {"autostart on", "ok"},
      {"autostart off", "ok"},
      {"qkey pc-1 " + base64_encode(Bytes(32, 9)), "err"},  // the key in clear
      {"qkey pc-1 " + sealed_queue_key(kToken, "pc-2"), "err"},
      {"qkey pc-1 " + sealed_queue_key("another-token-0123456789abcdefghijkl", "pc-1"), "err"},
      {"qkey pc-1", "err"},
      {"qkey pc-1 " + sealed_queue_key(kToken, "pc-1") + " extra words", "ok"},
      {"qkey-clear", "ok"},
      {"cred-clear", "ok"},
      {"config-clear", "ok"},
      {"autostart on", "err"},  // no configuration any more
      {"cred-hash", "ok"},      // the word alone is handed on like any other
      {"volume_up", "ok"},
      {"Shutdown", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.want) << c.request;
  EXPECT_FALSE(fs::exists(config_path()));
  EXPECT_FALSE(fs::exists(queue_key_path()));
  const auto log = log_messages();
  for (const char* line : {"config updated by the app", "queue key stored", "queue key cleared", "device credential cleared",
                           "config cleared (signed out)", "ipc execute: cred-hash", "execute: volume_up", "ipc execute: Shutdown"})
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
}

TEST_F(IpcTest, ConfigIsCheckedAgainstItsLimits) {
  auto config = [](std::string pc, std::string user, std::string name, std::string url) {
    return "config {\"pc_uuid\":\"" + pc + "\",\"user_id\":\"" + user + "\",\"device_name\":\"" + name +
           "\",\"supabase_url\":\"" + url + "\"}";
  };
  const struct {
    std::string request;
    std::string want;
  } cases[] = {
      {config("   ", "u", "n", "s"), "err"},
      {config(std::string(64, 'p'), std::string(64, 'u'), std::string(256, 'n'), std::string(512, 's')), "ok"},
      {config(std::string(65, 'p'), "u", "n", "s"), "err"},
      {config("p", std::string(65, 'u'), "n", "s"), "err"},
      {config("p", "u", std::string(257, 'n'), "s"), "err"},
      {config("p", "u", "n", std::string(513, 's')), "err"},
      {"config {\"pc_uuid\":\"p\",\"pc_uuid\":\"q\"}", "err"},
      {"config {\"pc_uuid\":null}", "err"},
      {"config [\"p\"]", "err"},
  };
  for (const auto& c : cases) {
    fs::remove(config_path());
    EXPECT_EQ(ask(c.request), c.want) << c.request.substr(0, 80);
    EXPECT_EQ(fs::exists(config_path()), c.want == "ok") << c.request.substr(0, 80);
  }
  ask(config(" pc-2 ", " u-2 ", " name ", "url"));
  EXPECT_EQ(HELPER_CONFIG.get()->pc_uuid, "pc-2");
  EXPECT_EQ(HELPER_CONFIG.get()->user_id, "u-2");
  EXPECT_EQ(HELPER_CONFIG.get()->device_name, " name ") << "the name is not trimmed";
}

TEST_F(IpcTest, CredentialIsMadeOnceAndOnlyItsDigestLeaves) {
  ASSERT_EQ(ask("config {\"pc_uuid\":\"pc-1\"}"), "ok");
  const std::string first = ask("cred-hash  pc-1 ");
  ASSERT_EQ(first.size(), 3u + 64u);
  EXPECT_EQ(first.substr(0, 3), "ok ");
  const auto written = fs::last_write_time(credential_path());
  const std::string sealed = file_text(credential_path());
  EXPECT_EQ(ask("cred-hash pc-1"), first);
  EXPECT_EQ(fs::last_write_time(credential_path()), written);
  EXPECT_EQ(file_text(credential_path()), sealed) << "written only the first time";
  const auto credential = DEVICE_CREDENTIAL.get();
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->secret.size(), 43u);
  EXPECT_EQ(first.substr(3), sha256_hex(as_bytes(credential->secret)));
  EXPECT_EQ(sealed.find(credential->secret), std::string::npos) << "sealed at rest";
  EXPECT_EQ(ask("cred-hash pc-2"), "err");
}

TEST_F(IpcTest, PowerWordsReachTheJournalAndARefusedOneIsErr) {
  fs::remove(platform::host_actions_log_path());
  EXPECT_EQ(ask("shutdown"), "ok");
  EXPECT_NE(file_text(platform::host_actions_log_path()).find(" shutdown\n"), std::string::npos);
  // No console session, then the logon screen: the lock cannot be carried out.
  EXPECT_EQ(ask("lock"), "err");
  platform::set_console_logon_screen();
  EXPECT_EQ(ask("lock"), "err");
  // Signed in: a copy of the helper locks the user's session.
  platform::record_console_user_session();
  EXPECT_EQ(ask("lock"), "ok");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (file_text(platform::host_actions_log_path()).find(" lock\n") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(file_text(platform::host_actions_log_path()).find(" lock\n"), std::string::npos);
  const auto log = log_messages();
  EXPECT_NE(std::find(log.begin(), log.end(), "active-session: no console session"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "active-session: no user token (pre-login / no one logged in)"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "active-session: launched: \"" HL_HELPER_PROGRAM "\" --lock"), log.end());
}

TEST_F(IpcTest, DiagReportsConfigLogAndVersion) {
  for (int i = 1; i <= 25; ++i) write_helper_log("line " + std::to_string(i));
  auto reply = ask("diag");
  ASSERT_EQ(reply.substr(0, 3), "ok ");
  auto value = nlohmann::ordered_json::parse(reply.substr(3));
  EXPECT_EQ(value.begin().key(), "config");
  EXPECT_EQ(value["config"], false);
  EXPECT_EQ(value["version"], "0.2.7");
  const std::string log = value["log"];
  EXPECT_TRUE(log.starts_with("[")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 19);
  EXPECT_TRUE(log.ends_with("line 25")) << "no empty last line";
}

TEST(IpcLine, SameLineInEverySplit) {
  const std::string line = "token config {\"pc_uuid\":\"p\"}\n";
  const std::string stream = line + "after the line";
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 <= stream.size(); cut2 += 7) {
      IpcLineReader r;
      r.feed(std::string_view(stream).substr(0, cut));
      r.feed(std::string_view(stream).substr(cut, cut2 - cut));
      r.feed(std::string_view(stream).substr(cut2));
      ASSERT_EQ(r.state(), IpcLineReader::State::complete) << cut << " " << cut2;
      ASSERT_EQ(r.line(), line) << cut << " " << cut2;
    }
  }
}

TEST(IpcLine, EndOfStreamAndLengthLimit) {
  IpcLineReader open_end;
  open_end.feed("tok ping");
  EXPECT_EQ(open_end.finish(), IpcLineReader::State::complete);
  EXPECT_EQ(open_end.line(), "tok ping");

  IpcLineReader at_limit;
  EXPECT_EQ(at_limit.feed(std::string(kMaxRequestLine - 1, 'a') + "\n"), IpcLineReader::State::complete);
  IpcLineReader over;
  for (std::size_t i = 0; i < kMaxRequestLine; i += 1000) over.feed(std::string(1000, 'a'));
  EXPECT_EQ(over.state(), IpcLineReader::State::too_long);
  EXPECT_EQ(over.finish(), IpcLineReader::State::too_long);

  const auto parts = split_request_line("\t tok  nonce   caps  now \r\n");
  EXPECT_EQ(parts->proof, "tok");
  EXPECT_EQ(parts->nonce, "nonce");
  EXPECT_EQ(parts->request, "caps  now");
  EXPECT_EQ(split_request_line("tok nonce")->request, "");
  EXPECT_EQ(split_request_line("tok")->request, "");
  EXPECT_FALSE(split_request_line("tok \xc3"));
}

// What a client sends once it has the connection's challenge.
using LineFor = std::function<std::string(const std::string& challenge)>;
LineFor request_of(const std::string& token, const std::string& request, const std::string& ending = "\n") {
  return [=](const std::string& challenge) { return line_of(token, request, ending, challenge); };
}
LineFor bytes_of(std::string bytes) {
  return [bytes = std::move(bytes)](const std::string&) { return bytes; };
}

// A client of the real listener, one request per connection: the challenge
// line, then the line made for it; what follows the challenge line is returned.
std::string roundtrip(std::uint16_t port, const LineFor& line, bool close_write = true) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  std::string received;
  boost::system::error_code ec;
  const std::size_t end = asio::read_until(s, asio::dynamic_buffer(received), '\n', ec);
  const auto challenge = parse_ipc_challenge_line(received.substr(0, end));
  if (!challenge) return "<no challenge>";
  const std::string sent = line(*challenge);
  asio::write(s, asio::buffer(sent));
  if (close_write) s.shutdown(asio::ip::tcp::socket::shutdown_send);
  asio::read(s, asio::dynamic_buffer(received), ec);
  return read_reply(*challenge, sent, received.substr(end), {kToken});
}

// The real listener on a free port, served on a thread of its own while it lives.
class Listening {
 public:
  Listening() : server_(IpcServer::bind(0)) {
    if (server_) thread_ = std::thread([this] { server_->serve(); });
  }
  ~Listening() {
    if (!server_) return;
    server_->stop();
    thread_.join();
  }
  bool ok() const { return server_.has_value(); }
  std::uint16_t port() const { return server_->port(); }

 private:
  std::expected<IpcServer, std::string> server_;
  std::thread thread_;
};

// A round trip that gives up after `guard` (a request held up behind others
// fails the test instead of hanging it).
std::string roundtrip_within(std::uint16_t port, const LineFor& line, std::chrono::milliseconds guard) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval tv{.tv_sec = guard.count() / 1000, .tv_usec = static_cast<suseconds_t>(guard.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  char buf[256];
  auto read_some = [&] {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) received.append(buf, static_cast<std::size_t>(n));
    return n > 0;
  };
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    while (received.find('\n') == std::string::npos && read_some()) {
    }
    const auto end = received.find('\n');
    const auto challenge = end == std::string::npos ? std::nullopt : parse_ipc_challenge_line(received.substr(0, end));
    const std::string bytes = challenge ? line(*challenge) : std::string();
    if (challenge && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
      while (read_some()) {
      }
      reply = read_reply(*challenge, bytes, received.substr(end + 1), {kToken});
    }
  }
  ::close(fd);
  return reply;
}

// Only a guard, so that a request that is never answered fails the test
// instead of hanging it.
constexpr std::chrono::milliseconds kGuard = std::chrono::seconds(20);

// Waits (only a guard bounds it) for the log's line that the listener turned
// connections away: a flood has reached it.
bool log_has_drops_within(std::chrono::seconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  for (;;) {
    for (const auto& line : log_messages())
      if (line.starts_with("ipc: ") && line.find("refused or dropped") != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(IpcTest, ConnectionsOfAnotherAccountNeverHoldUpTheDesktopProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  Listening server;
  ASSERT_TRUE(server.ok());
  // Another account holds many silent connections (served one at a time, they
  // would hold the port for 40 s); the desktop program's request is answered
  // meanwhile, and counts as the desktop being alive.
  platform::testing::ProcessAs other(platform::testing::kOtherAccount, platform::testing::hold_connections(server.port(), 40));
  ASSERT_TRUE(other.ready());
  APP_CONTACT.set(std::nullopt);
  EXPECT_EQ(roundtrip_within(server.port(), request_of(kToken, "ping"), std::chrono::seconds(10)), "ok\n");
  EXPECT_TRUE(APP_CONTACT.get().has_value());
  // The other account holds no more than its share of the listener (and the
  // one connection being admitted in its place).
  const auto held = platform::testing::sockets_on_local_port(server.port());
  EXPECT_LE(held.size(), 1u + 8u + 1u) << "the listener and at most 8 connections";
  for (const auto& s : held) EXPECT_TRUE(s.close_on_exec) << "descriptor " << s.fd;
}

TEST_F(IpcTest, TheDesktopProgramIsAnsweredUnderAFloodOnALongSocketTable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as another account";
  Listening server;
  ASSERT_TRUE(server.ok());
  // Another account makes the kernel's socket table long, then opens 250
  // silent connections a second. Each of the desktop program's requests is
  // still answered: owners are looked up for one socket at a time, off the
  // serving thread.
  platform::testing::ProcessAs crowd(platform::testing::kOtherAccount, platform::testing::crowd_of_listeners(15'000, 20));
  platform::testing::ProcessAs more(platform::testing::kOtherAccount, platform::testing::crowd_of_listeners(15'000, 21));
  ASSERT_TRUE(crowd.ready() && more.ready());
  platform::testing::ProcessAs flood(platform::testing::kOtherAccount,
                                     platform::testing::flood_of_connections(server.port(), 250, 500));
  ASSERT_TRUE(flood.ready());
  // The flood under way: its connections have reached the listener.
  ASSERT_TRUE(log_has_drops_within(std::chrono::seconds(30)));
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(roundtrip_within(server.port(), request_of(kToken, "ping"), kGuard), "ok\n") << "request " << i;
}

// Connections opened as fast as eight processes of another account can, each
// closing its oldest once eight newer ones are open: more than the listener
// can look up as they come. None of them is the desktop program's, and none
// of the desktop program's is closed for them.
TEST_F(IpcTest, TheDesktopProgramsCommandsRunDuringAFloodOfEightSlotConnections) {
  constexpr int kFlooders = 8;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as another account";
  Listening server;
  ASSERT_TRUE(server.ok());
  std::vector<std::unique_ptr<platform::testing::ProcessAs>> floods;
  for (int i = 0; i < kFlooders; ++i) {
    floods.push_back(std::make_unique<platform::testing::ProcessAs>(
        platform::testing::kOtherAccount, platform::testing::flood_of_connections(server.port(), 1'000'000, 8)));
    ASSERT_TRUE(floods.back()->ready());
  }
  ASSERT_TRUE(log_has_drops_within(std::chrono::seconds(30))) << "the flood under way";
  int ran = 0;
  for (int i = 0; i < 10; ++i) ran += roundtrip_within(server.port(), request_of(kToken, "ping"), kGuard) == "ok\n";
  EXPECT_EQ(ran, 10) << "of the desktop program's 10 requests";
}

// A body for ProcessAs: `count` connections to 127.0.0.1:port, one after the
// other; once the listener has had a moment for them, it reports how many
// were sent a challenge (the others were closed before a byte).
auto count_challenged_connections(std::uint16_t port, int count) {
  return [port, count](int report) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
      fds.push_back(fd);
    }
    ::usleep(500'000);
    int challenged = 0;
    for (const int fd : fds) {
      char buf[16];
      challenged += ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof buf) &&
                    std::string_view(buf, sizeof buf).starts_with("challenge ");
    }
    platform::testing::say_ready(report);
    const std::string text = std::to_string(challenged);
    (void)!::write(report, text.data(), text.size());
    for (;;) ::pause();
  };
}

TEST_F(IpcTest, OnceTheDesktopProgramHasProvenItselfAnotherAccountAtItsShareIsClosedAtTheDoor) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  Listening server;
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(roundtrip_within(server.port(), request_of(kToken, "ping"), kGuard), "ok\n");
  // Its share is admitted; the rest never reaches the serving thread (where
  // each would take the place of one of its own), and is counted as dropped.
  platform::testing::ProcessAs other(platform::testing::kOtherAccount, count_challenged_connections(server.port(), 20));
  ASSERT_TRUE(other.ready());
  EXPECT_EQ(other.reported(2000), "8") << "connections of the other account sent a challenge";
  EXPECT_TRUE(log_has_drops_within(std::chrono::seconds(15)));
  EXPECT_EQ(roundtrip_within(server.port(), request_of(kToken, "ping"), kGuard), "ok\n");
}

TEST_F(IpcTest, ANewRequestTakesThePlaceOfTheOldestSilentConnection) {
  Listening server;
  ASSERT_TRUE(server.ok());
  // More silent connections of this account than the listener serves at once.
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> silent;
  for (int i = 0; i < 40; ++i) silent.emplace_back(io).connect({asio::ip::make_address_v4("127.0.0.1"), server.port()});
  EXPECT_EQ(roundtrip_within(server.port(), request_of(kToken, "caps"), std::chrono::seconds(10)), std::string(kCapsReply) + "\n");
  const auto log = log_messages();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                          [](const std::string& l) { return l.starts_with("ipc: ") && l.find("dropped") != std::string::npos; }))
      << ::testing::PrintToString(log);
}

TEST_F(IpcTest, ListenerSurvivesSilentConnectionsAndOverlongLines) {
  Listening server;
  ASSERT_TRUE(server.ok());
  const std::uint16_t port = server.port();
  // A silent connection is dropped after the time-out; the next is served.
  asio::io_context io;
  asio::ip::tcp::socket silent(io);
  silent.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  EXPECT_EQ(roundtrip(port, request_of(kToken, "ping"), false), "ok\n");
  std::string got;
  boost::system::error_code ec;
  asio::read(silent, asio::dynamic_buffer(got), ec);
  ASSERT_TRUE(got.ends_with("\n")) << got;
  EXPECT_TRUE(parse_ipc_challenge_line(got)) << "its challenge, then closed without a reply: " << got;
  EXPECT_EQ(roundtrip(port, request_of(kToken, "caps", "")), std::string(kCapsReply) + "\n") << "line ended by the end of the stream";
  EXPECT_EQ(roundtrip(port, bytes_of(std::string(kMaxRequestLine + 10, 'x'))), "") << "too long: no reply";
}

TEST_F(IpcTest, ALineTakenFromOneConnectionOpensNoOther) {
  Listening server;
  ASSERT_TRUE(server.ok());
  std::string first_challenge, captured;
  EXPECT_EQ(roundtrip(server.port(),
                      [&](const std::string& challenge) {
                        first_challenge = challenge;
                        return captured = line_of(kToken, "config-clear", "\n", challenge);
                      }),
            "ok\n");
  std::string second_challenge;
  EXPECT_EQ(roundtrip(server.port(),
                      [&](const std::string& challenge) {
                        second_challenge = challenge;
                        return captured;
                      }),
            "denied\n")
      << "the same line again";
  EXPECT_NE(first_challenge, second_challenge) << "a fresh challenge for each connection";
}

TEST_F(IpcTest, ATakenPortIsTriedAgainThenGivenUp) {
  auto first = IpcServer::bind(0);
  ASSERT_TRUE(first);
  const std::uint16_t port = first->port();
  ::setenv("HL_HELPER_IPC_PORT", std::to_string(port).c_str(), 1);
  EXPECT_FALSE(bind_ipc_server());
  const auto log = log_messages();
  ASSERT_EQ(log.size(), 2u) << ::testing::PrintToString(log);
  EXPECT_TRUE(log[0].starts_with("ipc bind failed on 127.0.0.1:" + std::to_string(port) + ": ")) << log[0];
  EXPECT_EQ(log[1], "ipc: the port stays taken, the helper can't be reached and stops");

  // A port that is given up during the retries (a helper ending) is taken.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    first = std::unexpected("released");
  });
  auto second = bind_ipc_server();
  release.join();
  ::unsetenv("HL_HELPER_IPC_PORT");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->port(), port);
  EXPECT_EQ(log_messages().back(), "ipc listening on 127.0.0.1:" + std::to_string(port));
}

}  // namespace
}  // namespace hl::helper
