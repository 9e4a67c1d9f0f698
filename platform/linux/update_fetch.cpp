/*
 * Runs one blocking HTTP GET on a fresh libcurl easy handle and turns the outcome into a Head or
 * an error sentence. get sets the limits, and curl_easy_perform then calls on_body for the
 * received pieces. A Sink on get's stack is the state they share: on_body fills in the head,
 * counts the bytes and sets a flag saying why before it aborts. get reads those flags ahead of
 * curl's result code, because an abort reaches curl only as a general write error.
 */
#include "update_fetch.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace hl::platform::update_fetch {
namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Sink {
  CURL* curl = nullptr;
  const OnData* on_data = nullptr;
  std::size_t max_bytes = 0;
  std::size_t received = 0;
  bool too_large = false;
  bool stopped = false;
  bool refused_status = false;
  Head head;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t length = size * n;
  // Status 0 marks the first piece: the head is read now, so on_data has the status and length
  // from the start. An unknown length comes as -1 and leaves content_length empty.
  if (sink->head.status == 0) {
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    sink->head.status = static_cast<int>(status);
    curl_off_t announced = -1;
    if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 0)
      sink->head.content_length = static_cast<std::uint64_t>(announced);
  }
  if (sink->head.status < 200 || sink->head.status > 299) {
    // An error page is not the feed or the installer: drop it.
    sink->refused_status = true;
    return 0;
  }
  // Tested before the piece is handed on, so on_data gets at most max_bytes in total; a body of
  // exactly max_bytes passes.
  if (sink->received + length > sink->max_bytes) {
    sink->too_large = true;
    return 0;
  }
  sink->received += length;
  if (!(*sink->on_data)(std::string_view(data, length), sink->head)) {
    sink->stopped = true;
    return 0;
  }
  return length;
}

}  // namespace

std::expected<Head, std::string> get(const std::string& url, const Options& options, const OnData& on_data) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected("The HTTP client could not be created.");
  CURL* c = curl.get();

  Sink sink;
  sink.curl = c;
  sink.on_data = &on_data;
  sink.max_bytes = options.max_bytes;

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (options.total_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  // These two end a transfer slower than 1 byte per second for stall_timeout, the bound that
  // remains when total_timeout is 0.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Harborlume-Updater");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  CURLcode rc = curl_easy_perform(c);
  // An answer without a body, such as a 204, does not reach on_body, so its status is read here.
  if (sink.head.status == 0) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    sink.head.status = static_cast<int>(status);
  }
  if (sink.refused_status) return sink.head;
  if (sink.too_large)
    return std::unexpected("The answer from " + url + " is larger than " + std::to_string(options.max_bytes) +
                           " bytes.");
  if (sink.stopped) return std::unexpected("The transfer from " + url + " was stopped.");
  if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected("The request to " + url + " timed out.");
  if (rc != CURLE_OK)
    return std::unexpected("The request to " + url + " failed: " + std::string(curl_easy_strerror(rc)) + ".");
  return sink.head;
}

}  // namespace hl::platform::update_fetch
