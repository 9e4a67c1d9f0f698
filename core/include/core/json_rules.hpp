#pragma once

// Per-record reading and writing rules: the small hook through which a record
// departs from the common rules without a parser of its own. Kept apart from
// core/json.hpp so that core/records.hpp stays light.

#include <cstdint>
#include <string_view>

namespace hl {

// What happens when a field's key is absent from the object form, or when the
// array form ends before the field.
enum class Absent : std::uint8_t {
  // std::optional fields become none; every other field is refused
  // ("missing field" / "invalid length").
  automatic,
  // The member keeps the value it was initialised with (e.g. a flag that is
  // false when absent). null is still refused for a non-optional field.
  keep_default,
  // std::optional only: none when the key is absent from the object, but an
  // array that ends before the field is too short.
  required_in_array,
};

// The rule of one field, named by its C++ member name.
struct FieldRule {
  std::string_view field;
  // The JSON key when it differs from the member name.
  std::string_view key{};
  // An optional field that holds none is left out when written (instead of null).
  bool omit_when_none = false;
  Absent absent = Absent::automatic;
};

// Specialise for a record to change its rules; every member is optional:
//
//   template <> struct record_rules<AppSettings> {
//     static constexpr std::string_view name = "AppSettings";   // name in error texts
//     static constexpr bool all_keep_default = false;           // every field Absent::keep_default
//     static constexpr FieldRule fields[] = {
//         {.field = "receive_dir", .omit_when_none = true},
//         {.field = "early_access", .absent = Absent::keep_default}};
//   };
//
// Without a name the struct's own unqualified C++ name is used ("struct Envelope").
template <class R>
struct record_rules {};

}  // namespace hl
