/*
 * Exercises the command table and the dispatcher by two routes. The table and decoding tests call
 * find_command and decode_args directly and need no runtime fixture; the Dispatcher tests start
 * the runtime, send calls through the handler and judge the reply, the thread or the order of
 * running. The environment first fills the table with rows that have no body, so a test whose call
 * gets as far as a body installs one with ReplacedBody. Concurrency is shown by calls that must
 * meet at a promise or condition variable, with time limits as the upper bound, not by sleeping.
 */
#include "ui_commands/dispatcher.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/features.hpp"
#include "lib/runtime.hpp"
#include "ui_commands/testing/test_calls.hpp"

namespace hl::ui_commands {
namespace {

// The program's command rows, without their bodies but this module's own
// (which the bodies' tests register): a test gives a command the body it needs.
class ProgramRows : public ::testing::Environment {
 public:
  void SetUp() override {
    // The loop takes each row by value, so the body can be cleared on the copy that is then
    // registered.
    for (PageCommand row : app::page_commands()) {
      // A name that is already in the table keeps its entry and its body; the table test expects
      // to meet each name once.
      if (find_command(row.name)) continue;
      row.body = nullptr;
      register_commands({row});
    }
  }
};
// googletest takes ownership of the environment and runs its SetUp before the first test.
// Initialising a namespace-scope constant gets the registration done before the tests are started.
const auto* const kProgramRows = ::testing::AddGlobalTestEnvironment(new ProgramRows);

using platform::CommandCall;
using platform::CommandReply;
using testing_calls::call;
using testing_calls::Outcome;
using testing_calls::ReplacedBody;

// Runs the decoding step alone: looks the name up, then hands decode_args a call built from the
// JSON text and, if given, a raw byte payload. No body runs, so the result is either the decoded
// values or the error text.
std::expected<Args, std::string> decode(std::string_view name, std::string args_json,
                                        std::optional<std::string> raw = std::nullopt) {
  const CommandEntry* entry = find_command(name);
  EXPECT_NE(entry, nullptr) << name;
  // EXPECT_NE records the failure but lets the function go on, and ASSERT cannot be used in a
  // function that returns a value. This return keeps the null entry from being dereferenced below.
  if (!entry) return std::unexpected(std::string("no entry"));
  return decode_args(*entry, CommandCall{std::string(name), std::move(args_json), std::move(raw), {}});
}

// Fixture for the tests that make real calls. The runtime is started once, before the first test
// of the suite, and is shared by the tests after it; the long-wait test relies on the pool size of
// 2 given here.
class Dispatcher : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_runtime(2, 2); }
};

// Pins the table as a whole by its totals and a sample of rows by their details. Adding or
// removing a command means changing the total, and the synchronous count too if the command is of
// that kind.
TEST(CommandTable, HoldsEveryCommandOnceWithItsKind) {
  const auto& table = command_table();
  ASSERT_EQ(table.size(), 81u);
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (const CommandEntry& e : table) {
    // insert reports false in second when the name was there before, so a duplicate row fails here
    // with its name.
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    // Comparing addresses, not contents, proves that the lookup returns this very entry and not an
    // equal one elsewhere.
    EXPECT_EQ(find_command(e.name), &e);
    if (e.kind == Kind::sync) ++sync;
  }
  EXPECT_EQ(sync, 36u);
  // A few rows in full.
  struct Row {
    std::string_view name;
    Kind kind;
    std::vector<std::pair<std::string_view, ArgType>> args;
    bool state;
  };
  const Row rows[] = {
      {"secure_set", Kind::sync, {{"key", ArgType::string}, {"value", ArgType::string}}, false},
      {"forget_session", Kind::sync, {{"keys", ArgType::string_array}}, false},
      {"ancs_perform", Kind::sync, {{"uid", ArgType::u32}, {"positive", ArgType::boolean}}, false},
      {"set_early_access_updates", Kind::sync, {{"on", ArgType::boolean}}, true},
      {"set_mirror_volume", Kind::async, {{"volume", ArgType::number}}, false},
      {"publish_device_key", Kind::async, {{"jwt", ArgType::string}, {"userId", ArgType::string}}, true},
      {"toggle_clipboard_sync", Kind::async, {{"enabled", ArgType::optional_boolean}}, true},
      {"send_files_to_device",
       Kind::async,
       {{"userId", ArgType::string},
        {"targetDeviceUuid", ArgType::string},
        {"supabaseJwt", ArgType::string},
        {"presetPaths", ArgType::optional_string_array},
        {"pickFolder", ArgType::optional_boolean}},
       true},
      {"get_transfer_stats", Kind::async, {}, false},
  };
  for (const Row& r : rows) {
    const CommandEntry* e = find_command(r.name);
    ASSERT_NE(e, nullptr) << r.name;
    EXPECT_EQ(e->kind, r.kind) << r.name;
    EXPECT_EQ(e->uses_state, r.state) << r.name;
    // Stops the test on a size mismatch, because the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(e->args.size(), r.args.size()) << r.name;
    for (std::size_t i = 0; i < r.args.size(); ++i) {
      EXPECT_EQ(e->args[i].key, r.args[i].first) << r.name;
      EXPECT_EQ(e->args[i].type, r.args[i].second) << r.name;
    }
  }
}

