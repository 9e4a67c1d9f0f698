/*
 * Serves canned HTTP replies on a loopback port from a thread of its own. The constructor queues
 * the first accept and then starts the thread; each accepted connection is read, recorded,
 * answered and closed before the next accept is queued. The test's thread sets replies and reads
 * the recorded requests through the same mutex, and the destructor stops the loop and joins the
 * thread.
 */
#include "testing/fake_backend.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>

namespace hl::helper::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

struct FakeBackend::Impl {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which url() reads back. The acceptor is built from
  // io, so io has to be declared first.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  mutable std::mutex mutex;
  std::map<std::string, CannedReply> replies;  // guarded by mutex
  std::vector<RecordedRequest> seen;           // guarded by mutex
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec) return;
      serve(std::move(socket));
      accept();
    });
  }

  // One request per connection, answered synchronously: tests are small.
  void serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    RecordedRequest r{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& field : req) {
      std::string name(field.name_string());
      // tolower is undefined for negative values, hence the unsigned char.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      r.headers[name] = std::string(field.value());
    }
    CannedReply canned;
    {
      std::lock_guard lock(mutex);
      // Recorded before the answer is written, so a client that has its reply also finds its
      // request in the list. A path without a set reply gets the defaults of CannedReply.
      seen.push_back(r);
      if (auto it = replies.find(r.path); it != replies.end()) canned = it->second;
    }
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(canned.status));
    res.reason(canned.reason);
    res.set(http::field::content_type, "application/json");
    res.body() = canned.body;
    res.keep_alive(false);
    // Sets the content length from the body, so it has to follow the body's assignment.
    res.prepare_payload();
    http::write(socket, res, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
};

FakeBackend::FakeBackend() : impl_(std::make_unique<Impl>()) {
  // Queued before the thread starts, since run() returns at once when there is no work.
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeBackend::~FakeBackend() {
  impl_->io.stop();
  // The thread uses impl_, so it must have ended before impl_ is destroyed.
  impl_->thread.join();
}

std::string FakeBackend::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

void FakeBackend::reply(const std::string& path, CannedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies[path] = std::move(reply);
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::vector<RecordedRequest> FakeBackend::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

}  // namespace hl::helper::testing
