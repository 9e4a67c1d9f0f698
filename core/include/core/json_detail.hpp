#pragma once

// How the record reader and writer of core/json.hpp are built: the shapes of
// records as the reader sees them, the source the typed readers draw from,
// and the per-type read and write templates. Include core/json.hpp, not this.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <nlohmann/json.hpp>

#include "core/json_rules.hpp"
#include "core/json_string_ref.hpp"

namespace hl {

namespace json_detail {

class Source;

// One field as the reader sees it.
struct FieldShape {
  std::string_view key;
  bool optional;           // null gives none
  bool absent_in_object;   // an absent key leaves the member as initialised
  bool absent_in_array;    // an array ending before the field leaves it as initialised
  bool (*read)(Source&, void* record);
};

struct RecordShape {
  std::string_view name;
  const FieldShape* fields;
  std::size_t count;
};

// The stream the typed readers draw from: JSON text, or an already parsed value.
// Each call returns false after recording the error; reading stops there.
class Source {
 public:
  virtual bool read_string(std::string& out) = 0;
  // As read_string, borrowing from the text read where it can.
  virtual bool read_string_ref(JsonStringRef& out) = 0;
  // As read_string_ref, decoding the string as base64 where the text is read
  // (JSON text does; a parsed value gives the string alone).
  virtual bool read_base64_ref(JsonBase64Ref& out) {
    JsonStringRef text;
    if (!read_string_ref(text)) return false;
    out = JsonBase64Ref(std::move(text));
    return true;
  }
  virtual bool read_path(std::filesystem::path& out) = 0;
  virtual bool read_bool(bool& out) = 0;
  virtual bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                           std::string_view type) = 0;
  virtual bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view type) = 0;
  virtual bool read_double(double& out) = 0;
  // Consumes a null and sets is_null, or leaves a non-null value in place.
  virtual bool read_null(bool& is_null) = 0;
  virtual bool read_any(nlohmann::ordered_json& out) = 0;
  virtual bool read_record(const RecordShape& shape, void* record) = 0;
  // Calls element once per array element; element reads it into list.
  virtual bool read_list(void* list, bool (*element)(Source&, void* list)) = 0;

 protected:
  ~Source() = default;
};

using ReadFn = bool (*)(Source&, void* target);
std::expected<void, std::string> read_text(std::string_view text, ReadFn fn, void* target);
// As read_text; with last_key_wins a key given twice in an object keeps its last
// value instead of refusing the text.
std::expected<void, std::string> read_text(std::string_view text, ReadFn fn, void* target, bool last_key_wins);
std::expected<void, std::string> read_value(const nlohmann::ordered_json& value, ReadFn fn,
                                            void* target);
bool utf8_valid(std::string_view text);
std::string dump(const nlohmann::ordered_json& value, int indent);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
constexpr std::string_view type_name() {
  std::string_view f = __PRETTY_FUNCTION__;
  auto start = f.find("T = ") + 4;
  auto end = f.find_first_of(";]", start);
  std::string_view full = f.substr(start, end - start);
  auto colon = full.rfind("::");
  return colon == std::string_view::npos ? full : full.substr(colon + 2);
}

template <class R>
constexpr std::string_view record_name() {
  if constexpr (requires { record_rules<R>::name; })
    return record_rules<R>::name;
  else
    return type_name<R>();
}

template <class R>
constexpr FieldRule field_rule(std::string_view field) {
  if constexpr (requires { record_rules<R>::fields; }) {
    for (const FieldRule& rule : record_rules<R>::fields)
      if (rule.field == field) return rule;
  }
  return FieldRule{.field = field};
}

template <class R>
constexpr bool all_keep_default() {
  if constexpr (requires { record_rules<R>::all_keep_default; })
    return record_rules<R>::all_keep_default;
  else
    return false;
}

template <class T>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class T>
bool read_into(Source& src, T& out);

template <class T>
bool read_erased(Source& src, void* target) {
  return read_into(src, *static_cast<T*>(target));
}