// The lookup is exact: no trimming, no case folding and no prefix match. An unknown name is
// reported as not handled and leaves the reply empty, which differs from a handled call that
// answers with an error.
TEST_F(Dispatcher, UnknownNamesAreNotHandled) {
  for (std::string name : {"", "x", "Secure_get", "secure_get ", " secure_get", "secure_ge", "SECURE_GET",
                           "download_and_install_updatex", "get_settings\n"}) {
    Outcome out = call(name);
    EXPECT_FALSE(out.handled) << name;
    EXPECT_FALSE(out.reply) << name;
  }
  // The length 13 takes in the NUL after the 12 letters of get_settings. A comparison that stopped
  // at the NUL, as C strings do, would wrongly find the command.
  EXPECT_FALSE(call(std::string("get_settings\0", 13)).handled);
  EXPECT_EQ(platform::command_not_found_text("Get_settings"), "Command Get_settings not found");
}

// Goes through the argument types with values at and just past their limits. For u32 that is 0 and
// 4294967295 accepted, -1 and 4294967296 refused. Null counts as absent for the optional types and
// is an error for the others tried here.
TEST(ArgumentDecoding, EachTypeAcceptsItsJsonAndRefusesOthers) {
  struct Case {
    std::string_view command;
    std::string args;
    bool accepted;
  };
  const Case cases[] = {
      // string
      {"secure_get", R"({"key":"a"})", true},
      {"secure_get", R"({"key":""})", true},
      {"secure_get", R"({"key":5})", false},
      {"secure_get", R"({"key":null})", false},
      {"secure_get", R"({"key":["a"]})", false},
      // boolean
      {"set_signed_out", R"({"signedOut":true})", true},
      {"set_signed_out", R"({"signedOut":false})", true},
      {"set_signed_out", R"({"signedOut":"true"})", false},
      {"set_signed_out", R"({"signedOut":1})", false},
      {"set_signed_out", R"({"signedOut":null})", false},
      // optional boolean
      {"toggle_clipboard_sync", R"({"enabled":true})", true},
      {"toggle_clipboard_sync", R"({"enabled":null})", true},
      {"toggle_clipboard_sync", R"({})", true},
      {"toggle_clipboard_sync", R"({"enabled":"yes"})", false},
      {"toggle_clipboard_sync", R"({"enabled":0})", false},
      // unsigned 32-bit integer
      {"ancs_dismiss", R"({"uid":0})", true},
      {"ancs_dismiss", R"({"uid":4294967295})", true},
      {"ancs_dismiss", R"({"uid":-1})", false},
      {"ancs_dismiss", R"({"uid":4294967296})", false},
      {"ancs_dismiss", R"({"uid":1.5})", false},
      {"ancs_dismiss", R"({"uid":"1"})", false},
      // number
      {"set_mirror_volume", R"({"volume":0.5})", true},
      {"set_mirror_volume", R"({"volume":1})", true},
      {"set_mirror_volume", R"({"volume":-3})", true},
      {"set_mirror_volume", R"({"volume":"0.5"})", false},
      {"set_mirror_volume", R"({"volume":null})", false},
      // array of strings
      {"reorder_outgoing", R"({"order":[]})", true},
      {"reorder_outgoing", R"({"order":["a","b"]})", true},
      {"reorder_outgoing", R"({"order":["a",1]})", false},
      {"reorder_outgoing", R"({"order":"a"})", false},
      {"reorder_outgoing", R"({"order":null})", false},
      // optional array of strings (with the other keys of send_files_to_device)
      {"send_files_to_device", R"({"userId":"u","targetDeviceUuid":"t","supabaseJwt":"j"})", true},
      {"send_files_to_device", R"({"userId":"u","targetDeviceUuid":"t","supabaseJwt":"j","presetPaths":null})", true},
      {"send_files_to_device", R"({"userId":"u","targetDeviceUuid":"t","supabaseJwt":"j","presetPaths":["/a"]})", true},
      {"send_files_to_device", R"({"userId":"u","targetDeviceUuid":"t","supabaseJwt":"j","presetPaths":[1]})", false},
      {"send_files_to_device", R"({"userId":"u","targetDeviceUuid":"t","supabaseJwt":"j","pickFolder":"no"})", false},
      // extra keys are ignored; a command without arguments takes any object
      {"secure_get", R"({"key":"a","other":[1,{"x":null}]})", true},
      {"get_settings", R"({})", true},
      {"get_settings", R"({"anything":1})", true},
  };
  // The message prints the error text or "ok", so a failing case shows which way decoding went
  // wrong.
  for (const Case& c : cases) {
    auto args = decode(c.command, c.args);
    EXPECT_EQ(args.has_value(), c.accepted) << c.command << " " << c.args << " -> "
                                            << (args ? std::string("ok") : args.error());
  }
}

