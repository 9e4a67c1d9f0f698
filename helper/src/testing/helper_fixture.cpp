/*
 * Gives the helper's tests a clean start, readable logs and scripted time. SetUp clears the files
 * and the process-wide records that a previous test may have left and returns to the system clock;
 * use_fake_clock() then swaps in the fixture's own clock. With that clock a worker's wait returns
 * at once and moves the time instead.
 */
#include "testing/helper_fixture.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "main/execute.hpp"
#include "main/state.hpp"
#include "platform/user_session.hpp"
#include "main/status_events.hpp"
#include "queue/queued_commands.hpp"
#include "winsys/setup.hpp"

namespace hl::helper::testing {
namespace fs = std::filesystem;

std::vector<std::string> log_messages() {
  std::ifstream in(log_path());
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    auto close = line.find("] ");
    out.push_back(close == std::string::npos ? line : line.substr(close + 2));
  }
  return out;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A message already in the channel comes first and costs no time. Next is a scheduled one due
// within the timeout, then a closed channel, and last the timeout itself.
WorkerChannel::Receive FakeClock::wait(WorkerChannel& channel, std::chrono::nanoseconds timeout, WorkerMessage& out) {
  waits.push_back(timeout);
  if (auto m = channel.try_receive()) {
    out = std::move(*m);
    return WorkerChannel::Receive::message;
  }
  // Only the front is looked at, so messages have to be scheduled in the order of their times.
  if (!scheduled_.empty() && scheduled_.front().first <= mono_ + timeout) {
    // The clock may have been moved past the due time by advance(); the lower bound of zero keeps
    // it from running backwards.
    advance(std::max(std::chrono::nanoseconds(0), scheduled_.front().first - mono_));
    out = std::move(scheduled_.front().second);
    scheduled_.pop_front();
    return WorkerChannel::Receive::message;
  }
  if (channel.closed()) return WorkerChannel::Receive::closed;
  advance(timeout);
  return WorkerChannel::Receive::timed_out;
}

void FakeClock::schedule(std::chrono::nanoseconds after, WorkerMessage message) {
  scheduled_.emplace_back(mono_ + after, std::move(message));
}

void HelperTest::SetUp() {
  std::error_code ec;
  fs::remove_all(state_dir(), ec);
  fs::remove_all(legacy_state_dir(), ec);
  fs::remove(ipc_setup_record_path(), ec);
  HELPER_CONFIG.set(std::nullopt);
  DEVICE_CREDENTIAL.set(std::nullopt);
  QUEUE_KEY.set(std::nullopt);
  IPC_TOKENS.set({});
  IPC_SHARED_TOKEN_ACCEPTED.set(true);  // as before the first setup
  APP_CONTACT.set(std::nullopt);
  reset_last_event_for_testing();
  reset_replay_list_for_testing();
  reset_start_type_applied_for_testing();
  set_helper_clock_for_testing(nullptr);
  // The lock starts the real helper, never this test program.
  set_self_program_for_testing(HL_HELPER_PROGRAM);
  platform::clear_console_session();
}

// The clock in use may be this fixture's member, so it is detached before the fixture goes away.
void HelperTest::TearDown() { set_helper_clock_for_testing(nullptr); }

FakeClock& HelperTest::use_fake_clock() {
  set_helper_clock_for_testing(&clock_);
  return clock_;
}

}  // namespace hl::helper::testing
