#include "main/worker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/helper_fixture.hpp"

namespace hl::helper {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::log_messages;

// A worker whose duties only record what they were asked; the loop's own
// timing runs on the fake clock.
class WorkerTest : public testing::HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    use_fake_clock();
    pushed_.clear();
    polls_.clear();
    reloads_ = 0;
    steps_.start = [] { return true; };
    steps_.push_event_once = [this](std::string_view w) { pushed_.emplace_back(w); };
    steps_.reload = [this] {
      ++reloads_;
      reload_config();
    };
    steps_.poll = [this](const HelperConfig&, const std::string&) { polls_.push_back(clock_.now()); };
  }

  // Configuration (in helper.json, which reloads read) and credential for
  // pc-1: the poll's preconditions.
  void ready_to_poll() {
    fs::create_directories(state_dir());
    std::ofstream(config_path()) << R"({"pc_uuid":"pc-1","user_id":"u"})";
    reload_config();
    DEVICE_CREDENTIAL.set(DeviceCredential{"pc-1", "secret"});
  }

  // Runs the loop until it returns; a stop event after `limit` ends runaway loops.
  void run(std::chrono::seconds limit = 600s) {
    auto [channel, sender] = WorkerChannel::make();
    started_ = clock_.now();
    clock_.schedule(limit, WorkerMessage{});
    worker_loop(*channel, steps_);
  }
  double seconds_since_start(MonoTime t) const { return std::chrono::duration<double>(t - started_).count(); }

  WorkerSteps steps_;
  std::vector<std::string> pushed_;
  std::vector<MonoTime> polls_;
  int reloads_ = 0;
  MonoTime started_{};
};

TEST_F(WorkerTest, AFailedStartEndsTheLoopAtOnce) {
  ready_to_poll();
  steps_.start = [] { return false; };
  auto [channel, sender] = WorkerChannel::make();
  EXPECT_FALSE(worker_loop(*channel, steps_));
  EXPECT_TRUE(polls_.empty());
  EXPECT_EQ(reloads_, 0);
}

TEST_F(WorkerTest, NeverContactedItPollsEveryPassAndNeverStops) {
  ready_to_poll();
  run(100s);
  EXPECT_EQ(polls_.size(), 10u) << "at 0, 10, ... 90 s";
  EXPECT_EQ(clock_.waits.front(), kEventWait);
  EXPECT_TRUE(log_messages().empty());
}

TEST_F(WorkerTest, OneContactThenSilence) {
  ready_to_poll();
  APP_CONTACT.set(clock_.now());
  run();
  // Passes at 0, 10, 20, 30 and 40 s: no poll before 15 s, polls at 20 and 30 s,
  // and at 40 s (more than 30 s of silence) the worker stops.
  ASSERT_EQ(polls_.size(), 2u);
  EXPECT_DOUBLE_EQ(seconds_since_start(polls_[0]), 20);
  EXPECT_DOUBLE_EQ(seconds_since_start(polls_[1]), 30);
  EXPECT_EQ(log_messages(), std::vector<std::string>{"app silent for 30s - it's not running anymore, stopping with it"});
  EXPECT_DOUBLE_EQ(seconds_since_start(clock_.now()), 40);
}

TEST_F(WorkerTest, ExactlyThirtySecondsIsNotSilence) {
  APP_CONTACT.set(clock_.now() - 20s);  // 30 s old at the pass at 10 s
  run(15s);
  EXPECT_TRUE(log_messages().empty());
}

TEST_F(WorkerTest, APassFortyFiveAndAHalfSecondsLateRefreshesTheContact) {
  ready_to_poll();
  bool hung = false;
  steps_.poll = [&](const HelperConfig&, const std::string&) {
    polls_.push_back(clock_.now());
    if (!std::exchange(hung, true)) clock_.advance(35500ms);  // the first poll hangs
  };
  APP_CONTACT.set(clock_.now() - 16s);
  run(200s);
  // Passes at 0 (polls, 35.5 s), 45.5 (45.5 s after the last: the contact is
  // refreshed instead of the silence rule firing), 55.5, 65.5 and 75.5 (polls),
  // and 85.5, where 30 s of fresh silence have passed.
  ASSERT_EQ(polls_.size(), 3u);
  EXPECT_DOUBLE_EQ(seconds_since_start(polls_[1]), 65.5);
  EXPECT_DOUBLE_EQ(seconds_since_start(polls_[2]), 75.5);
  EXPECT_DOUBLE_EQ(seconds_since_start(clock_.now()), 85.5);
  EXPECT_EQ(log_messages(), std::vector<std::string>{"app silent for 30s - it's not running anymore, stopping with it"});
}

TEST_F(WorkerTest, WakeRefreshesASetContactOnlyAndIsPushed) {
  clock_.schedule(5s, WorkerMessage{"wake"});
  run(12s);
  EXPECT_EQ(pushed_, std::vector<std::string>{"wake"});
  EXPECT_FALSE(APP_CONTACT.get()) << "an empty contact stays empty";

  SetUp();
  APP_CONTACT.set(clock_.now());
  clock_.schedule(25s, WorkerMessage{"wake"});
  run(50s);
  EXPECT_EQ(pushed_, std::vector<std::string>{"wake"});
  EXPECT_DOUBLE_EQ(seconds_since_start(clock_.now()), 50) << "the wake at 25 s kept the worker alive past 30 s";
}

TEST_F(WorkerTest, WordsAreHandedOnAndStopEndsAtOnce) {
  auto [channel, sender] = WorkerChannel::make();
  sender.send({"lock"});
  sender.send({"unlock"});
  sender.send({});
  sender.send({"wake"});
  worker_loop(*channel, steps_);
  EXPECT_EQ(pushed_, (std::vector<std::string>{"lock", "unlock"}));
  EXPECT_TRUE(clock_.waits.empty()) << "returned before any wait";
}

TEST_F(WorkerTest, ReloadsWhenTheFileChangesOrAMinutePasses) {
  fs::create_directories(state_dir());
  run(55s);
  EXPECT_EQ(reloads_, 0);
  SetUp();
  run(65s);
  EXPECT_EQ(reloads_, 0) << "60 s is not more than 60 s";
  SetUp();
  run(75s);
  EXPECT_EQ(reloads_, 1) << "after more than 60 s";
  SetUp();
  fs::create_directories(state_dir());
  clock_.schedule(5s, WorkerMessage{"lock"});
  steps_.push_event_once = [](std::string_view) { std::ofstream(config_path()) << R"({"pc_uuid":"pc-9"})"; };
  run(20s);
  EXPECT_EQ(reloads_, 1) << "the file appeared";
  EXPECT_EQ(HELPER_CONFIG.get()->pc_uuid, "pc-9");
}

TEST_F(WorkerTest, NoPollWithoutAMatchingCredential) {
  HELPER_CONFIG.set(HelperConfig{.pc_uuid = "pc-1"});
  DEVICE_CREDENTIAL.set(DeviceCredential{"pc-2", "s"});
  run(30s);
  HELPER_CONFIG.set(HelperConfig{.pc_uuid = ""});
  DEVICE_CREDENTIAL.set(DeviceCredential{"", "s"});
  run(30s);
  EXPECT_TRUE(polls_.empty());
}

TEST_F(WorkerTest, AClosedChannelEndsTheLoop) {
  auto channel = WorkerChannel::make().first;  // its only sender is gone at once
  worker_loop(*channel, steps_);
  EXPECT_EQ(clock_.waits.size(), 1u);
}

}  // namespace
}  // namespace hl::helper
