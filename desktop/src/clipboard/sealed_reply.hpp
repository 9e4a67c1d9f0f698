#pragma once

// The sealed reply of GET /clipboard, written the way a large image needs:
// the item's JSON is laid into the tail of the one buffer that becomes the
// envelope's JSON text, sealed there in place, and turned into base64 towards
// the front of that same buffer. An image so costs the reply's own size beside
// the item (itself shared, not copied), with no plaintext, ciphertext or
// envelope copy in between.

#include <cstdint>
#include <expected>
#include <string>

#include "clipboard/item.hpp"
#include "core/bytes.hpp"

namespace hl {

// The item as GET /clipboard's plaintext: keys in ascending byte order, absent
// texts and image as null; before the first item only content_type (null),
// source and timestamp.
std::string clipboard_reply_plaintext(const ClipboardItem& item);

// The item's plaintext sealed under `key` with `nonce`, `ts` and `seq`, as the
// envelope's compact JSON text ({"n","c","ts","seq"}), the same text that
// write_compact gives for seal_envelope_with's envelope. Error: "encrypt failed".
std::expected<std::string, std::string> seal_clipboard_reply(const Key32& key, const Nonce12& nonce, std::int64_t ts,
                                                             std::uint64_t seq, const ClipboardItem& item);

}  // namespace hl
