#pragma once

// The strict JSON reader and the record writer.
//
// Reading follows one set of rules for every record (a described struct, see
// core/records.hpp):
//   - a record is a JSON object, or a JSON array of its field values in declared
//     order (trailing fields that may be absent may be left off the end);
//   - in the object form keys match exactly; a key that names no field is skipped
//     with its value (which must still be well-formed JSON); a key given twice is
//     refused, also when the first value was null; an absent or null optional is
//     none; an absent required key is refused;
//   - strings are unescaped and must be valid UTF-8 (lone surrogates refused);
//     integers take no fraction or exponent and are range-checked; nothing is
//     ever converted from one JSON type to another;
//   - only JSON white space (space, tab, line feed, carriage return) may surround
//     the value read from text.
// The error texts are whole sentences such as "missing field `n` at line 1
// column 20" or "invalid type: integer `5`, expected a string at line 1 column 9";
// the position is that of the last character the reader consumed. Reading from an
// already parsed value gives the same texts without the position.
//
// Writing: a record's keys in declared order. write_compact has no white space;
// write_pretty indents by two spaces and ends without a line break. A double keeps
// its decimal point (85.0 stays 85.0). Generic reply objects that are not records
// are built as nlohmann::json, whose keys are kept (and written) in ascending byte
// order; nlohmann::ordered_json keeps the order of insertion.
//
// Supported field types: std::string, JsonStringRef (a string read from text
// without a copy, see core/json_string_ref.hpp), JsonBase64Ref (the same, its
// base64 decoded as it is read), std::filesystem::path, bool, integer types,
// double, std::optional<T>, std::vector<T>, nested described structs,
// nlohmann::json and nlohmann::ordered_json (any well-formed value). Per-record
// rules (another JSON key, a field left out when none, a default when absent) are
// set through record_rules (core/json_rules.hpp).

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_rules.hpp"

namespace hl {

// How many bytes from the start of `text` go into a JSON string as they are:
// none of them a quote, a backslash or a control character. `high` tells
// whether any of them is not ASCII (then they must still be checked as UTF-8).
// Long runs are scanned 256, 64 or 16 bytes a step.
std::size_t json_plain_prefix(std::string_view text, bool& high);

// Strict generic parse (for generic bodies): the same syntax rules and error
// texts as the record reader; a key given twice in any object is refused.
std::expected<nlohmann::ordered_json, std::string> parse_json(std::string_view text);

// Any JSON value, as a body that is not a record is read: the same syntax rules
// and error texts, but a key given twice in an object is no error: its last
// value stands (in the place of its first).
std::expected<nlohmann::ordered_json, std::string> parse_json_value(std::string_view text);

template <class R>
std::expected<R, std::string> read_record(std::string_view text);
template <class R>
std::expected<R, std::string> read_record_value(const nlohmann::ordered_json& value);
// A JSON array of R read as read_record<std::vector<R>> reads it (the same
// rules and error texts), each element handed to take(R&&) as soon as it is
// read: a long array never stands in memory as a list. On a fault, the
// elements before it have been handed over.
template <class R, class Take>
std::expected<void, std::string> read_record_each(std::string_view text, Take take);

// Keys in declared order, no white space.
template <class R>
std::string write_compact(const R& record);
// Two-space indent, no final line break.
template <class R>
std::string write_pretty(const R& record);
template <class R>
nlohmann::ordered_json to_json_value(const R& record);

// As write_compact / write_pretty, but a std::filesystem::path that is not valid
// UTF-8 fails the whole write with "path contains invalid UTF-8 characters"
// (the unchecked writers put U+FFFD in its place).
template <class R>
std::expected<std::string, std::string> try_write_compact(const R& record);
template <class R>
std::expected<std::string, std::string> try_write_pretty(const R& record);

}  // namespace hl

// The machinery the templates below are built from.
#include "core/json_detail.hpp"

namespace hl {

template <class R>
std::expected<R, std::string> read_record(std::string_view text) {
  R out{};
  if (auto r = json_detail::read_text(text, &json_detail::read_erased<R>, &out); !r)
    return std::unexpected(std::move(r.error()));
  return out;
}

template <class R>
std::expected<R, std::string> read_record_value(const nlohmann::ordered_json& value) {
  R out{};
  if (auto r = json_detail::read_value(value, &json_detail::read_erased<R>, &out); !r)
    return std::unexpected(std::move(r.error()));
  return out;
}

template <class R, class Take>
std::expected<void, std::string> read_record_each(std::string_view text, Take take) {
  const json_detail::ReadFn each = [](json_detail::Source& src, void* target) {
    return src.read_list(target, [](json_detail::Source& s, void* t) {
      R element{};
      if (!json_detail::read_into(s, element)) return false;
      (*static_cast<Take*>(t))(std::move(element));
      return true;
    });
  };
  return json_detail::read_text(text, each, &take);
}

template <class R>
nlohmann::ordered_json to_json_value(const R& record) {
  bool bad_path = false;
  return json_detail::write_value(record, bad_path);
}

template <class R>
std::string write_compact(const R& record) {
  return json_detail::dump(to_json_value(record), -1);
}

template <class R>
std::string write_pretty(const R& record) {
  return json_detail::dump(to_json_value(record), 2);
}

template <class R>
std::expected<std::string, std::string> try_write_compact(const R& record) {
  bool bad_path = false;
  auto value = json_detail::write_value(record, bad_path);
  if (bad_path) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  return json_detail::dump(value, -1);
}

template <class R>
std::expected<std::string, std::string> try_write_pretty(const R& record) {
  bool bad_path = false;
  auto value = json_detail::write_value(record, bad_path);
  if (bad_path) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  return json_detail::dump(value, 2);
}

}  // namespace hl
