#include "clipboard/sealed_reply.hpp"

#include <cstring>
#include <span>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace hl {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kTagLen = 16;

constexpr std::size_t base64_size(std::size_t n) { return (n + 2) / 3 * 4; }

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

nlohmann::json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Standard base64 of the `n` bytes at `in`, written at `out`. Each group of
// three is read before its four symbols are written, so `out` may lie before
// `in` in one buffer as long as the text ends where the bytes end (out +
// base64_size(n) == in + n): the writing then never overtakes the reading.
void base64_write(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, out += 4) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[v >> 12 & 63];
    out[2] = kAlphabet[v >> 6 & 63];
    out[3] = kAlphabet[v & 63];
  }
  if (i == n) return;
  const bool two = n - i == 2;
  const std::uint32_t v = std::uint32_t{in[i]} << 16 | (two ? std::uint32_t{in[i + 1]} << 8 : 0);
  out[0] = kAlphabet[v >> 18];
  out[1] = kAlphabet[v >> 12 & 63];
  out[2] = two ? kAlphabet[v >> 6 & 63] : '=';
  out[3] = '=';
}

// The plaintext in three parts: what comes before the image's value, the
// image (none: null, or nothing at all before the first item), what comes after.
struct PlaintextParts {
  std::string head;
  bool has_image_key = true;
  const Bytes* image = nullptr;
  std::string tail;
  std::size_t image_size() const {
    if (image) return 2 + base64_size(image->size());
    return has_image_key ? 4 : 0;
  }
  std::size_t size() const { return head.size() + image_size() + tail.size(); }
};

PlaintextParts plaintext_parts(const ClipboardItem& item) {
  if (!item.content_type)
    return {dump(nlohmann::json{{"content_type", nullptr}, {"source", item.source}, {"timestamp", item.timestamp}}),
            false, nullptr, ""};
  // Two objects whose keys come before and after "image_base64" in byte
  // order, joined around it.
  std::string head = dump(nlohmann::json{{"content_type", *item.content_type}, {"html", optional_text(item.html)}});
  head.pop_back();  // "}"
  head += R"(,"image_base64":)";
  std::string tail = dump(nlohmann::json{{"source", item.source},
                                         {"text", optional_text(item.text)},
                                         {"timestamp", item.timestamp},
                                         {"type", "clipboard_update"}});
  tail.front() = ',';  // "{"
  return {std::move(head), true, item.image.get(), std::move(tail)};
}

// Writes the plaintext at `out` (parts.size() bytes).
void write_plaintext(const PlaintextParts& parts, std::uint8_t* out) {
  std::memcpy(out, parts.head.data(), parts.head.size());
  out += parts.head.size();
  if (parts.image) {
    *out++ = '"';
    base64_write(parts.image->data(), parts.image->size(), out);
    out += base64_size(parts.image->size());
    *out++ = '"';
  } else if (parts.has_image_key) {
    std::memcpy(out, "null", 4);
    out += 4;
  }
  std::memcpy(out, parts.tail.data(), parts.tail.size());
}

}  // namespace

std::string clipboard_reply_plaintext(const ClipboardItem& item) {
  const PlaintextParts parts = plaintext_parts(item);
  std::string text(parts.size(), '\0');
  write_plaintext(parts, reinterpret_cast<std::uint8_t*>(text.data()));
  return text;
}

std::expected<std::string, std::string> seal_clipboard_reply(const Key32& key, const Nonce12& nonce, std::int64_t ts,
                                                             std::uint64_t seq, const ClipboardItem& item) {
  const PlaintextParts parts = plaintext_parts(item);
  const std::size_t plain = parts.size();
  const std::size_t sealed = plain + kTagLen;
  const std::string prefix = R"({"n":")" + base64_encode(nonce) + R"(","c":")";
  const std::string suffix = R"(","ts":)" + std::to_string(ts) + R"(,"seq":)" + std::to_string(seq) + "}";
  const std::size_t text = base64_size(sealed);

  // [prefix][base64 of the sealed bytes][suffix]; the sealed bytes are made
  // at the end of the base64's place, from where the text grows over them.
  std::string reply(prefix.size() + text + suffix.size(), '\0');
  auto* buf = reinterpret_cast<std::uint8_t*>(reply.data());
  const std::size_t at = prefix.size() + text - sealed;
  write_plaintext(parts, buf + at);
  const std::span<std::uint8_t> region(buf + at, sealed);
  if (auto r = gcm_seal_into(key, nonce, as_bytes(envelope_aad(ts, seq)), region.first(plain), region); !r)
    return std::unexpected(r.error());
  base64_write(buf + at, sealed, buf + prefix.size());
  std::memcpy(buf, prefix.data(), prefix.size());
  std::memcpy(buf + prefix.size() + text, suffix.data(), suffix.size());
  return reply;
}

}  // namespace hl