// Values are read by their position in the table row, not by their place in the JSON. The accessor
// must match the argument's type, as str, boolean or u32 do here.
TEST(ArgumentDecoding, ValuesArriveAsDecoded) {
  // The JSON names positive first, yet uid is read at index 0 and positive at index 1, since the
  // row lists them in that order.
  auto perform = decode("ancs_perform", R"({"positive":false,"uid":4294967295})");
  ASSERT_TRUE(perform);
  EXPECT_EQ(perform->u32(0), 4294967295u);
  EXPECT_FALSE(perform->boolean(1));
  auto volume = decode("set_mirror_volume", R"({"volume":0.25})");
  ASSERT_TRUE(volume);
  EXPECT_FLOAT_EQ(volume->number(0), 0.25f);
  auto toggle = decode("toggle_clipboard_sync", R"({"enabled":null})");
  ASSERT_TRUE(toggle);
  // An explicit null arrives as an empty optional, which body_toggle_clipboard_sync takes as a
  // request to flip the setting.
  EXPECT_EQ(toggle->opt_boolean(0), std::nullopt);
  auto send = decode("send_files_to_device", R"({"userId":"u","targetDeviceUuid":"t","supabaseJwt":"j","presetPaths":["/a","/b"],"pickFolder":true})");
  ASSERT_TRUE(send);
  EXPECT_EQ(send->str(2), "j");
  EXPECT_EQ(send->opt_strings(3), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(send->opt_boolean(4), true);
}

// The wording is part of the contract and is compared in full. A missing key, a bytes payload, a
// number out of range and a value of the wrong type each have their own text, after a common start
// that names the key and the command.
TEST(ArgumentDecoding, ErrorTextsAreExact) {
  struct Case {
    std::string_view command;
    std::string args;
    std::optional<std::string> raw;
    std::string error;
  };
  const Case cases[] = {
      {"pick_paths", "{}", std::nullopt,
       "invalid args `pickFolder` for command `pick_paths`: command pick_paths missing required key pickFolder"},
      {"secure_set", R"({"key":"k"})", std::nullopt,
       "invalid args `value` for command `secure_set`: command secure_set missing required key value"},
      {"secure_get", "{}", std::string("bytes"),
       "invalid args `key` for command `secure_get`: command secure_get expected a value for key key but the IPC "
       "call used a bytes payload"},
      {"ancs_dismiss", R"({"uid":-1})", std::nullopt,
       "invalid args `uid` for command `ancs_dismiss`: invalid value: integer `-1`, expected u32"},
      {"ancs_dismiss", R"({"uid":4294967296})", std::nullopt,
       "invalid args `uid` for command `ancs_dismiss`: invalid value: integer `4294967296`, expected u32"},
      {"ancs_dismiss", R"({"uid":1.5})", std::nullopt,
       "invalid args `uid` for command `ancs_dismiss`: invalid type: floating point `1.5`, expected u32"},
      {"set_signed_out", R"({"signedOut":"yes"})", std::nullopt,
       "invalid args `signedOut` for command `set_signed_out`: invalid type: string \"yes\", expected a boolean"},
      // Decoding stops at the first key that fails, in the table's order.
      {"ancs_perform", R"({"uid":"x","positive":"y"})", std::nullopt,
       "invalid args `uid` for command `ancs_perform`: invalid type: string \"x\", expected u32"},
  };
  for (const Case& c : cases) {
    auto args = decode(c.command, c.args, c.raw);
    // Must stop here on success, since error() may not be read from a result that holds a value.
    ASSERT_FALSE(args) << c.command;
    EXPECT_EQ(args.error(), c.error);
  }
  // A byte payload is refused only where there is a key to read.
  EXPECT_TRUE(decode("get_settings", "{}", std::string("bytes")));
}

// The row for ancs_dismiss has no body in this test, so the exact decoding error also shows that
// the call was answered before a body was needed.
TEST_F(Dispatcher, ArgumentsAreCheckedBeforeAnyBody) {
  Outcome bad = call("ancs_dismiss", R"({"uid":-1})");
  EXPECT_FALSE(bad.reply->ok);
  EXPECT_EQ(bad.reply->body, "invalid args `uid` for command `ancs_dismiss`: invalid value: integer `-1`, expected u32");
}

// A synchronous command runs on the window thread and an asynchronous one off it. The first body
// reports where it ran; the log_ui_error body records its messages so that the order can be
// compared afterwards.
TEST_F(Dispatcher, SyncCommandsRunOnTheWindowThreadInOrderAsyncOnesElsewhere) {
  std::mutex m;
  std::vector<std::string> seen;
  const auto where = [](const CommandContext&) -> Answer {
    return on_window_thread() ? "\"window\"" : "\"elsewhere\"";
  };
  ReplacedBody take_pending_send("take_pending_send", where);
  ReplacedBody log_ui_error("log_ui_error", [&](const CommandContext& c) -> Answer {
    // The body appends from the window thread while the vector belongs to the test's thread, so
    // the append is made under the lock.
    std::lock_guard lock(m);
    seen.push_back(c.args.str(0));
    return "null";
  });
  ReplacedBody get_pc_name("get_pc_name", where);
  ReplacedBody publish_device_key("publish_device_key", where);

  EXPECT_EQ(call("take_pending_send").reply->body, "\"window\"");
  EXPECT_EQ(call("get_pc_name").reply->body, "\"elsewhere\"");
  EXPECT_EQ(call("publish_device_key", R"({"jwt":"j","userId":"u"})").reply->body, "\"elsewhere\"");

  // Synchronous calls keep the order in which they arrived.
  std::vector<std::future<CommandReply>> answers;
  // Sends 20 calls without waiting for answers between them, so that they can queue up. Call 7,
  // for example, carries {"message":"7"} and must end up at index 7.
  for (int i = 0; i < 20; ++i) {
    // The promise is shared with the reply callback, which may run after this turn of the loop has
    // ended.
    auto p = std::make_shared<std::promise<CommandReply>>();
    answers.push_back(p->get_future());
    ASSERT_TRUE(invoke_handler(CommandCall{"log_ui_error", R"({"message":")" + std::to_string(i) + R"("})",
                                           std::nullopt, [p](CommandReply r) { p->set_value(std::move(r)); }}));
  }
  // Waiting for the whole set of answers comes first: a body appends before it answers, so seen is
  // complete after this loop and can be read without the lock.
  for (auto& f : answers) EXPECT_EQ(f.get().body, "null");
  ASSERT_EQ(seen.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], std::to_string(i));
}

