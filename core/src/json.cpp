#include "core/json.hpp"

namespace hl {

std::expected<nlohmann::ordered_json, std::string> parse_json(std::string_view) {
  return std::unexpected(std::string("not implemented"));
}

namespace json_detail {

std::expected<void, std::string> read_text(std::string_view, ReadFn, void*) {
  return std::unexpected(std::string("not implemented"));
}
std::expected<void, std::string> read_value(const nlohmann::ordered_json&, ReadFn, void*) {
  return std::unexpected(std::string("not implemented"));
}
bool utf8_valid(std::string_view) { return true; }
std::string dump(const nlohmann::ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace json_detail
}  // namespace hl
