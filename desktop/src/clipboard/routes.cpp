#include "clipboard/routes.hpp"

#include <nlohmann/json.hpp>

#include "clipboard/item.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "crypto/e2e.hpp"
#include "lib/globals.hpp"
#include "logging/console.hpp"

namespace hl {

namespace {

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

RouteReply failure(int status, std::string error) {
  return {status, dump(nlohmann::json{{"error", std::move(error)}, {"success", false}})};
}

nlohmann::json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

bool envelope_fresh(std::int64_t now_ms, std::int64_t ts) {
  // The distance of any two i64 values fits in u64 (modular subtraction).
  const auto a = static_cast<std::uint64_t>(now_ms), b = static_cast<std::uint64_t>(ts);
  const std::uint64_t d = now_ms >= ts ? a - b : b - a;
  return d <= static_cast<std::uint64_t>(kEnvelopeFreshMs);
}

RouteReply clipboard_too_large(std::string_view kind) {
  out_line("❌ Clipboard " + std::string(kind) + " too large");
  return failure(413, std::string(kind) + " too large");
}

RouteReply post_clipboard(const Envelope& envelope, const ClipboardRetry& retry) {
  auto key = E2E_SESSION_KEY.get();
  if (!key) return failure(409, "no session key");

  auto plaintext = open_envelope(*key, envelope);
  if (!plaintext) {
    out_line("🔒 clipboard POST rejected: envelope wouldnt open (not the paired phone)");
    return failure(401, "unauthorized");
  }

  auto payload = read_record<ClipboardPayload>(to_string(*plaintext));
  if (!payload) return failure(400, "bad payload: " + payload.error());

  if (!envelope_fresh(unix_millis_now(), envelope.ts) || !remember_envelope(envelope.ts, envelope.seq)) {
    out_line("🔒 clipboard POST rejected: stale or replayed envelope");
    return failure(401, "stale");
  }

  out_line("📋 Received clipboard from phone: type=" + printable(payload->content_type) +
           ", source=" + printable(payload->source) + ", timestamp=" + std::to_string(payload->timestamp));

  const std::pair<const std::optional<std::string>*, std::string_view> guards[] = {
      {&payload->text, "text"}, {&payload->image_base64, "image"}, {&payload->html, "html"}};
  for (const auto& [field, kind] : guards)
    if (*field && (*field)->size() > kClipboardFieldLimit) return clipboard_too_large(kind);

  auto digest = write_system_clipboard(*payload, retry);
  if (!digest) {
    err_line("❌ Failed to write to system clipboard: " + digest.error());
    return failure(500, "Failed to write clipboard: " + digest.error());
  }

  CLIPBOARD_APPLIED_AT.set(unix_millis_now());
  CLIPBOARD_ITEM.set(ClipboardItem{
      .source = "phone",
      .content_type = payload->content_type,
      .text = payload->text,
      .html = payload->html,
      .image_base64 = payload->image_base64,
      // Images carry their picture's digest too, so that a later capture of
      // the phone's own image does not offer it back as a desktop item.
      .hash = std::move(*digest),
      .timestamp = payload->timestamp,
  });
  out_line("✅ Clipboard updated from phone (type: " + printable(payload->content_type) + ")");
  return {200, R"({"success":true})"};
}

std::string clipboard_reply_plaintext(const ClipboardItem& item) {
  if (!item.content_type)
    return dump(nlohmann::json{{"content_type", nullptr}, {"source", item.source}, {"timestamp", item.timestamp}});
  return dump(nlohmann::json{
      {"content_type", *item.content_type},
      {"html", optional_text(item.html)},
      {"image_base64", optional_text(item.image_base64)},
      {"source", item.source},
      {"text", optional_text(item.text)},
      {"timestamp", item.timestamp},
      {"type", "clipboard_update"},
  });
}

RouteReply get_clipboard(std::optional<std::int64_t> since) {
  const std::int64_t last =
      CLIPBOARD_ITEM.read([](const ClipboardItem& item) { return item.content_type ? item.timestamp : 0; });
  if (since && last <= *since) return {204, ""};

  auto key = E2E_SESSION_KEY.get();
  if (!key) return {409, R"({"error":"no session key"})"};

  std::string plaintext = clipboard_reply_plaintext(CLIPBOARD_ITEM.get());
  auto sealed = seal_envelope(*key, as_bytes(plaintext), next_envelope_seq());
  if (!sealed) return {500, R"({"error":"seal failed"})"};
  return {200, write_compact(*sealed)};
}

}  // namespace hl