// Both sides are parsed before the comparison, so key order and spacing do not matter. A command
// whose limit is prompt is left out of the object, and the two lookups at the end check that value
// on the entries themselves.
TEST(CommandTable, SaysOnceHowLongThePageWaits) {
  // What the page reads (command_limits): every command not answered promptly.
  EXPECT_EQ(nlohmann::json::parse(command_limits_json()),
            nlohmann::json::parse(R"({"pick_paths":"unlimited","pick_receive_dir":"unlimited",
              "lookup_app_icon":"slow","check_for_updates":"slow","update_prefetch":"unlimited",
              "update_install_now":"unlimited","download_and_install_update":"unlimited","release_notes":"slow",
              "publish_device_key":"slow","forget_deleted_account":"slow","setup_helper":"unlimited",
              "helper_status":"slow","helper_current":"slow","execute_command":"slow","send_test_push":"slow",
              "send_files_to_device":"unlimited"})"));
  EXPECT_EQ(find_command("secure_get")->limit, Limit::prompt);
  EXPECT_EQ(find_command("forget_session")->limit, Limit::prompt);
}

// Holds pick_paths inside its body with a future that stands for the open dialog, then sends
// forget_session, which is synchronous too. The second call has to be answered while the first is
// still pending.
TEST_F(Dispatcher, AnOpenPickerHoldsUpNoOtherSynchronousCommand) {
  std::promise<void> closed;
  // A shared_future can be copied, so the body keeps its own handle on the dialog's state and
  // waiting on it does not use it up.
  std::shared_future<void> dialog = closed.get_future().share();
  ReplacedBody pick_paths("pick_paths", [dialog](const CommandContext&) -> Answer {
    dialog.wait();
    return std::string("[]");
  });
  ReplacedBody forget_session("forget_session", [](const CommandContext&) -> Answer { return std::string("null"); });
  auto picked = std::make_shared<std::promise<CommandReply>>();
  auto picker = picked->get_future();
  ASSERT_TRUE(invoke_handler(CommandCall{"pick_paths", R"({"pickFolder":false})", std::nullopt,
                                         [picked](CommandReply r) { picked->set_value(std::move(r)); }}));
  // While the dialog is open, Sign Out's call is answered (the dialog closes either way, so nothing hangs).
  auto forgot = std::make_shared<std::promise<CommandReply>>();
  auto forget = forgot->get_future();
  ASSERT_TRUE(invoke_handler(CommandCall{"forget_session", R"({"keys":["k"]})", std::nullopt,
                                         [forgot](CommandReply r) { forgot->set_value(std::move(r)); }}));
  // The 30 seconds are an upper bound for a failing run; the wait ends as soon as the answer is
  // there.
  const bool answered = forget.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // A wait of zero seconds only polls. It has to come before closed.set_value(), since after that
  // the picker may answer at any moment.
  const bool picker_open = picker.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  // Both observations are stored first and checked after the dialog is released, so a failed check
  // does not leave the picker's body waiting.
  closed.set_value();
  EXPECT_TRUE(answered) << "Sign Out's call waited behind the open picker";
  EXPECT_TRUE(picker_open);
  EXPECT_EQ(forget.get().body, "null");
  EXPECT_EQ(picker.get().body, "[]");
}

