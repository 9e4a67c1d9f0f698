#pragma once

// How the shell answers a request for a path of the page's origin from the
// asset set: the path, then the path with ".html", then with "/index.html",
// and finally the entry document, so that every unknown path gets the page
// and the page's own routing takes over. HTML documents carry the
// Content-Security-Policy header with the set's script hashes.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "embedded_ui/assets.hpp"
#include "embedded_ui/context.hpp"
#include "platform/page_bridge.hpp"

namespace hl::embedded_ui {

// The policy with the hashes added to its script-src directive.
std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> hashes);

// The content type of a key, by its ending.
std::string_view content_type_of(std::string_view key);

// The answer to a request path ("/", "/settings", "/assets/x.js?v=1"); none
// only when the set has no entry document either.
std::optional<platform::PageAsset> serve_path(const AssetTable& table, std::string_view policy, std::string_view request_path);

// The page the application context carries, under its configured policy.
platform::AssetSource page_of(std::shared_ptr<const AppContext> context);

}  // namespace hl::embedded_ui
