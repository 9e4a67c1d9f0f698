#pragma once

// What the transfer handlers' tests share: a receive folder of their own, the
// loopback backend the settings name, which answers and records the history
// requests, and the tables emptied around each test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/globals.hpp"
#include "server/raw_connection.hpp"
#include "state/receive_dir.hpp"
#include "testing/settings_backend.hpp"
#include "transfer/transfer_history/history.hpp"
#include "transfer/transfer_tables/incoming.hpp"
#include "transfer/transfer_tables/outgoing.hpp"
#include "transfer/transfer_tables/testing/tables.hpp"

namespace hl::transfer::testing_support {

namespace fs = std::filesystem;

inline constexpr const char* kHistoryTable = "/rest/v1/transfer_history";

// The backend is named in the settings before the first test.
inline const auto* const kSettingsBackendEnvironment =
    ::testing::AddGlobalTestEnvironment(new test_support::SettingsBackendEnvironment());

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = fs::path(std::getenv("HOME")) / "transfer-tests" / name;
    fs::remove_all(root_);
    receive_ = root_ / "receive";
    fs::create_directories(receive_);
    set_custom_receive_dir(receive_);
    transfer_tables::clear_incoming_for_testing();
    transfer_tables::clear_outgoing_for_testing();
    fs::remove_all(transfer_tables::stream_temp_dir());
    transfer_history::set_history_deps(transfer_history::default_history_deps());
    test_support::settings_backend().handle(kHistoryTable, [this](const test_support::PeerRequest& r) {
      if (history_before_) history_before_(r);
      history_requests_.push_back(r);
      if (r.method == "POST")
        return test_support::PeerReply{.status = 201, .body = R"([{"id":"00000000-0000-4000-8000-00000000a001"}])"};
      return test_support::PeerReply{.status = 200, .body = R"([{"id":"x"}])"};
    });
    AUTH_SESSION.set(std::nullopt);
    TCP_DATA_PORT.set(5001);
  }
  void TearDown() override {
    transfer_history::flush_history(std::chrono::minutes(1));
    transfer_history::set_history_deps(transfer_history::default_history_deps());
    test_support::settings_backend().handle(kHistoryTable, {});
    set_custom_receive_dir(std::nullopt);
    AUTH_SESSION.set(std::nullopt);
    transfer_tables::clear_incoming_for_testing();
    transfer_tables::clear_outgoing_for_testing();
  }

  void sign_in() { AUTH_SESSION.set(AuthSession{"token-1", "user-1"}); }

  static void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A request's header, its name in any case.
  static std::string header(const test_support::PeerRequest& r, std::string name) {
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return "<none>";
  }

  // The bodies of the history requests of one method.
  std::vector<std::string> history_bodies(const std::string& method) const {
    transfer_history::flush_history(std::chrono::minutes(1));  // the rows sent after the replies
    std::vector<std::string> out;
    for (const auto& r : history_requests_)
      if (r.method == method) out.push_back(r.body);
    return out;
  }

  fs::path root_;
  fs::path receive_;
  // The history requests, in order (path and query, headers, body): written
  // on the backend's thread, read after a flush. history_before_ sees each
  // first, and may hold it.
  std::vector<test_support::PeerRequest> history_requests_;
  std::function<void(const test_support::PeerRequest&)> history_before_;
};

}  // namespace hl::transfer::testing_support
