#include "main/ipc_server.hpp"

#include <arpa/inet.h>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <list>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "main/clock.hpp"
#include "main/execute.hpp"
#include "main/ipc_line.hpp"
#include "main/log.hpp"
#include "main/settings.hpp"
#include "main/state.hpp"
#include "platform/dpapi.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "winsys/setup.hpp"

namespace hl::helper {
namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(1);
// Connections served side by side, and the share of one local account: other
// accounts' connections never take all the room of the desktop program's.
constexpr std::size_t kMaxConnections = 32;
constexpr std::size_t kConnectionsPerAccount = 8;
// A taken port is tried this often, this far apart, before the helper gives up.
constexpr int kBindAttempts = 5;
constexpr auto kBindRetryPause = std::chrono::seconds(1);
// Refused and dropped connections are counted into one log line at most this often.
constexpr auto kDropLogGap = std::chrono::seconds(10);
constexpr std::size_t kLimitPcUuid = 64;
constexpr std::size_t kLimitUserId = 64;
constexpr std::size_t kLimitDeviceName = 256;
constexpr std::size_t kLimitSupabaseUrl = 512;
constexpr std::size_t kDiagLines = 20;

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The argument of a prefix word ("<word> <argument>"), or none.
std::optional<std::string_view> argument_of(std::string_view request, std::string_view word) {
  if (request.size() <= word.size() || !request.starts_with(word) || request[word.size()] != ' ') return std::nullopt;
  return request.substr(word.size() + 1);
}

std::string last_log_lines() {
  auto bytes = platform::read_file(log_path());
  if (!bytes) return {};
  const std::string text = to_string(*bytes);
  if (!is_valid_utf8(text)) return {};
  return last_lines(text, kDiagLines);
}

std::string cred_hash(std::string_view pc_argument) {
  const std::string pc(trim_unicode_space(pc_argument));
  const auto config = HELPER_CONFIG.get();
  if (pc.empty() || !config || config->pc_uuid != pc) return "err";
  if (auto secret = device_secret_for(pc)) return "ok " + sha256_hex(as_bytes(*secret));
  std::array<std::uint8_t, 32> raw{};
  if (!platform::fill_random(raw)) return "err";
  const DeviceCredential credential{pc, base64url_encode(raw)};
  auto sealed = dpapi_protect_or_unprotect(as_bytes(credential_json(credential)), true);
  if (!sealed) {
    write_helper_log("device credential: DPAPI seal failed");
    return "err";
  }
  std::error_code ec;
  fs::create_directories(state_dir(), ec);
  if (!write_state_file(credential_path(), ByteView(*sealed))) {
    write_helper_log("device credential: write failed");
    return "err";
  }
  DEVICE_CREDENTIAL.set(credential);
  write_helper_log("device credential created");
  return "ok " + sha256_hex(as_bytes(credential.secret));
}

std::string store_config(std::string_view json) {
  auto config = parse_helper_config(json);
  if (!config) return "err";
  config->pc_uuid = std::string(trim_unicode_space(config->pc_uuid));
  config->user_id = std::string(trim_unicode_space(config->user_id));
  if (config->pc_uuid.empty() || config->pc_uuid.size() > kLimitPcUuid || config->user_id.size() > kLimitUserId ||
      config->device_name.size() > kLimitDeviceName || config->supabase_url.size() > kLimitSupabaseUrl)
    return "err";
  std::error_code ec;
  fs::create_directories(state_dir(), ec);
  if (!write_state_file(config_path(), to_pretty_json(*config))) {
    write_helper_log("config: write failed");
    return "err";
  }
  HELPER_CONFIG.set(*config);
  write_helper_log("config updated by the app");
  apply_start_type();
  return "ok";
}

std::string store_queue_key(std::string_view argument) {
  const auto words = split_unicode_space(argument);
  if (words.size() < 2) return "err";
  auto key = decode_queue_key(words[1]);
  if (!key) return "err";
  const QueueKey record{std::string(words[0]), *key};
  auto sealed = dpapi_protect_or_unprotect(as_bytes(queue_key_json(record)), true);
  if (!sealed) {
    write_helper_log("queue key: DPAPI seal failed");
    return "err";
  }
  std::error_code ec;
  fs::create_directories(state_dir(), ec);
  if (!write_state_file(queue_key_path(), ByteView(*sealed))) {
    write_helper_log("queue key: write failed");
    return "err";
  }
  QUEUE_KEY.set(record);
  write_helper_log("queue key stored");
  return "ok";
}

std::string carry_out(const std::string& request) {
  if (request == "ping") return "ok";
  if (request == "caps") return std::string(kCapsReply);
  if (request == "diag") return "ok " + diag_json();
  if (request == "cred-clear") {
    DEVICE_CREDENTIAL.set(std::nullopt);
    std::error_code ec;
    fs::remove(credential_path(), ec);
    write_helper_log("device credential cleared");
    return "ok";
  }
  if (auto pc = argument_of(request, "cred-hash")) return cred_hash(*pc);
  if (request == "config-clear") {
    std::error_code ec;
    fs::remove(config_path(), ec);
    HELPER_CONFIG.set(std::nullopt);
    write_helper_log("config cleared (signed out)");
    return "ok";
  }
  if (auto json = argument_of(request, "config")) return store_config(*json);
  if (auto arg = argument_of(request, "autostart")) {
    const std::string_view choice = trim_unicode_space(*arg);
    if (choice != "on" && choice != "off") return "err";
    if (!set_auto_start(choice == "on")) return "err";
    apply_start_type();
    return "ok";
  }
  if (request == "qkey-clear") {
    QUEUE_KEY.set(std::nullopt);
    std::error_code ec;
    fs::remove(queue_key_path(), ec);
    write_helper_log("queue key cleared");
    return "ok";
  }
  if (auto arg = argument_of(request, "qkey")) return store_queue_key(*arg);
  write_helper_log("ipc execute: " + request);
  // A refused action is answered "err", so that the desktop program acts itself.
  return execute(request) ? "ok" : "err";
}

}  // namespace

