/*
 * Sends one blocking POST through libcurl and returns the status, reason phrase and body, or an
 * error text. While curl_easy_perform runs, on_header and on_body fill a Collect on the caller's
 * stack; http_post then turns it into the reply. A status such as 500 is still a reply, as only a
 * failed transfer gives an error.
 */
#include "winsys/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace hl::helper {

namespace {

struct Collect {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
  std::string status_line;  // the last status line seen (after redirects or 100-continue)
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* c = static_cast<Collect*>(user);
  const std::size_t n = size * count;
  // Checked before appending, so the body never grows past the limit; a reply of exactly the limit
  // passes.
  if (c->body.size() + n > c->limit) {
    c->too_large = true;
    // Any count other than n makes curl fail the transfer.
    return 0;  // ends the transfer
  }
  c->body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* c = static_cast<Collect*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) c->status_line = std::string(line);
  return n;
}

// "HTTP/1.1 200 OK\r\n" -> "OK".
std::string reason_of(std::string_view status_line) {
  while (!status_line.empty() && (status_line.back() == '\r' || status_line.back() == '\n')) status_line.remove_suffix(1);
  // For "HTTP/1.1 404 Not Found" the phrase starts after the second space, so its own spaces are
  // kept. A line without a second space gives an empty phrase.
  auto first = status_line.find(' ');
  if (first == std::string_view::npos) return {};
  auto second = status_line.find(' ', first + 1);
  if (second == std::string_view::npos) return {};
  return std::string(status_line.substr(second + 1));
}

}  // namespace

std::expected<HttpReply, std::string> http_post(const std::string& url, const HttpHeaders& headers,
                                                const std::string& body, std::chrono::seconds timeout,
                                                std::size_t body_limit) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("could not create the HTTP client"));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, &curl_slist_free_all);
  for (const auto& [name, value] : headers) {
    // On failure the old list is untouched and still owned by `list`, which frees it on return.
    curl_slist* next = curl_slist_append(list.get(), (name + ": " + value).c_str());
    if (next == nullptr) return std::unexpected(std::string("could not build the request headers"));
    (void)list.release();
    // Appending to a list that is not empty returns the same head, so without the release before
    // it this reset would free the list just extended.
    list.reset(next);
  }
  Collect collect;
  collect.limit = body_limit;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // Curl keeps only the pointer, so body must live until the transfer ends. The size is given
  // separately so that a zero byte does not cut the body short.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(timeout).count()));
  // Keeps curl from using signals for time-outs, which do not go well with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A redirect comes back as the reply itself, so the request's headers and body are not sent on
  // to another address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collect);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &collect);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // Curl reports the stop from on_body as a plain write error, so the flag is asked first to
    // give the real cause.
    if (collect.too_large) return std::unexpected(std::string("the reply is larger than the limit"));
    return std::unexpected(std::string(curl_easy_strerror(rc)));
  }
  HttpReply reply;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.reason = reason_of(collect.status_line);
  reply.body = std::move(collect.body);
  return reply;
}

}  // namespace hl::helper
