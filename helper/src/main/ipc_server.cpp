#include "main/ipc_server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/admission.hpp"
#include "core/deadline_sweep.hpp"
#include "core/encoding.hpp"
#include "core/ipc_proof.hpp"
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
#include "platform/tcp_table.hpp"
#include "winsys/setup.hpp"

namespace hl::helper {
namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

constexpr auto kRequestTimeout = std::chrono::milliseconds(1000);
// Connections served side by side, and the share of one local account: other
// accounts' connections never take all the room of the desktop program's.
constexpr std::size_t kMaxConnections = 32;
constexpr std::size_t kConnectionsPerAccount = 8;
// Connections accepted, their owner known, and not yet admitted on the
// serving thread, at most: beyond it the door waits, and new connections wait
// in the kernel's queue (never closed unseen).
constexpr std::size_t kMaxWaitingAdmissions = 256;
// Connections the door takes from the kernel's queue at one wake, at most,
// before it looks at its stop signal again.
constexpr int kAcceptBatch = 64;
constexpr std::size_t kDoorThreads = 2;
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
  (void)make_state_dir();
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
  (void)make_state_dir();
  if (!write_state_file(config_path(), to_pretty_json(*config))) {
    write_helper_log("config: write failed");
    return "err";
  }
  HELPER_CONFIG.set(*config);
  write_helper_log("config updated by the app");
  apply_start_type();
  return "ok";
}

// The key arrives sealed under the token's key that proved the request, so
// that no one but the helper reads it on its way.
std::string store_queue_key(std::string_view argument, std::string_view token_key) {
  const auto words = split_unicode_space(argument);
  if (words.size() < 2) return "err";
  auto key = open_ipc_queue_key(token_key, words[0], words[1]);
  if (!key) return "err";
  const QueueKey record{std::string(words[0]), *key};
  auto sealed = dpapi_protect_or_unprotect(as_bytes(queue_key_json(record)), true);
  if (!sealed) {
    write_helper_log("queue key: DPAPI seal failed");
    return "err";
  }
  (void)make_state_dir();
  if (!write_state_file(queue_key_path(), ByteView(*sealed))) {
    write_helper_log("queue key: write failed");
    return "err";
  }
  QUEUE_KEY.set(record);
  write_helper_log("queue key stored");
  return "ok";
}

std::string clear_credential() {
  DEVICE_CREDENTIAL.set(std::nullopt);
  std::error_code ec;
  fs::remove(credential_path(), ec);
  write_helper_log("device credential cleared");
  return "ok";
}

std::string clear_config() {
  std::error_code ec;
  fs::remove(config_path(), ec);
  HELPER_CONFIG.set(std::nullopt);
  write_helper_log("config cleared (signed out)");
  return "ok";
}

std::string store_autostart(std::string_view argument) {
  const std::string_view choice = trim_unicode_space(argument);
  if (choice != "on" && choice != "off") return "err";
  if (!set_auto_start(choice == "on")) return "err";
  apply_start_type();
  return "ok";
}

std::string clear_queue_key() {
  QUEUE_KEY.set(std::nullopt);
  std::error_code ec;
  fs::remove(queue_key_path(), ec);
  write_helper_log("queue key cleared");
  return "ok";
}

// The desktop program's words, whole: the word, whether an argument follows
// it (after one space; without one the row does not match), and the answer.
// A request no row names is a phone's command word, carried out as the
// queue's are (execute.cpp); a refused action is answered "err", so that the
// desktop program acts itself.
struct IpcWord {
  std::string_view word;
  bool argument;
  std::string (*answer)(std::string_view argument, std::string_view token_key);
};

constexpr IpcWord kIpcWords[] = {
    {"ping", false, [](std::string_view, std::string_view) { return std::string("ok"); }},
    {"caps", false, [](std::string_view, std::string_view) { return std::string(kCapsReply); }},
    {"diag", false, [](std::string_view, std::string_view) { return "ok " + diag_json(); }},
    {"cred-clear", false, [](std::string_view, std::string_view) { return clear_credential(); }},
    {"cred-hash", true, [](std::string_view pc, std::string_view) { return cred_hash(pc); }},
    {"config-clear", false, [](std::string_view, std::string_view) { return clear_config(); }},
    {"config", true, [](std::string_view json, std::string_view) { return store_config(json); }},
    {"autostart", true, [](std::string_view arg, std::string_view) { return store_autostart(arg); }},
    {"qkey-clear", false, [](std::string_view, std::string_view) { return clear_queue_key(); }},
    {"qkey", true, [](std::string_view arg, std::string_view key) { return store_queue_key(arg, key); }},
};

