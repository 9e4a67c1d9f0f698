/*
 * Checks the single-buffer clipboard reply against the separate steps of sealing an envelope and
 * writing it as JSON. Both tests build items with images from a fixed byte pattern; one compares
 * whole replies and opens the envelope again, the other pins the plaintext to literal JSON.
 */
#include "clipboard/sealed_reply.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"

namespace hl {
namespace {

const Key32 kKey = [] {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(i * 11 + 2);
  return k;
}();
const Nonce12 kNonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

std::shared_ptr<const Bytes> file_of(std::size_t n) {
  Bytes b(n);
  // i * 31 alone repeats every 256 bytes; adding i >> 8 shifts each further block, so byte 0 is 0
  // but byte 256 is 1, and bytes taken from the wrong block show up.
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 31 + (i >> 8));
  return std::make_shared<const Bytes>(std::move(b));
}

// The reply written in one buffer is the very text the envelope sealer and the
// record writer give for the same plaintext, nonce, time and seq, for every
// remainder of both base64 stages.
TEST(SealedClipboardReply, IsTheEnvelopeOfThePlaintext) {
  std::vector<ClipboardItem> items = {
      ClipboardItem{},
      ClipboardItem{.source = "phone", .content_type = "text", .text = "pässwörd \"q\"\n", .html = "<b>x</b>",
                    .hash = "h", .timestamp = -5},
  };
  // Sizes 0, 1 and 4 give 0, 4 and 8 base64 characters, which moves the sealed length through all
  // three remainders of the outer base64.
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 100, 65537, 300'001})
    items.push_back({.source = "desktop", .content_type = "image", .image = file_of(n), .timestamp = 1765000000000});
  for (const ClipboardItem& item : items) {
    SCOPED_TRACE(item.image ? std::to_string(item.image->size()) : item.content_type.value_or("none"));
    const std::string plaintext = clipboard_reply_plaintext(item);
    const Envelope expected = *seal_envelope_with(kKey, kNonce, 1765000000123, as_bytes(plaintext), 77);
    // GCM has no randomness of its own: equal key, nonce, time, seq and plaintext must give equal
    // text.
    EXPECT_EQ(*seal_clipboard_reply(kKey, kNonce, 1765000000123, 77, item), write_compact(expected));
    EXPECT_EQ(*open_envelope(kKey, expected), plaintext);
  }
}

TEST(SealedClipboardReply, PlaintextCarriesTheImageAsBase64) {
  // 1000 is 333 * 3 + 1, so this image's base64 ends in "==".
  const ClipboardItem image{.source = "desktop", .content_type = "image", .image = file_of(1000), .timestamp = 42};
  EXPECT_EQ(clipboard_reply_plaintext(image), R"({"content_type":"image","html":null,"image_base64":")" +
                                                  base64_encode(*image.image) +
                                                  R"(","source":"desktop","text":null,"timestamp":42,"type":"clipboard_update"})");
  EXPECT_EQ(clipboard_reply_plaintext(ClipboardItem{}), R"({"content_type":null,"source":"desktop","timestamp":0})");
}

}  // namespace
}  // namespace hl
