/*
 * Sends one blocking HTTP request through libcurl and turns the outcome into a response or an
 * error text. An HTTP error status such as 404 still counts as a response; only failures to build,
 * send or receive give an error. While the transfer runs, libcurl calls on_header and on_body,
 * which fill the response that send returns. The remaining functions format statuses and encode
 * URL values.
 */
#include "http/http.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <boost/beast/http/status.hpp>
#include <curl/curl.h>

namespace hl::http {
namespace {

void global_init_once() {
  // curl_global_init has to come before the first handle is made; call_once keeps threads that
  // send at the same moment from running it twice.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct BodySink {
  std::string* body;
  std::size_t max;
  // Remembers why the transfer was cut short, since libcurl itself reports only a write error.
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  // The limit is inclusive and checked before appending: with max 10 and 8 bytes held, 2 more are
  // kept but 3 more stop the transfer.
  if (sink->body->size() + size * n > sink->max) {
    sink->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->body->append(data, size * n);
  return size * n;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// libcurl calls this once per header line, status lines included. Returning anything but the full
// size would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* headers = static_cast<Headers*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response (after a redirect or 100 Continue) starts over
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon, so a value may hold colons itself. Names are stored in lower
    // case, which header() relies on.
    headers->emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  return size * n;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::string want = lower(name);
  // Returns the first match when a name occurs more than once.
  for (const auto& [k, v] : headers)
    if (k == want) return v;
  return std::nullopt;
}

std::expected<HttpResponse, std::string> send(const HttpRequest& request) {
  global_init_once();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected("The HTTP client could not be created.");

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& [name, value] : request.headers) {
    // A header line with a line break would let a value add headers of its own.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      return std::unexpected("The request header " + name + " holds a line break.");
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return std::unexpected("The request headers could not be built.");
    // curl_slist_append returns the head of the list, which is the same pointer once the list is
    // not empty. Without the release, reset would free the very list it is about to hold.
    header_list.release();
    header_list.reset(next);
  }
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
  if (curl_slist* next = curl_slist_append(header_list.get(), "Expect:")) {
    header_list.release();
    header_list.reset(next);
  }

  HttpResponse response;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // This limit covers the whole transfer, connecting and redirects included.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  // The sink lives on this stack frame, which is enough because curl_easy_perform returns only
  // when the transfer is over.
  BodySink sink{&response.body, request.max_body};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (request.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method.empty() || request.method.find_first_of(" \r\n") != std::string::npos)
      return std::unexpected("The request method is not valid.");
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // These three methods set the body even when it is empty, so the request states a length of 0.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
      // libcurl does not copy the body, so request must stay unchanged until the transfer ends.
      // The explicit size allows zero bytes inside it.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  CURLcode rc = curl_easy_perform(c);
  // Has to come before the rc check, where the same stop would show up as a plain write error.
  if (sink.too_large)
    return std::unexpected("The answer from " + request.url + " is larger than " + std::to_string(request.max_body) +
                           " bytes.");
  if (rc != CURLE_OK) {
    std::string what = curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return std::unexpected("The request to " + request.url + " timed out.");
    return std::unexpected("The request to " + request.url + " failed: " + what + ".");
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

std::string status_text(int status) {
  namespace bhttp = boost::beast::http;
  // Beast knows every registered code; 444, 499 and 599 are one server's own
  // and have no standard phrase.
  const bool standard = status != 444 && status != 499 && status != 599 && status >= 0 &&
                        bhttp::int_to_status(static_cast<unsigned>(status)) != bhttp::status::unknown;
  // So 404 gives "404 Not Found", while 444 or a negative number gets the placeholder.
  if (!standard) return std::to_string(status) + " <unknown status code>";
  return std::to_string(status) + " " + std::string(bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status))));
}

std::string percent_encode(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Reading bytes as unsigned keeps the table index between 0 and 15 for non-ASCII text too: the
  // UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char ch : value) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 0x0F]);
    }
  }
  return out;
}

}  // namespace hl::http