std::string carry_out(const std::string& request, std::string_view token_key) {
  for (const IpcWord& w : kIpcWords) {
    if (!w.argument && request == w.word) return w.answer({}, token_key);
    if (w.argument)
      if (auto arg = argument_of(request, w.word)) return w.answer(*arg, token_key);
  }
  write_helper_log("ipc execute: " + request);
  return execute(request) ? "ok" : "err";
}

}  // namespace

std::optional<std::string> accepted_token_key(std::string_view challenge, std::string_view proof,
                                              std::string_view request) {
  const auto digests = IPC_TOKENS.get();
  if (!digests.empty()) {
    for (const auto& d : digests)
      if (ipc_proof_matches(proof, d, challenge, request)) return d;
    return std::nullopt;
  }
  // No digest: the shared token only before the first setup; a damaged
  // ipc.tokens lets nothing in.
  if (!IPC_SHARED_TOKEN_ACCEPTED.get()) return std::nullopt;
  std::string shared = ipc_token_key(legacy_ipc_token());
  if (!ipc_proof_matches(proof, shared, challenge, request)) return std::nullopt;
  return shared;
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

bool line_has_accepted_proof(std::string_view challenge, std::string_view line) {
  auto parts = split_request_line(line);
  return parts && accepted_token_key(challenge, parts->proof, parts->request).has_value();
}

std::optional<std::string> answer_request_line(std::string_view challenge, std::string_view line) {
  auto parts = split_request_line(line);
  if (!parts) return std::nullopt;
  // Refusals before a token was proven carry no proof: there is no key to make one with.
  if (parts->request.empty()) return "err";
  const auto key = accepted_token_key(challenge, parts->proof, parts->request);
  if (!key) return "denied";
  APP_CONTACT.set(helper_clock().now());
  return ipc_proven_reply_line(*key, challenge, parts->nonce, parts->request, carry_out(parts->request, *key));
}

// --- the listener -------------------------------------------------------------------

namespace {

platform::Ipv4Endpoint ipv4_of(const tcp::endpoint& e) {
  return {e.address().is_v4() ? e.address().to_v4().to_uint() : 0, e.port()};
}

// The account a loopback client connected from: the owner of its end of the
// connection, asked of the kernel for that one socket. None when no process
// holds that end any more (a client that has already closed it) or the
// kernel cannot say; such connections share one share between them.
std::optional<std::uint32_t> loopback_peer_owner(const tcp::endpoint& peer, const tcp::endpoint& local) {
  const auto owner = platform::tcp_connection_owner(ipv4_of(peer), ipv4_of(local));
  if (!owner || !owner->held) return std::nullopt;
  return owner->uid;
}

}  // namespace

struct IpcServer::Impl {
  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    tcp::endpoint peer, local;
    DeadlineSweep::Id watched = 0;
    std::shared_ptr<DeadlineSweep::Stamp> stamp;
    std::optional<AdmissionTable::Id> place;
    std::string challenge;  // its hexadecimal digits, sent when it is served
    std::string account;    // its admission key
  };

  Impl()
      : admission({.total = kMaxConnections, .per_key = kConnectionsPerAccount}, [this](const std::string&) { note_drop(); },
                  [this] { return kept_account(); }),
        deadlines({.header = kRequestTimeout}) {}

  asio::io_context io;
  tcp::acceptor acceptor{io};
  // One share per local account: other accounts' connections never take all
  // the room of the desktop program's. The share of the account whose request
  // last carried an accepted proof (the desktop program's) is kept for it:
  // a place is kept by proof, and other accounts together never take it.
  AdmissionTable admission;
  // Set on the serving thread, read by the door too.
  std::mutex proven_mutex;
  std::optional<std::string> proven_account;
  // Each connection's line within the time-out from its accept, the owner
  // look-up included; swept by one timer.
  DeadlineSweep deadlines;
  asio::steady_timer sweep_timer{io};
  DeadlineSweep::Id next_watched = 1;
  // The door: threads of their own take each connection from the kernel's
  // queue (all that is there at each wake) and look its owner up (the
  // kernel's socket diagnostics, for its one socket: the same cost however
  // long the socket table) before anything else is done with it, so that no
  // connection is turned away before its account is known and a flood costs
  // its own account's share alone. Off the serving thread: one slow answer
  // holds up no other connection's line, and two look-ups run side by side.
  // The door must empty the queue faster than another account can fill it:
  // the desktop program's connection waits there behind the flood's, and a
  // full queue drops its SYN.
  std::vector<std::thread> door;
  int door_wake = -1;  // eventfd that ends the door's wait
  // Connections the door has handed over and the serving thread has not yet
  // admitted, by account (under door_mutex) and in all; past
  // kMaxWaitingAdmissions the door waits for it.
  std::mutex door_mutex;
  std::map<std::string, std::size_t> handed_over;
  std::atomic<std::size_t> waiting_admissions{0};
  // Connections refused or dropped since the last line that said so; the
  // door and the serving thread both count.
  std::mutex drops_mutex;
  std::size_t unlogged_drops = 0;
  std::optional<std::chrono::steady_clock::time_point> last_drop_line;

  std::optional<std::string> kept_account() {
    std::lock_guard lock(proven_mutex);
    return proven_account;
  }

  void note_drop() {
    std::lock_guard lock(drops_mutex);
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
  }

  // The connection is over: its place and its deadline go with it.
  void end(Connection& c) {
    close(c);
    if (c.place) admission.release(*c.place);
    deadlines.forget(c.watched);
  }

  static std::string account_key(std::optional<std::uint32_t> owner) {
    return owner ? "uid " + std::to_string(*owner) : "unknown";
  }

  // An account other than the one whose share is kept that already holds
  // its share, counting its connections on their way to the serving thread:
  // its new connection would only take the place of one of its own there,
  // for nothing it has proven. It is closed at the door instead, so that a
  // flood costs the door a look-up and a close per connection, and the
  // serving thread nothing. Before any account has proven a request, the
  // table's own rule stands (the newest takes the place of its account's
  // oldest silent one), so that the desktop program's first request gets in
  // past its own silent connections. A connection that passes is counted as
  // on its way.
  bool passes_door(const std::string& account) {
    const auto kept = kept_account();
    std::lock_guard lock(door_mutex);
    std::size_t& coming = handed_over[account];
    if (kept && *kept != account && admission.size_of(account) + coming >= admission.limits().per_key) {
      if (coming == 0) handed_over.erase(account);
      return false;
    }
    ++coming;
    return true;
  }

  // On the serving thread, once the connection handed over has been admitted or refused.
  void arrived(const std::string& account) {
    std::lock_guard lock(door_mutex);
    if (auto it = handed_over.find(account); it != handed_over.end() && --it->second == 0) handed_over.erase(it);
  }

  // The door's loop: accept what the kernel has queued (a batch a wake),
  // look each owner up, close or hand over; until stop_door().
  void door_loop() {
    const int listener = acceptor.native_handle();
    boost::system::error_code ec;
    const tcp::endpoint local = acceptor.local_endpoint(ec);
    for (;;) {
      const bool room = waiting_admissions.load() < kMaxWaitingAdmissions;
      pollfd fds[2] = {{listener, static_cast<short>(room ? POLLIN : 0), 0}, {door_wake, POLLIN, 0}};
      const int ready = ::poll(fds, 2, room ? -1 : 1);
      if (ready < 0 && errno != EINTR) return;
      if ((fds[1].revents & POLLIN) != 0) return;
      if (!room || (fds[0].revents & POLLIN) == 0) continue;
      for (int n = 0; n < kAcceptBatch && waiting_admissions.load() < kMaxWaitingAdmissions; ++n) {
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EINTR || errno == ECONNABORTED) continue;
          // Out of descriptors or the like: a moment's pause instead of a spin.
          pollfd wake{door_wake, POLLIN, 0};
          if (::poll(&wake, 1, 100) > 0) return;
          break;
        }
        const tcp::endpoint from(asio::ip::address_v4(ntohl(peer.sin_addr.s_addr)), ntohs(peer.sin_port));
        const auto owner = loopback_peer_owner(from, local);
        const std::string account = account_key(owner);
        if (!passes_door(account)) {
          ::close(fd);
          note_drop();
          continue;
        }
        if (!hand_over(fd, from, local, owner)) arrived(account);
      }
    }
  }

  // The accepted connection `fd` goes to the serving thread to be admitted.
  bool hand_over(int fd, const tcp::endpoint& from, const tcp::endpoint& local, std::optional<std::uint32_t> owner) {
    boost::system::error_code ec;
    tcp::socket socket(io);
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return false;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    connection->peer = from;
    connection->local = local;
    ++waiting_admissions;
    asio::post(io, [this, connection = std::move(connection), owner] {
      --waiting_admissions;
      watch_then_admit(connection, owner);
      arrived(account_key(owner));
    });
    return true;
  }

  void start_door() {
    door_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (door_wake < 0) return;
    for (std::size_t i = 0; i < kDoorThreads; ++i) door.emplace_back([this] { door_loop(); });
  }

  void stop_door() {
    if (door_wake >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(door_wake, &one, sizeof one);
    }
    for (auto& t : door) t.join();
    door.clear();
    if (door_wake >= 0) ::close(door_wake);
    door_wake = -1;
  }

  // On the serving thread: the connection's deadline from now, then its place.
  void watch_then_admit(const std::shared_ptr<Connection>& connection, std::optional<std::uint32_t> owner) {
    boost::system::error_code ignore;
    connection->socket.set_option(asio::socket_base::keep_alive(true), ignore);
    connection->watched = next_watched++;
    connection->stamp = deadlines.watch(connection->watched, [weak = std::weak_ptr<Connection>(connection)](DeadlineSweep::Reason) {
      if (auto held = weak.lock()) close(*held);
    });
    admit(connection, owner);
  }

  void admit(const std::shared_ptr<Connection>& c, std::optional<std::uint32_t> owner) {
    if (!c->socket.is_open()) {  // its time ran out meanwhile
      end(*c);
      return;
    }
    // A connection that gives way for a newer one is closed; its serve()
    // then ends and releases what it held.
    c->account = account_key(owner);
    c->place = admission.admit(c->account, [this, weak = std::weak_ptr<Connection>(c)] {
      note_drop();
      if (auto held = weak.lock()) close(*held);
    });
    if (!c->place) {
      end(*c);
      return;
    }
    asio::co_spawn(io, serve(c), asio::detached);
  }

  asio::awaitable<void> sweep_loop() {
    for (;;) {
      sweep_timer.expires_after(deadlines.period());
      auto [e] = co_await sweep_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (e) co_return;
      deadlines.sweep();
    }
  }

  // One admitted connection: its challenge, its line, then the reply.
  asio::awaitable<void> serve(std::shared_ptr<Connection> c) {
    std::array<std::uint8_t, kIpcChallengeBytes> challenge{};
    if (!platform::fill_random(challenge)) {
      end(*c);
      co_return;
    }
    c->challenge = hex_lower(challenge);
    const std::string challenge_line = ipc_challenge_line(challenge) + "\n";
    if (auto [e, n] = co_await asio::async_write(c->socket, asio::buffer(challenge_line), asio::as_tuple(asio::use_awaitable)); e) {
      end(*c);
      co_return;
    }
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
      // A connection with its whole line is not dropped for a newer silent
      // one, and one with an accepted proof not at all.
      c->stamp->header_received();
      const bool proven = line_has_accepted_proof(c->challenge, reader.line());
      admission.prove(*c->place, proven ? Proof::authenticated : Proof::header);
      if (proven) {
        std::lock_guard lock(proven_mutex);
        proven_account = c->account;
      }
      if (auto reply = answer_request_line(c->challenge, reader.line())) {
        *reply += '\n';
        co_await asio::async_write(c->socket, asio::buffer(*reply), asio::as_tuple(asio::use_awaitable));
      }
    }
    end(*c);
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
  // A burst of connections waits in the kernel's queue rather than being refused there.
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // The door polls before it accepts: an accept finds nothing rather than waiting.
  if (!ec) impl->acceptor.native_non_blocking(true, ec);
  if (ec) return std::unexpected(ec.message());
  return IpcServer(std::move(impl));
}

std::uint16_t IpcServer::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void IpcServer::serve() {
  asio::co_spawn(impl_->io, impl_->sweep_loop(), asio::detached);
  impl_->start_door();
  impl_->io.run();
  impl_->stop_door();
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
