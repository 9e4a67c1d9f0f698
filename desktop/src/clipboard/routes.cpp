#include "clipboard/routes.hpp"

#include <nlohmann/json.hpp>

#include "clipboard/feature.hpp"
#include "clipboard/item.hpp"
#include "clipboard/listener.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "crypto/e2e.hpp"
#include "lib/globals.hpp"
#include "lib/text.hpp"
#include "logging/console.hpp"
#include "server/sealed.hpp"

namespace hl {

namespace {

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

nlohmann::json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

RouteReply clipboard_too_large(std::string_view kind) {
  out_line("❌ Clipboard " + std::string(kind) + " too large");
  return server::error_reply(413, std::string(kind) + " too large");
}

RouteReply post_clipboard(const EnvelopeView& envelope, const ClipboardRetry& retry) {
  auto payload = server::open_sealed_body<ClipboardPayload>(envelope, unix_millis_now());
  if (!payload) {
    switch (payload.error().fault) {
      case server::SealedFault::no_session_key: return server::error_reply(409, "no session key");
      case server::SealedFault::wont_open:
        out_line("🔒 clipboard POST rejected: envelope wouldnt open (not the paired phone)");
        return server::error_reply(401, "unauthorized");
      case server::SealedFault::bad_payload: return server::error_reply(400, "bad payload: " + payload.error().detail);
      case server::SealedFault::stale:
      case server::SealedFault::replayed:
        out_line("🔒 clipboard POST rejected: stale or replayed envelope");
        return server::error_reply(401, "stale");
    }
  }

  out_line("📋 Received clipboard from phone: type=" + printable(payload->content_type, kShownFieldMax) +
           ", source=" + printable(payload->source, kShownFieldMax) + ", timestamp=" + std::to_string(payload->timestamp));

  const std::pair<const std::optional<std::string>*, std::string_view> guards[] = {
      {&payload->text, "text"}, {&payload->image_base64, "image"}, {&payload->html, "html"}};
  for (const auto& [field, kind] : guards)
    if (*field && (*field)->size() > kClipboardFieldLimit) return clipboard_too_large(kind);

  auto digest = write_system_clipboard(*payload, retry);
  if (!digest) {
    err_line("❌ Failed to write to system clipboard: " + digest.error());
    return server::error_reply(500, "Failed to write clipboard: " + digest.error());
  }

  CLIPBOARD_APPLIED_AT.set(unix_millis_now());
  CLIPBOARD_ITEM.set(ClipboardItem{
      .source = "phone",
      .content_type = payload->content_type,
      // The payload's texts are not needed after this: moved, not copied (an
      // image's base64 is megabytes).
      .text = std::move(payload->text),
      .html = std::move(payload->html),
      .image_base64 = std::move(payload->image_base64),
      // Images carry their picture's digest too, so that a later capture of
      // the phone's own image does not offer it back as a desktop item.
      .hash = std::move(*digest),
      .timestamp = payload->timestamp,
  });
  out_line("✅ Clipboard updated from phone (type: " + printable(payload->content_type, kShownFieldMax) + ")");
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

namespace clipboard {

server::RouteTable routes() {
  using server::Route, server::RouteContext, server::RoutedRequest, server::LanReply, server::BodyKind,
      server::RouteProof;
  return {
      // A pushed image may be large.
      {.id = Route::clipboard_post, .name = "POST /clipboard", .method = "POST", .segments = {"clipboard"},
       .exact = false, .body = BodyKind::envelope, .body_limit = 64 * 1024 * 1024, .proof = RouteProof::sealed,
       .handler = [](const RouteContext&, const RoutedRequest& r, const std::optional<PairingSession>& pairing)
           -> std::optional<LanReply> {
         if (!r.envelope || !pairing) return std::nullopt;
         return server::lan_reply(post_clipboard(*r.envelope));
       }},
      {.id = Route::clipboard_get, .name = "GET /clipboard", .method = "GET", .segments = {"clipboard"},
       .exact = false, .body = BodyKind::none, .body_limit = server::kNoBodyLimit,
       .headers = server::RouteHeaders::clip_since, .proof = RouteProof::sealed,
       .handler = [](const RouteContext&, const RoutedRequest& r, const std::optional<PairingSession>& pairing)
           -> std::optional<LanReply> {
         if (!pairing) return std::nullopt;
         return server::lan_reply(get_clipboard(r.clip_since));
       }},
  };
}

void start_listener(const AppState& state) { start_clipboard_listener(state.settings); }

}  // namespace clipboard
}  // namespace hl