// Two calls of one command must overlap. Each body counts itself in and waits until the count is
// 2; if the calls ran one after the other, the first would time out at count 1 and answer with an
// error.
TEST_F(Dispatcher, AsyncCallsOfOneCommandRunSideBySideEachWithItsOwnAnswer) {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  ReplacedBody get_connected_device_info("get_connected_device_info", [&](const CommandContext& c) -> Answer {
    std::unique_lock lock(m);
    ++inside;
    // Wakes the call that came first, whose condition becomes true when the second one raises the
    // count.
    cv.notify_all();
    // Both calls must be inside at once for either to finish.
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= 2; }))
      return std::unexpected(std::string("ran one after the other"));
    return std::string(c.name.size() > 0 ? "1" : "0");
  });
  // call() waits for its answer, so each call gets a thread of its own; made in turn from this
  // thread, the two could not overlap.
  auto first = std::async(std::launch::async, [] { return call("get_connected_device_info"); });
  auto second = std::async(std::launch::async, [] { return call("get_connected_device_info"); });
  Outcome a = first.get();
  Outcome b = second.get();
  EXPECT_TRUE(a.reply->ok) << a.reply->body;
  EXPECT_TRUE(b.reply->ok) << b.reply->body;
}

// The call is made; its answer comes through the future.
std::future<CommandReply> call_later(std::string name) {
  // Shared ownership keeps the promise alive until the reply arrives, which may be long after this
  // function has returned its future.
  auto p = std::make_shared<std::promise<CommandReply>>();
  auto f = p->get_future();
  EXPECT_TRUE(invoke_handler(CommandCall{std::move(name), "{}", std::nullopt, [p](CommandReply r) { p->set_value(std::move(r)); }}));
  return f;
}

