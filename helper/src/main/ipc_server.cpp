#include "main/ipc_server.hpp"

#include <boost/asio.hpp>

#include <array>
#include <chrono>
#include <functional>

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
#include "platform/random.hpp"
#include "winsys/setup.hpp"

namespace hl::helper {
namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(1);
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
  auto tokens = load_ipc_tokens();
  const bool missing = ipc_tokens_missing();
  if (tokens.empty() && missing) write_helper_log("ipc: no per-install token yet, the old shared one still works");
  if (tokens.empty() && !missing)
    write_helper_log("ipc: ipc.tokens holds no usable token, every request is refused until the app sets the helper up again");
  IPC_TOKENS.set(std::move(tokens));
  IPC_SHARED_TOKEN_ACCEPTED.set(missing);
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

struct IpcServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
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

void IpcServer::serve_one() {
  boost::system::error_code ec;
  tcp::socket socket = impl_->acceptor.accept(ec);
  if (ec) return;
  // Reading stops at the line feed, the end of the stream, the length limit
  // or the time-out, whichever comes first; one silent connection cannot hold
  // the port for longer than the time-out.
  auto& io = impl_->io;
  io.restart();
  IpcLineReader reader;
  std::array<char, 4096> buf{};
  bool failed = false;
  asio::steady_timer deadline(io, kRequestTimeout);
  deadline.async_wait([&](const boost::system::error_code& e) {
    if (!e) {
      failed = true;
      boost::system::error_code ignore;
      socket.cancel(ignore);
    }
  });
  std::function<void()> read_more = [&] {
    socket.async_read_some(asio::buffer(buf), [&](const boost::system::error_code& e, std::size_t n) {
      if (e == asio::error::eof) {
        reader.finish();
      } else if (e) {
        if (e != asio::error::interrupted) failed = true;
      } else {
        reader.feed(std::string_view(buf.data(), n));
      }
      if (reader.state() == IpcLineReader::State::reading && !failed && e != asio::error::eof) {
        read_more();
        return;
      }
      deadline.cancel();
    });
  };
  read_more();
  io.run();
  if (failed || reader.state() != IpcLineReader::State::complete) return;
  auto reply = answer_request_line(reader.line());
  if (!reply) return;
  *reply += '\n';
  asio::write(socket, asio::buffer(*reply), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

void IpcServer::serve_forever() {
  for (;;) serve_one();
}

void ipc_server() {
  const std::uint16_t port = ipc_port();
  auto server = IpcServer::bind(port);
  if (!server) {
    write_helper_log("ipc bind failed on 127.0.0.1:" + std::to_string(port) + ": " + server.error());
    return;
  }
  write_helper_log("ipc listening on 127.0.0.1:" + std::to_string(port));
  server->serve_forever();
}

}  // namespace hl::helper