bool ipc_token_accepted(std::string_view token) {
  const auto digests = IPC_TOKENS.get();
  if (!digests.empty()) {
    const std::string digest = sha256_hex(as_bytes(token));
    for (const auto& d : digests)
      if (d == digest) return true;
    return false;
  }
  // No digest: the shared token only before the first setup; a damaged
  // ipc.tokens lets nothing in.
  return IPC_SHARED_TOKEN_ACCEPTED.get() && constant_time_equal(token, legacy_ipc_token());
}

void load_ipc_token_rules() {
  auto tokens = read_ipc_tokens();
  // A missing ipc.tokens means "never set up" only while no setup has been
  // recorded: once one has, its loss must not open the shared token again.
  const bool never_set_up = !tokens && !ipc_setup_recorded();
  if (never_set_up) write_helper_log("ipc: no per-install token yet, the old shared one still works");
  if (!tokens && !never_set_up)
    write_helper_log("ipc: ipc.tokens is missing though the helper was set up, every request is refused until the app sets the helper up again");
  if (tokens && tokens->empty())
    write_helper_log("ipc: ipc.tokens holds no usable token, every request is refused until the app sets the helper up again");
  IPC_TOKENS.set(tokens.value_or(std::vector<std::string>{}));
  IPC_SHARED_TOKEN_ACCEPTED.set(never_set_up);
}

