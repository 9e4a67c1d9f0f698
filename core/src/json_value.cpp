// The reader over an already parsed value: the same rules and message texts as
// the text reader, without a position. An object's keys are visited in
// ascending byte order, whatever order the value holds them in.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "json_internal.hpp"

namespace hl::json_detail {
namespace {

using Value = nlohmann::ordered_json;
using Kind = Value::value_t;

// A cursor over a parsed value: cur_ points at the value being read, and the field and element
// readers that the shape or the caller supplies come back in through the read_ methods. Lists and
// records move cur_ to each child and put it back only on success. After a failure it stays on the
// child, so a false result must end the whole read.
class ValueSource final : public Source {
 public:
  explicit ValueSource(const Value& v) : cur_(&v) {}

  const std::optional<std::string>& fault() const { return fault_; }

  bool read_string(std::string& out) override {
    if (!cur_->is_string()) return fail(invalid_type(found_value(*cur_), "a string"));
    out = cur_->get_ref<const std::string&>();
    return true;
  }

  // A parsed value may not outlive the record read from it: the string is copied.
  bool read_string_ref(JsonStringRef& out) override {
    std::string s;
    if (!read_string(s)) return false;
    out = JsonStringRef::owned(std::move(s));
    return true;
  }

  bool read_path(std::filesystem::path& out) override {
    if (!cur_->is_string()) return fail(invalid_type(found_value(*cur_), "path string"));
    out = std::filesystem::path(cur_->get_ref<const std::string&>());
    return true;
  }

  bool read_bool(bool& out) override {
    if (!cur_->is_boolean()) return fail(invalid_type(found_value(*cur_), "a boolean"));
    out = cur_->get<bool>();
    return true;
  }

  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                   std::string_view type) override {
    switch (cur_->type()) {
      // Two integer kinds reach this switch: the parser stores non-negative numbers as unsigned
      // and negative ones as signed, while a value built in code from a signed integer is signed
      // whatever its sign.
      case Kind::number_unsigned: {
        auto u = cur_->get<std::uint64_t>();
        // Compared as unsigned, before the cast: 9223372036854775808 cast first would turn
        // negative and slip under max.
        if (u > static_cast<std::uint64_t>(max))
          return fail(invalid_value(found_unsigned(u), type));
        out = static_cast<std::int64_t>(u);
        return true;
      }
      case Kind::number_integer: {
        auto i = cur_->get<std::int64_t>();
        if (i < min || i > max) return fail(invalid_value(found_value(*cur_), type));
        out = i;
        return true;
      }
      default: return fail(invalid_type(found_value(*cur_), type));
    }
  }

  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view type) override {
    switch (cur_->type()) {
      case Kind::number_unsigned: {
        auto u = cur_->get<std::uint64_t>();
        if (u > max) return fail(invalid_value(found_unsigned(u), type));
        out = u;
        return true;
      }
      case Kind::number_integer: {
        auto i = cur_->get<std::int64_t>();
        // The sign is tested first because the cast would turn -1 into 18446744073709551615.
        if (i < 0 || static_cast<std::uint64_t>(i) > max)
          return fail(invalid_value(found_value(*cur_), type));
        out = static_cast<std::uint64_t>(i);
        return true;
      }
      default: return fail(invalid_type(found_value(*cur_), type));
    }
  }

  bool read_double(double& out) override {
    // Integers pass too, so 3 reads as 3.0.
    if (!cur_->is_number()) return fail(invalid_type(found_value(*cur_), "f64"));
    out = cur_->get<double>();
    return true;
  }

  bool read_null(bool& is_null) override {
    // Only looks and cannot fail; cur_ stays put, so the caller can go on to read the same value
    // when it is not null.
    is_null = cur_->is_null();
    return true;
  }

  bool read_any(Value& out) override {
    out = *cur_;
    return true;
  }

  bool read_record(const RecordShape& shape, void* record) override {
    if (cur_->is_array()) return visit_array(shape, record);
    if (cur_->is_object()) return visit_object(shape, record);
    return fail(invalid_type(found_value(*cur_), record_expected(shape.name)));
  }

  bool read_list(void* list, bool (*element)(Source&, void* list)) override {
    if (!cur_->is_array()) return fail(invalid_type(found_value(*cur_), "a sequence"));
    const Value* saved = cur_;
    // The loop runs over saved, since cur_ changes with each element and nested reads.
    for (const Value& e : *saved) {
      cur_ = &e;
      if (!element(*this, list)) return false;
    }
    cur_ = saved;
    return true;
  }

 private:
  // Returns false so that callers can record the message and leave in one statement.
  bool fail(std::string message) {
    fault_ = std::move(message);
    return false;
  }

  // Matches elements to fields by position.
  bool visit_array(const RecordShape& shape, void* record) {
    const Value* saved = cur_;
    std::size_t len = saved->size();
    for (std::size_t i = 0; i < shape.count; ++i) {
      if (i >= len) {
        // With three fields and two elements, i = 2 has no element: the field is passed over if it
        // may be absent, otherwise the error reports length 2.
        if (shape.fields[i].absent_in_array) continue;
        return fail(invalid_length(i, record_array_expected(shape.name, shape.count)));
      }
      cur_ = &(*saved)[i];
      if (!shape.fields[i].read(*this, record)) return false;
    }
    cur_ = saved;
    // Checked last, so a bad element is reported ahead of surplus ones.
    if (len > shape.count) return fail(invalid_length(len, "fewer elements in array"));
    return true;
  }

  bool visit_object(const RecordShape& shape, void* record) {
    const Value* saved = cur_;
    // Pointers into the object, so sorting copies no keys or values.
    std::vector<std::pair<const std::string*, const Value*>> members;
    for (auto it = saved->begin(); it != saved->end(); ++it) members.emplace_back(&it.key(), &*it);
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return *a.first < *b.first; });
    std::vector<bool> seen(shape.count, false);
    for (const auto& [key, value] : members) {
      std::size_t i = 0;
      while (i < shape.count && shape.fields[i].key != *key) ++i;
      // Keys the shape does not know are ignored.
      if (i == shape.count) continue;
      if (seen[i]) return fail(duplicate_field(*key));
      cur_ = value;
      if (!shape.fields[i].read(*this, record)) return false;
      seen[i] = true;
    }
    cur_ = saved;
    // Runs after all members are read, in shape order: a member with a bad value is reported
    // before a missing field.
    for (std::size_t i = 0; i < shape.count; ++i)
      if (!seen[i] && !shape.fields[i].absent_in_object)
        return fail(missing_field(shape.fields[i].key));
    return true;
  }

  // Not owned: the value must outlive this source.
  const Value* cur_;
  std::optional<std::string> fault_;
};

}  // namespace

std::expected<void, std::string> read_value(const nlohmann::ordered_json& value, ReadFn fn,
                                            void* target) {
  ValueSource src(value);
  if (fn(src, target)) return {};
  // The fallback text covers a reader that returns false without recording a fault. The target may
  // already be partly filled by then.
  return std::unexpected(src.fault().value_or("the JSON value could not be read"));
}

}  // namespace hl::json_detail
