#pragma once

// The clipboard's LAN handlers: POST /clipboard (the phone pushes an item) and
// GET /clipboard (the phone fetches the PC's current item, sealed). Both run
// after the session filter, on parsed requests; both block (the writer waits
// for a busy clipboard), so the server runs them on its blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clipboard/item.hpp"
#include "clipboard/sealed_reply.hpp"
#include "clipboard/writer.hpp"
#include "core/records.hpp"
#include "server/route_reply.hpp"

namespace hl {

// Opens, reads and checks the pushed item, writes it to the system clipboard and
// records it as the feature's current item.
RouteReply post_clipboard(ClipboardFeature& feature, const EnvelopeView& envelope, const ClipboardRetry& retry = {});

// 204 unless the feature's current item is newer than `since`; else the item sealed.
RouteReply get_clipboard(const ClipboardFeature& feature, std::optional<std::int64_t> since);

// "❌ Clipboard <kind> too large" and 413 {"error":"<kind> too large","success":false}.
RouteReply clipboard_too_large(std::string_view kind);

// clipboard_reply_plaintext, the GET reply's plaintext, is in clipboard/sealed_reply.hpp.

}  // namespace hl
