/*
 * Answers a page request from the asset table, with the settings and security policy of that
 * moment. The callback from page_of reads the settings once per request, derives the policy from
 * them and passes both to serve_path, so document and policy come from the same reading.
 * serve_path tries a few keys for the path and takes the first that yields a file. Documents are
 * expanded and get the settings block and the script hashes; other files go out as stored when the
 * browser accepts brotli.
 */
#include "embedded_ui/serve.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <nlohmann/json.hpp>

#include "embedded_ui/config.hpp"

namespace hl::embedded_ui {
namespace {

// The -1 lets percent_decode tell a broken escape from the digit 0.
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
    // Both digits must exist, so a "%4" at the very end is copied as it is. "%69" gives 6 * 16 + 9
    // = 105, the letter "i".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skipping the digits means that text is decoded only once: "%2541" becomes "%41" and not
        // "A".
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail; }

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is only defined for unsigned char values and EOF, so a negative char has to be
  // converted first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  // The search goes on behind the inserted text, so a replacement that contains the sought text
  // can't loop. The sought text must not be empty, since that would match forever.
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) s.replace(at, what.size(), with);
}

// The sources that stand for the backend in the policy's https and wss slots.
struct BackendSources {
  std::string https;
  std::string wss;
};

BackendSources wildcard(std::string_view domain) {
  return {"https://*." + std::string(domain), "wss://*." + std::string(domain)};
}

// Falls back to the default domain's wildcard when the address can't be used or is 127.0.0.1.
// Otherwise it gives a wildcard over the parent domain for an https name with at least two dots,
// and the exact origin for the rest.
BackendSources backend_sources(std::string_view default_domain, std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return wildcard(default_domain);
  const std::string scheme = lower(url.substr(0, sep));
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Only the characters of a host and port: a setting never adds a source or
  // a directive of its own to the policy.
  const bool clean = !authority.empty() && std::ranges::all_of(authority, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
  if ((scheme != "https" && scheme != "http") || !clean) return wildcard(default_domain);
  std::string_view host = authority;
  if (host.front() == '[') {
    // The colons inside brackets belong to an IPv6 address, so the host runs to the bracket:
    // "[::1]:8000" gives "[::1]".
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host == "127.0.0.1") return wildcard(default_domain);
  // A letter tells a name from an IPv4 address, whose first number must not be cut off like a
  // label. Brackets are ruled out apart, as IPv6 has letters too.
  const bool named = std::ranges::any_of(host, [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }) && host.front() != '[';
  const auto dots = std::ranges::count(host, '.');
  // "api.eu.example.org" becomes "*.eu.example.org". With a single dot this would give a wildcard
  // over a whole top-level domain, such as "*.org", hence the minimum of two.
  if (scheme == "https" && named && dots >= 2) return wildcard(lower(host.substr(host.find('.') + 1)));
  const std::string origin = lower(authority);
  return {scheme + "://" + origin, (scheme == "https" ? "wss://" : "ws://") + origin};
}

}  // namespace

std::string page_policy(std::string_view policy_template, std::string_view default_domain, std::string_view backend_url) {
  const BackendSources sources = backend_sources(default_domain, backend_url);
  std::string out(policy_template);
  // The scheme and "*." are part of the replaced text, because an exact origin has no wildcard and
  // may use http or ws.
  replace_all(out, "https://*.{backendDomain}", sources.https);
  replace_all(out, "wss://*.{backendDomain}", sources.wss);
  return out;
}

std::string with_page_settings(std::string_view html, const PageSettings& settings) {
  // The ordered type writes the keys in the order given here, which keeps the block's text
  // predictable.
  const nlohmann::ordered_json j = {{"backendUrl", settings.backend_url},
                                    {"publishableKey", settings.publishable_key},
                                    {"siteUrl", settings.site_url},
                                    {"appleAuthorize", settings.apple_authorize}};
  // Compact output; invalid UTF-8 in a setting is replaced, where the default handler would throw
  // and leave the request without an answer.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // No value can end the block early: "<" never appears in it as such.
  replace_all(text, "<", "\\u003c");
  const std::string block = R"(<script type="application/json" id="hl-page-settings">)" + text + "</script>";
  // In the head, before the page's module runs (modules run once the whole
  // document is parsed, so a document without a head still has it, at its end).
  std::string out(html);
  const auto head_end = out.find("</head>");
  out.insert(head_end == std::string::npos ? out.size() : head_end, block);
  return out;
}