std::string diag_json() {
  std::error_code ec;
  const bool config = fs::exists(config_path(), ec);
  return nlohmann::ordered_json{{"config", config}, {"log", last_log_lines()}, {"version", kHelperVersion}}.dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string> answer_request_line(std::string_view line) {
  auto parts = split_request_line(line);
  if (!parts) return std::nullopt;
  if (parts->request.empty()) return "err";
  if (!ipc_token_accepted(parts->token)) return "denied";
  APP_CONTACT.set(helper_clock().now());
  return carry_out(parts->request);
}

// --- the listener -------------------------------------------------------------------

namespace {

// The account a loopback client connected from: the owner of its end of the
// connection in the kernel's table of TCP sockets, none when it is not there.
std::optional<std::uint32_t> loopback_peer_owner(const tcp::endpoint& peer, const tcp::endpoint& local) {
  std::ifstream table("/proc/net/tcp");
  if (!table) return std::nullopt;
  // Addresses as the table writes them: the address in memory order, in hexadecimal.
  const auto hex_address = [](const tcp::endpoint& e) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", htonl(e.address().to_v4().to_uint()), e.port());
    return std::string(text);
  };
  const std::string want_local = hex_address(peer), want_remote = hex_address(local);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits;
    std::uint32_t uid = 0;
    if (!(row >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (local_address == want_local && remote_address == want_remote) return uid;
  }
  return std::nullopt;
}

}  // namespace

struct IpcServer::Impl {
  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer deadline;
    tcp::endpoint peer, local;
    // The local account it came from, looked up only once shares matter: the
    // kernel's socket table is long on a busy machine, and reading it for
    // every one of the desktop's requests would slow them all.
    std::optional<std::uint32_t> owner;
    bool owner_looked_up = false;
    // Until its whole line has arrived a connection may be dropped for a newer one.
    bool waiting_for_line = true;
  };
  using Live = std::list<std::shared_ptr<Connection>>;  // oldest first

  asio::io_context io;
  tcp::acceptor acceptor{io};
  Live live;
  // Connections refused or dropped since the last line that said so.
  std::size_t unlogged_drops = 0;
  std::optional<std::chrono::steady_clock::time_point> last_drop_line;

  void note_drop() {
    ++unlogged_drops;
    const auto now = std::chrono::steady_clock::now();
    if (last_drop_line && now - *last_drop_line < kDropLogGap) return;
    write_helper_log("ipc: " + std::to_string(unlogged_drops) + " connection(s) refused or dropped (at most " +
                     std::to_string(kMaxConnections) + ", " + std::to_string(kConnectionsPerAccount) + " per account)");
    unlogged_drops = 0;
    last_drop_line = now;
  }

  static void close(Connection& c) {
    boost::system::error_code ignore;
    c.socket.shutdown(tcp::socket::shutdown_both, ignore);
    c.socket.close(ignore);
    c.deadline.cancel();
  }

  static const std::optional<std::uint32_t>& owner_of(Connection& c) {
    if (!c.owner_looked_up) {
      c.owner = loopback_peer_owner(c.peer, c.local);
      c.owner_looked_up = true;
    }
    return c.owner;
  }

  // Makes room for one more connection, `added`: the oldest of its account's
  // own that is still without its line when that account holds its whole
  // share, then the oldest of all still without its line when the listener is
  // full. False when there is no room to make.
  bool make_room(Connection& added) {
    // Fewer connections than one account's share: no account can be over it.
    if (live.size() < kConnectionsPerAccount) return true;
    const auto& owner = owner_of(added);
    const auto oldest_waiting = [&](bool same_owner) {
      return std::find_if(live.begin(), live.end(), [&](const auto& c) {
        return c->waiting_for_line && (!same_owner || owner_of(*c) == owner);
      });
    };
    const auto drop = [&](Live::iterator it) {
      close(**it);
      live.erase(it);
      note_drop();
    };
    const auto own = static_cast<std::size_t>(std::count_if(live.begin(), live.end(), [&](const auto& c) { return owner_of(*c) == owner; }));
    if (own >= kConnectionsPerAccount) {
      auto it = oldest_waiting(true);
      if (it == live.end()) return false;
      drop(it);
    }
    if (live.size() >= kMaxConnections) {
      auto it = oldest_waiting(false);
      if (it == live.end()) return false;
      drop(it);
    }
    return true;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors or the like: a moment's pause instead of a spin.
        asio::steady_timer pause(io, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      platform::set_close_on_exec(socket.native_handle());
      boost::system::error_code ignore;
      socket.set_option(asio::socket_base::keep_alive(true), ignore);
      auto connection = std::make_shared<Connection>(std::move(socket));
      connection->peer = connection->socket.remote_endpoint(ignore);
      connection->local = connection->socket.local_endpoint(ignore);
      if (!make_room(*connection)) {
        close(*connection);
        note_drop();
        continue;
      }
      live.push_back(connection);
      asio::co_spawn(io, serve(connection), asio::detached);
    }
  }

  // One connection: its line within the time-out, then the reply.
  asio::awaitable<void> serve(std::shared_ptr<Connection> c) {
    c->deadline.expires_after(kRequestTimeout);
    c->deadline.async_wait([weak = std::weak_ptr<Connection>(c)](const boost::system::error_code& e) {
      if (e) return;
      if (auto held = weak.lock()) {
        boost::system::error_code ignore;
        held->socket.close(ignore);
      }
    });
    IpcLineReader reader;
    std::array<char, 4096> buf{};
    while (reader.state() == IpcLineReader::State::reading) {
      auto [e, n] = co_await c->socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (e == asio::error::eof) {
        reader.finish();
        break;
      }
      if (e == asio::error::interrupted) continue;
      if (e) break;
      reader.feed(std::string_view(buf.data(), n));
    }
    if (reader.state() == IpcLineReader::State::complete && c->socket.is_open()) {
      c->waiting_for_line = false;
      if (auto reply = answer_request_line(reader.line())) {
        *reply += '\n';
        co_await asio::async_write(c->socket, asio::buffer(*reply), asio::as_tuple(asio::use_awaitable));
      }
    }
    close(*c);
    live.remove(c);
  }
};

IpcServer::IpcServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IpcServer::IpcServer(IpcServer&&) noexcept = default;
IpcServer& IpcServer::operator=(IpcServer&&) noexcept = default;
IpcServer::~IpcServer() = default;

std::expected<IpcServer, std::string> IpcServer::bind(std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) platform::set_close_on_exec(impl->acceptor.native_handle());
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(128, ec);
  if (ec) return std::unexpected(ec.message());
  return IpcServer(std::move(impl));
}

std::uint16_t IpcServer::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void IpcServer::serve() {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->io.run();
}

void IpcServer::stop() { impl_->io.stop(); }

std::optional<IpcServer> bind_ipc_server() {
  const std::uint16_t port = ipc_port();
  auto server = IpcServer::bind(port);
  // A helper that is just ending (a restart) may hold the port a moment longer.
  for (int attempt = 1; !server && attempt < kBindAttempts; ++attempt) {
    std::this_thread::sleep_for(kBindRetryPause);
    server = IpcServer::bind(port);
  }
  if (!server) {
    write_helper_log("ipc bind failed on 127.0.0.1:" + std::to_string(port) + ": " + server.error());
    write_helper_log("ipc: the port stays taken, the helper can't be reached and stops");
    return std::nullopt;
  }
  write_helper_log("ipc listening on 127.0.0.1:" + std::to_string(port));
  return std::move(*server);
}

}  // namespace hl::helper
