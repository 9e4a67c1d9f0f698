#pragma once

// A string field read from JSON text without copying it out: a view into the
// text when the string needed no unescaping (a base64 value never does), else
// its unescaped copy. It borrows from the text it was read from, which must
// outlive it (a request's body outlives the handling of that request).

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

}  // namespace hl