bool accepts_brotli(std::string_view accept_encoding) {
  // Empty means that "br" was not named, which is different from refused: only then does "*"
  // decide.
  std::optional<bool> br;
  bool any = false;
  std::string_view rest = accept_encoding;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const auto semi = item.find(';');
    const std::string coding = lower(trim(item.substr(0, semi)));
    bool refused = false;
    if (semi != std::string_view::npos) {
      const std::string params = lower(item.substr(semi + 1));
      if (auto q = params.find("q="); q != std::string::npos) {
        std::string_view w = trim(std::string_view(params).substr(q + 2));
        w = w.substr(0, w.find_first_of(" ;"));
        // A weight made up of zeros and dots is zero, so "0" and "0.000" refuse while "0.5" does
        // not. Weights are not ranked against each other.
        refused = !w.empty() && std::ranges::all_of(w, [](char c) { return c == '0' || c == '.'; });
      }
    }
    if (coding == "br") br = !refused;
    if (coding == "*") any = !refused;
  }
  // For "*, br;q=0" any is true but br holds false, so the answer is false.
  return br.value_or(any);
}

// Copies the policy one directive at a time and appends the hashes to script-src alone. Without
// such a directive the policy comes back unchanged.
std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> hashes) {
  std::string out;
  std::string_view rest = policy;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view directive = rest.substr(0, semi);
    out.append(directive);
    std::string_view trimmed = directive;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    // "script-src" has 10 characters, so the one at index 10 must be a space; this keeps
    // "script-src-elem" from matching.
    if (trimmed.starts_with("script-src") && (trimmed.size() == 10 || trimmed[10] == ' '))
      for (auto h : hashes) out.append(" ").append(h);
    if (semi == std::string_view::npos) break;
    out.push_back(';');
    rest.remove_prefix(semi + 1);
  }
  return out;
}

std::string_view content_type_of(std::string_view key) {
  // Tails are compared with exact case, and a key that fits none is sent as plain bytes of unknown
  // type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain"},
      {".woff2", "font/woff2"},
  }};
  for (const auto& [tail, type] : kTypes)
    if (ends_with(key, tail)) return type;
  return "application/octet-stream";
}

std::optional<platform::PageAsset> serve_path(const AssetTable& table, const PageServing& serving, std::string_view request_path,
                                              std::string_view accept_encoding) {
  // The query is cut before decoding, so an encoded "%3F" stays part of the file name.
  std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
  std::string path = percent_decode(raw);
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  if (path.empty()) path = "index.html";
  std::string key = "/" + path;
  const bool brotli = accepts_brotli(accept_encoding);
  // "/settings" is tried as itself, as "/settings.html" and as "/settings/index.html". The entry
  // document comes last, so a path the page routes itself gets it, and so does a mistyped image
  // path.
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html", std::string("/index.html")};
  for (const auto& candidate : candidates) {
    const bool html = ends_with(candidate, ".html");
    platform::PageAsset asset;
    if (brotli && !html) {
      // The stored stream is what the browser asked for: nothing is
      // decompressed on the way (the table's streams are made by the build).
      const AssetEntry* entry = find_asset(table, candidate);
      if (!entry) continue;
      const std::string_view stored = stored_bytes(table, *entry);
      // An entry whose range lies outside the blob yields no bytes and counts as missing, so the
      // next candidate gets its turn.
      if (stored.empty()) continue;
      asset.body = std::string(stored);
      asset.content_encoding = "br";
    } else {
      // A document gets the settings of this moment, so it is always made
      // anew (it is a few hundred bytes) and sent as it is.
      auto bytes = get_asset(table, candidate);
      if (!bytes) continue;
      asset.body = html ? with_page_settings(*bytes, serving.settings) : std::move(*bytes);
    }
    asset.content_type = std::string(content_type_of(candidate));
    asset.headers.emplace_back("Vary", "Accept-Encoding");
    // The hashes are looked up under the key that matched and not the path asked for: "/settings"
    // gets those of "/index.html".
    if (html) asset.headers.emplace_back("Content-Security-Policy", policy_with_hashes(serving.policy, asset_hashes(table, candidate)));
    return asset;
  }
  return std::nullopt;
}

platform::AssetSource page_of(std::shared_ptr<const AppContext> context, PageSettingsSource settings) {
  // The callback shares ownership of the context, which keeps the asset table alive for as long as
  // requests can arrive.
  return [context = std::move(context), settings = std::move(settings)](std::string_view path, std::string_view accept_encoding) {
    PageServing serving;
    // Asked again at each request, so a changed backend reaches the next document and its policy
    // without a restart. With no source, the default-made settings are used.
    if (settings) serving.settings = settings();
    const AppConfiguration& config = *context->config;
    serving.policy = page_policy(config.content_security_policy, config.default_backend_domain, serving.settings.backend_url);
    return serve_path(*context->assets, serving, path, accept_encoding);
  };
}

}  // namespace hl::embedded_ui
