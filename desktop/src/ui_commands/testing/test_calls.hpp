#pragma once

// Tests only: one page command call through invoke_handler, waited for.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui_commands/dispatcher.hpp"

namespace hl::ui_commands::testing_calls {

using platform::CommandCall;
using platform::CommandReply;

// Calls invoke_handler and waits for the one answer.
struct Outcome {
  bool handled = false;
  std::optional<CommandReply> reply;
};

inline Outcome call(std::string name, std::string args_json = "{}", std::optional<std::string> raw = std::nullopt) {
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto answers = std::make_shared<std::atomic<int>>(0);
  CommandCall c{std::move(name), std::move(args_json), std::move(raw), [promise, answers](CommandReply r) {
                  if (answers->fetch_add(1) == 0) promise->set_value(std::move(r));
                }};
  Outcome out;
  auto future = promise->get_future();
  out.handled = invoke_handler(std::move(c));
  if (out.handled) {
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    out.reply = future.get();
    EXPECT_EQ(answers->load(), 1);
  }
  return out;
}

// Gives the named command another body while it lives, as a feature's row
// would (register_commands); then the table's own row again.
class ReplacedBody {
 public:
  ReplacedBody(std::string_view name, Body body) {
    const CommandEntry* entry = find_command(name);
    EXPECT_NE(entry, nullptr) << name;
    if (!entry) return;
    original_ = *entry;
    PageCommand row = *entry;
    row.body = std::move(body);
    register_commands({row});
  }
  ~ReplacedBody() {
    if (original_) register_commands({*original_});
  }
  ReplacedBody(const ReplacedBody&) = delete;
  ReplacedBody& operator=(const ReplacedBody&) = delete;

 private:
  std::optional<PageCommand> original_;
};

}  // namespace hl::ui_commands::testing_calls
