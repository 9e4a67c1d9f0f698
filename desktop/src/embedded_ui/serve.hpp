#pragma once

// How the shell answers a request for a path of the page's origin from the
// asset set: the path, then the path with ".html", then with "/index.html",
// and finally the entry document, so that every unknown path gets the page
// and the page's own routing takes over. HTML documents carry the
// Content-Security-Policy header with the set's script hashes, and the
// page's settings as a data block. A browser that takes brotli gets the
// stored stream as it is; another gets the file decompressed.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "embedded_ui/assets.hpp"
#include "embedded_ui/context.hpp"
#include "platform/page_bridge.hpp"

namespace hl::embedded_ui {

// The outside addresses the page uses, as the program's settings give them
// when it serves the document (VITE_SUPABASE_URL and its key, HL_SITE_URL,
// HL_APPLE_AUTHORIZE_URL).
struct PageSettings {
  std::string backend_url;
  std::string publishable_key;
  std::string site_url;
  std::string apple_authorize;
};

// Looked up anew for each document, as every other backend call does.
using PageSettingsSource = std::function<PageSettings()>;

// What an HTML document is served with.
struct PageServing {
  std::string policy;  // the filled policy, before the script hashes
  PageSettings settings;
};

// The policy template with its backend sources filled for `backend_url`: a
// named https host of three labels or more gives its vendor's domain as a
// wildcard ("https://*.supabase.co"); 127.0.0.1, which the policy's loopback
// sources cover, or an address that does not parse cleanly gives
// `default_domain`'s; any other gives the backend's own origin.
std::string page_policy(std::string_view policy_template, std::string_view default_domain, std::string_view backend_url);

// The policy with the hashes added to its script-src directive.
std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> hashes);

// The document with the settings as its data block, placed before </head>.
std::string with_page_settings(std::string_view html, const PageSettings& settings);

// Whether an Accept-Encoding value takes brotli ("br", or "*" without a
// refusal of br; a weight of 0 refuses).
bool accepts_brotli(std::string_view accept_encoding);

// The content type of a key, by its ending.
std::string_view content_type_of(std::string_view key);

// The answer to a request path ("/", "/settings", "/assets/x.js?v=1"); none
// only when the set has no entry document either.
std::optional<platform::PageAsset> serve_path(const AssetTable& table, const PageServing& serving, std::string_view request_path,
                                              std::string_view accept_encoding = {});

// The page the application context carries, under its configured policy,
// with the settings `settings` gives at each document.
platform::AssetSource page_of(std::shared_ptr<const AppContext> context, PageSettingsSource settings);

}  // namespace hl::embedded_ui