template <class R>
const RecordShape& shape_of() {
  using members = boost::describe::describe_members<R, boost::describe::mod_public>;
  static constexpr std::size_t count = boost::mp11::mp_size<members>::value;
  static const auto fields = [] {
    std::array<FieldShape, count> out{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<members>([&](auto d) {
      using member_t = std::remove_cvref_t<decltype(std::declval<R&>().*d.pointer)>;
      constexpr FieldRule rule = field_rule<R>(decltype(d)::name);
      constexpr bool opt = is_optional<member_t>::value;
      constexpr bool keep = all_keep_default<R>() || rule.absent == Absent::keep_default;
      out[i++] = FieldShape{
          .key = rule.key.empty() ? std::string_view(decltype(d)::name) : rule.key,
          .optional = opt,
          .absent_in_object = opt || keep,
          .absent_in_array = keep || (opt && rule.absent == Absent::automatic),
          .read = [](Source& src, void* record) {
            return read_into(src, static_cast<R*>(record)->*decltype(d)::pointer);
          }};
    });
    return out;
  }();
  static const RecordShape shape{record_name<R>(), fields.data(), count};
  return shape;
}

template <class T>
bool read_into(Source& src, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return src.read_string(out);
  } else if constexpr (std::is_same_v<T, JsonStringRef>) {
    return src.read_string_ref(out);
  } else if constexpr (std::is_same_v<T, JsonBase64Ref>) {
    return src.read_base64_ref(out);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return src.read_path(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return src.read_bool(out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t v = 0;
    if (!src.read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                         int_name<T>()))
      return false;
    out = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t v = 0;
    if (!src.read_unsigned(v, std::numeric_limits<T>::max(), int_name<T>())) return false;
    out = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    if (!src.read_double(v)) return false;
    out = static_cast<T>(v);
    return true;
  } else if constexpr (is_optional<T>::value) {
    bool is_null = false;
    if (!src.read_null(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    typename T::value_type v{};
    if (!read_into(src, v)) return false;
    out = std::move(v);
    return true;
  } else if constexpr (is_vector<T>::value) {
    out.clear();
    return src.read_list(&out, [](Source& s, void* list) {
      auto& vec = *static_cast<T*>(list);
      vec.emplace_back();
      return read_into(s, vec.back());
    });
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    return src.read_any(out);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    nlohmann::ordered_json v;
    if (!src.read_any(v)) return false;
    out = nlohmann::json(v);
    return true;
  } else {
    static_assert(boost::describe::has_describe_members<T>::value,
                  "a record field must be a supported type or a described struct");
    return src.read_record(shape_of<T>(), &out);
  }
}

// Writing. bad_path is set when a path is not valid UTF-8.
template <class T>
nlohmann::ordered_json write_value(const T& v, bool& bad_path) {
  if constexpr (std::is_same_v<T, std::filesystem::path>) {
    const std::string& s = v.native();
    if (utf8_valid(s)) return s;
    bad_path = true;
    return nlohmann::ordered_json(s);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                       std::is_arithmetic_v<T> || std::is_same_v<T, nlohmann::ordered_json>) {
    return nlohmann::ordered_json(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return nlohmann::ordered_json(v);
  } else if constexpr (is_optional<T>::value) {
    if (!v) return nullptr;
    return write_value(*v, bad_path);
  } else if constexpr (is_vector<T>::value) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& e : v) out.push_back(write_value(e, bad_path));
    return out;
  } else {
    static_assert(boost::describe::has_describe_members<T>::value,
                  "a record field must be a supported type or a described struct");
    using members = boost::describe::describe_members<T, boost::describe::mod_public>;
    auto out = nlohmann::ordered_json::object();
    boost::mp11::mp_for_each<members>([&](auto d) {
      constexpr FieldRule rule = field_rule<T>(decltype(d)::name);
      const auto& member = v.*d.pointer;
      using member_t = std::remove_cvref_t<decltype(member)>;
      if constexpr (is_optional<member_t>::value && rule.omit_when_none) {
        if (!member) return;
      }
      std::string key(rule.key.empty() ? std::string_view(decltype(d)::name) : rule.key);
      out[key] = write_value(member, bad_path);
    });
    return out;
  }
}

}  // namespace json_detail

}  // namespace hl