TEST_F(Dispatcher, ACommandThatWaitsLongHoldsNoSharedThread) {
  // helper_current may wait many seconds for the helper's service: more such
  // calls than the blocking pool has threads wait side by side, and a
  // blocking command a user clicks is answered meanwhile.
  std::mutex m;
  std::condition_variable cv;
  int waiting = 0;
  bool released = false;
  // Counts the call in, then holds it until released is set. The 30-second limit turns a missed
  // release into an error answer, which the comparison with "true" below reports.
  ReplacedBody helper_current("helper_current", [&](const CommandContext&) -> Answer {
    std::unique_lock lock(m);
    ++waiting;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; })) return std::unexpected(std::string("never released"));
    return "true";
  });
  ReplacedBody get_os_info("get_os_info", [](const CommandContext&) -> Answer { return "\"clicked\""; });
  std::vector<std::future<CommandReply>> checks;
  for (int i = 0; i < 3; ++i) checks.push_back(call_later("helper_current"));  // the pool has 2 threads
  {
    // All three bodies must be inside before the click is sent. If they took the pool's two
    // threads, the count would stay at 2 and this wait would run out.
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting == 3; })) << waiting << " of 3 calls are waiting";
  }
  // Sent while the three checks are still held, so an answer now shows that they leave room for
  // other blocking work.
  auto clicked = call_later("get_os_info");
  EXPECT_EQ(clicked.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a blocking command waited behind the checks";
  {
    // The flag changes under the mutex, so a body cannot test it, miss the change and then go to
    // sleep after the notification.
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  for (auto& c : checks) EXPECT_EQ(c.get().body, "true");
  EXPECT_EQ(clicked.get().body, "\"clicked\"");
}

// An exception leaves the body as an error reply and does not escape the dispatcher. The text
// names the command and carries what() from the exception, so "boom" gives "The command
// get_os_info failed: boom."
TEST_F(Dispatcher, ABodyThatThrowsStillAnswersOnce) {
  ReplacedBody get_os_info("get_os_info", [](const CommandContext&) -> Answer { throw std::runtime_error("boom"); });
  Outcome out = call("get_os_info");
  EXPECT_FALSE(out.reply->ok);
  EXPECT_EQ(out.reply->body, "The command get_os_info failed: boom.");
}

}  // namespace
}  // namespace hl::ui_commands
