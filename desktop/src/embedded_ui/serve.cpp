#include "embedded_ui/serve.hpp"

#include <array>
#include <utility>

#include "embedded_ui/config.hpp"

namespace hl::embedded_ui {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; a broken escape is kept as it stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail; }

}  // namespace

std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> hashes) {
  std::string out;
  std::string_view rest = policy;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view directive = rest.substr(0, semi);
    out.append(directive);
    std::string_view trimmed = directive;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    if (trimmed.starts_with("script-src") && (trimmed.size() == 10 || trimmed[10] == ' '))
      for (auto h : hashes) out.append(" ").append(h);
    if (semi == std::string_view::npos) break;
    out.push_back(';');
    rest.remove_prefix(semi + 1);
  }
  return out;
}

std::string_view content_type_of(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain"},
  }};
  for (const auto& [tail, type] : kTypes)
    if (ends_with(key, tail)) return type;
  return "application/octet-stream";
}

std::optional<platform::PageAsset> serve_path(const AssetTable& table, std::string_view policy, std::string_view request_path) {
  std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
  std::string path = percent_decode(raw);
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  if (path.empty()) path = "index.html";
  std::string key = "/" + path;
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html", std::string("/index.html")};
  for (const auto& candidate : candidates) {
    auto bytes = get_asset(table, candidate);
    if (!bytes) continue;
    platform::PageAsset asset;
    asset.body = std::move(*bytes);
    asset.content_type = std::string(content_type_of(candidate));
    if (ends_with(candidate, ".html")) {
      auto hashes = asset_hashes(table, candidate);
      asset.headers.emplace_back("Content-Security-Policy", policy_with_hashes(policy, hashes));
    }
    return asset;
  }
  return std::nullopt;
}

platform::AssetSource page_of(std::shared_ptr<const AppContext> context) {
  return [context = std::move(context)](std::string_view path) {
    return serve_path(*context->assets, context->config->content_security_policy, path);
  };
}

}  // namespace hl::embedded_ui
