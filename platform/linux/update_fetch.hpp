#pragma once

// The updater's HTTP GET (libcurl), shared by the feed check and the
// installer download: the body arrives piece by piece, together with the
// response's status and announced length. Internal to the updater.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hl::platform::update_fetch {

struct Head {
  int status = 0;
  std::optional<std::uint64_t> content_length;
};

struct Options {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds total_timeout{0};  // 0: none (a download may take long)
  std::chrono::seconds stall_timeout{60};      // gives up when nothing arrives for this long
  std::size_t max_bytes = 1024 * 1024;
};

// Called for each received piece of a response with a status in 200..299;
// returning false stops the transfer.
using OnData = std::function<bool(std::string_view piece, const Head& head)>;

// GETs the address (following at most 5 redirects, to https addresses only).
// The final response's head, or the error as a whole sentence. A status
// outside 200..299 is not an error here; its body is not handed to on_data.
std::expected<Head, std::string> get(const std::string& url, const Options& options, const OnData& on_data);

}  // namespace hl::platform::update_fetch
