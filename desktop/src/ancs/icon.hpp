#pragma once

// App icons from the App Store lookup service: GET <base>/lookup?bundleId=…&country=us.
// The base address is the setting HL_APP_STORE_URL (default the App Store's
// lookup host over HTTPS); tests point it at a stub on 127.0.0.1.

#include <optional>
#include <string>
#include <string_view>

namespace hl::ancs {

// The icon URL of the app (artworkUrl512, else artworkUrl100, of the first
// result); none on any failure. Blocks for at most 8 seconds: run it on the
// blocking pool.
std::optional<std::string> lookup_app_icon(std::string_view bundle_id);
std::optional<std::string> lookup_app_icon_at(std::string_view base_url, std::string_view bundle_id);

// The icon URL in a lookup reply body; none when it holds none.
std::optional<std::string> icon_url_from_reply(std::string_view body);

// The command's answer: the URL as a JSON string, or null.
std::string lookup_app_icon_json(std::string_view bundle_id);

}  // namespace hl::ancs
