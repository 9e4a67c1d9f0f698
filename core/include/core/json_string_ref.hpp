#pragma once

// A string field read from JSON text without copying it out: a view into the
// text when the string needed no unescaping (a base64 value never does), else
// its unescaped copy. It borrows from the text it was read from, which must
// outlive it (a request's body outlives the handling of that request).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace hl {

class JsonStringRef {
 public:
  JsonStringRef() = default;
  static JsonStringRef borrowed(std::string_view text) { return JsonStringRef(text); }
  static JsonStringRef owned(std::string text) { return JsonStringRef(std::move(text)); }

  std::string_view view() const {
    if (const auto* b = std::get_if<std::string_view>(&text_)) return *b;
    return std::get<std::string>(text_);
  }

 private:
  explicit JsonStringRef(std::string_view text) : text_(text) {}
  explicit JsonStringRef(std::string text) : text_(std::move(text)) {}

  std::variant<std::string_view, std::string> text_;
};

// A base64 string field read from JSON text, its bytes decoded in the same
// pass: a string of megabytes (a sealed body's ciphertext) is read once for
// both, since a symbol of the alphabet is never a quote, a backslash or a
// control character, so the symbols that decode cleanly up to the closing
// quote needed no scan of their own. The text is there to view as for
// JsonStringRef; the bytes are there only when the string was canonical base64
// of some kilobytes without escapes, and go to the first that takes them (an
// opener deciphers them in place); copies share them. Whoever finds none
// decodes the text.
class JsonBase64Ref {
 public:
  JsonBase64Ref() = default;
  explicit JsonBase64Ref(JsonStringRef text) : text_(std::move(text)) {}
  JsonBase64Ref(JsonStringRef text, std::string bytes)
      : text_(std::move(text)), bytes_(std::make_shared<std::optional<std::string>>(std::move(bytes))) {}

  std::string_view view() const { return text_.view(); }

  // The decoded bytes the first time; none after that, or when there were none.
  std::optional<std::string> take_bytes() const {
    if (!bytes_ || !*bytes_) return std::nullopt;
    std::optional<std::string> taken = std::move(*bytes_);
    bytes_->reset();
    return taken;
  }

 private:
  JsonStringRef text_;
  std::shared_ptr<std::optional<std::string>> bytes_;  // null when never decoded
};

}  // namespace hl
