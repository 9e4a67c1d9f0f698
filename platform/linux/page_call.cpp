#include "page_call.hpp"

#include <algorithm>
#include <cctype>

#include "core/encoding.hpp"
#include "core/json.hpp"

namespace hl::platform {

using nlohmann::json;

// The deepest nesting of arrays and objects in a JSON text, counted without
// parsing it (brackets inside strings do not count).
namespace {

int nesting_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

ParsedCall parse_call(std::string_view text) {
  ParsedCall out;
  // Copying and writing JSON recurse once per level: a message of nothing but
  // brackets would run the bridge's thread out of stack. Such a call is
  // refused before it is read.
  if (nesting_depth(text) > kMaxCallDepth) {
    out.error = "A command call must not nest deeper than " + std::to_string(kMaxCallDepth) + " levels.";
    return out;
  }
  // Read once, with the strict reader of the command layer: a key given twice
  // anywhere in the call is refused rather than silently collapsed.
  auto parsed = parse_json(text);
  if (!parsed) {
    out.error = parsed.error().find("duplicate field") != std::string::npos
                    ? "A command call must not give a key twice: " + parsed.error()
                    : std::string("A command call must be a JSON object.");
    return out;
  }
  const nlohmann::ordered_json& msg = *parsed;
  if (!msg.is_object()) {
    out.error = "A command call must be a JSON object.";
    return out;
  }
  if (auto it = msg.find("id"); it != msg.end()) out.id = json(*it);
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) {
    out.error = "A command call needs a command name in \"cmd\".";
    return out;
  }
  out.call.name = cmd->get<std::string>();
  if (auto raw = msg.find("raw"); raw != msg.end()) {
    if (!raw->is_string()) {
      out.error = "The \"raw\" payload of a command call must be base64 text.";
      return out;
    }
    auto bytes = base64_decode(raw->get<std::string>());
    if (!bytes) {
      out.error = "The \"raw\" payload of a command call must be base64 text.";
      return out;
    }
    out.call.raw = std::string(bytes->begin(), bytes->end());
    return out;
  }
  auto args = msg.find("args");
  if (args == msg.end() || args->is_null()) {
    out.call.args_json = "{}";
  } else if (!args->is_object()) {
    out.error = "The arguments of a command call must be a JSON object.";
  } else {
    out.call.args_json = args->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  return out;
}

std::optional<std::string> parse_deep_links(std::string_view body) {
  constexpr std::string_view kScheme = "harborlume://";
  constexpr std::size_t kMaxLinks = 16;
  constexpr std::size_t kMaxLinkBytes = 8192;
  // The same depth guard and strict reader as a command call.
  if (nesting_depth(body) > kMaxCallDepth) return std::nullopt;
  auto doc = parse_json(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto urls = doc->find("urls");
  if (urls == doc->end() || !urls->is_array() || urls->empty() || urls->size() > kMaxLinks) return std::nullopt;
  for (const auto& u : *urls) {
    if (!u.is_string()) return std::nullopt;
    const auto& text = u.get_ref<const std::string&>();
    if (text.size() > kMaxLinkBytes || text.size() < kScheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
      // A scheme is case-insensitive.
      if (std::tolower(static_cast<unsigned char>(text[i])) != kScheme[i]) return std::nullopt;
    }
  }
  return urls->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string> parse_drag_drop(std::string_view body) {
  constexpr std::size_t kMaxPaths = 1024;
  constexpr std::size_t kMaxPathBytes = 4096;
  if (nesting_depth(body) > kMaxCallDepth) return std::nullopt;
  auto doc = parse_json(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto type = doc->find("type");
  if (type == doc->end() || !type->is_string()) return std::nullopt;
  const auto& kind = type->get_ref<const std::string&>();
  if (kind != "enter" && kind != "over" && kind != "drop" && kind != "leave") return std::nullopt;
  nlohmann::ordered_json paths = nlohmann::ordered_json::array();
  if (auto p = doc->find("paths"); p != doc->end()) {
    if (!p->is_array() || p->size() > kMaxPaths) return std::nullopt;
    for (const auto& v : *p) {
      if (!v.is_string()) return std::nullopt;
      const auto& text = v.get_ref<const std::string&>();
      if (text.empty() || text.size() > kMaxPathBytes || text.front() != '/' || text.find('\0') != std::string::npos) return std::nullopt;
      paths.push_back(text);
    }
  }
  nlohmann::ordered_json out;
  out["type"] = kind;
  out["paths"] = std::move(paths);
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace hl::platform
