/*
 * Answers the phone's two clipboard requests and hooks them into the server's route table. A push
 * is opened and checked, written to the system clipboard and only then recorded in the feature as
 * the current item; a fetch compares that item's timestamp with the caller's and seals it under
 * the session key. The listener shares the same feature: the time and digest recorded by a push
 * let it recognise the phone's own content and not store it as a desktop copy.
 */
#include "clipboard/routes.hpp"

#include <nlohmann/json.hpp>

#include "clipboard/feature.hpp"
#include "clipboard/item.hpp"
#include "clipboard/listener.hpp"
#include "clipboard/sealed_reply.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "crypto/e2e.hpp"
#include "lib/globals.hpp"
#include "lib/text.hpp"
#include "logging/console.hpp"
#include "platform/random.hpp"
#include "server/sealed.hpp"

namespace hl {

RouteReply clipboard_too_large(std::string_view kind) {
  out_line("❌ Clipboard " + std::string(kind) + " too large");
  return server::error_reply(413, std::string(kind) + " too large");
}

// Every refusal returns before the feature is touched, so a failed push leaves the current item
// and the time of the last phone write as they were.
RouteReply post_clipboard(ClipboardFeature& feature, const EnvelopeView& envelope, const ClipboardRetry& retry) {
  auto payload = server::open_sealed_body<ClipboardPayload>(envelope, unix_millis_now());
  if (!payload) {
    // Every fault returns from here, so the code below can rely on a payload. Stale and replayed
    // envelopes get one and the same answer.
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

  // Pointers to the fields, so that large strings are not copied for the check. The limit applies
  // to the text as sent: for the image that is its base64 length, about 4 characters for 3 bytes
  // of file.
  const std::pair<const std::optional<std::string>*, std::string_view> guards[] = {
      {&payload->text, "text"}, {&payload->image_base64, "image"}, {&payload->html, "html"}};
  // A field of exactly the limit passes. With several too large, the first in the order text,
  // image, html names the reply.
  for (const auto& [field, kind] : guards)
    if (*field && (*field)->size() > kClipboardFieldLimit) return clipboard_too_large(kind);

  auto written = write_system_clipboard(feature, *payload, retry);
  if (!written) {
    err_line("❌ Failed to write to system clipboard: " + written.error());
    return server::error_reply(500, "Failed to write clipboard: " + written.error());
  }

  // Set only after a successful write, this starts the quiet time that read_system_clipboard waits
  // out. By its end the item below is in place, so the capture finds equal content and keeps the
  // phone's item.
  feature.CLIPBOARD_APPLIED_AT.set(unix_millis_now());
  feature.CLIPBOARD_ITEM.set(ClipboardItem{
      .source = "phone",
      .content_type = payload->content_type,
      // The payload's texts are not needed after this: moved, not copied.
      .text = std::move(payload->text),
      .html = std::move(payload->html),
      // The image as the file its base64 carried, which the writer decoded.
      .image = std::move(written->image),
      // Images carry the digest of the PNG placed too, so that a later
      // capture of the phone's own image does not offer it back as a desktop item.
      .hash = std::move(written->digest),
      .timestamp = payload->timestamp,
  });
  // content_type was copied into the item, not moved like the texts, so it can still be printed
  // here.
  out_line("✅ Clipboard updated from phone (type: " + printable(payload->content_type, kShownFieldMax) + ")");
  return {200, R"({"success":true})"};
}

RouteReply get_clipboard(const ClipboardFeature& feature, std::optional<std::int64_t> since) {
  // Without a content_type there is no item and it counts as 0. The item sealed below is read
  // afresh, so a change in between sends the later one.
  const std::int64_t last =
      feature.CLIPBOARD_ITEM.read([](const ClipboardItem& item) { return item.content_type ? item.timestamp : 0; });
  // An equal timestamp counts as seen: an item of 500 gives 204 for since 500 and goes out for
  // 499. This comes before the key check, so 204 needs no key. Without since, even an empty item
  // is sent.
  if (since && last <= *since) return {204, ""};

  auto key = E2E_SESSION_KEY.get();
  if (!key) return {409, R"({"error":"no session key"})"};

  Nonce12 nonce{};
  // A nonce must not repeat under one key, so a failed random source ends the request rather than
  // sealing with the zeros set above.
  if (!platform::fill_random(nonce)) return {500, R"({"error":"seal failed"})"};
  // The item is copied out with its image shared, not copied.
  auto sealed = seal_clipboard_reply(*key, nonce, unix_millis_now(), next_envelope_seq(), feature.CLIPBOARD_ITEM.get());
  if (!sealed) return {500, R"({"error":"seal failed"})"};
  return {200, std::move(*sealed)};
}

namespace clipboard {

// The handlers keep a reference to the feature, so it must outlive the table.
server::RouteTable routes(ClipboardFeature& feature) {
  using server::Route, server::RouteContext, server::RoutedRequest, server::LanReply, server::BodyKind,
      server::RouteProof;
  return {
      // A pushed image may be large.
      {.id = Route::clipboard_post, .name = "POST /clipboard", .method = "POST", .segments = {"clipboard"},
       .exact = false, .body = BodyKind::envelope, .body_limit = kClipboardBodyLimit, .proof = RouteProof::sealed,
       .handler = [&feature](const RouteContext&, const RoutedRequest& r, const std::optional<PairingSession>& pairing)
           -> std::optional<LanReply> {
         // Without an envelope or a pairing the handler gives no reply of its own and returns
         // nullopt.
         if (!r.envelope || !pairing) return std::nullopt;
         return server::lan_reply(post_clipboard(feature, *r.envelope));
       }},
      {.id = Route::clipboard_get, .name = "GET /clipboard", .method = "GET", .segments = {"clipboard"},
       .exact = false, .body = BodyKind::none, .body_limit = server::kNoBodyLimit,
       .headers = server::RouteHeaders::clip_since, .proof = RouteProof::sealed,
       .handler = [&feature](const RouteContext&, const RoutedRequest& r, const std::optional<PairingSession>& pairing)
           -> std::optional<LanReply> {
         if (!pairing) return std::nullopt;
         return server::lan_reply(get_clipboard(feature, r.clip_since));
       }},
  };
}

// Leaves the burst at its default, so the capture is read_system_clipboard after 40 ms of quiet.
// The listener's thread is detached and uses the feature, which must therefore stay alive as long
// as it runs.
void start_listener(ClipboardFeature& feature, const AppState& state) {
  start_clipboard_listener(feature, state.settings);
}

}  // namespace clipboard
}  // namespace hl
