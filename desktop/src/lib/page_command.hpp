#pragma once

// What a page command's body is, for the modules that serve page commands. The
// command table (ui_commands/dispatcher.cpp) names every command with its kind
// and its arguments; each feature exports the bodies of its own commands as a
// PageCommands table, and app/ registers them. A command without a body answers
// "<name> is not available in this build yet."

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/app_state.hpp"

namespace hl {

using ArgValue = std::variant<std::string, bool, std::optional<bool>, std::uint32_t, float, std::vector<std::string>,
                              std::optional<std::vector<std::string>>>;

// The decoded arguments of one call, in the order the table lists them.
class Args {
 public:
  Args() = default;
  explicit Args(std::vector<ArgValue> values) : values_(std::move(values)) {}

  const std::string& str(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
  bool boolean(std::size_t i) const { return std::get<bool>(values_.at(i)); }
  std::optional<bool> opt_boolean(std::size_t i) const { return std::get<std::optional<bool>>(values_.at(i)); }
  std::uint32_t u32(std::size_t i) const { return std::get<std::uint32_t>(values_.at(i)); }
  float number(std::size_t i) const { return std::get<float>(values_.at(i)); }
  const std::vector<std::string>& strings(std::size_t i) const {
    return std::get<std::vector<std::string>>(values_.at(i));
  }
  const std::optional<std::vector<std::string>>& opt_strings(std::size_t i) const {
    return std::get<std::optional<std::vector<std::string>>>(values_.at(i));
  }
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<ArgValue> values_;
};

// A body's answer: the JSON text of its value, or its error text.
using Answer = std::expected<std::string, std::string>;

struct CommandContext {
  std::string_view name;
  const Args& args;
  const AppState& state;  // the managed state (empty fields before start-up stores it)
};

using Body = Answer (*)(const CommandContext&);

// One command's body, by the command's name in the table.
struct PageCommand {
  std::string_view name;
  Body body;
};
using PageCommands = std::vector<PageCommand>;

}  // namespace hl
