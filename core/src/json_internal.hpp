#pragma once

// Pieces shared by the text reader and the value reader: the found-value
// descriptions and error sentences of the reader's messages.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hl::json_detail {

// How a found value is named in "invalid type" / "invalid value" messages.
std::string found_null();
std::string found_bool(bool v);
std::string found_unsigned(std::uint64_t v);
std::string found_signed(std::int64_t v);
std::string found_float(double v);
std::string found_string(std::string_view v);
inline std::string found_sequence() { return "sequence"; }
inline std::string found_map() { return "map"; }
std::string found_value(const nlohmann::ordered_json& v);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t len, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

std::string record_expected(std::string_view name);        // "struct Envelope"
std::string record_array_expected(std::string_view name, std::size_t count);

// The shortest text that reads back as v, without exponent up to 16 integer
// digits, always with a decimal point or an exponent: 5.0, 59.94, 1e300.
std::string float_text(double v);

}  // namespace hl::json_detail
