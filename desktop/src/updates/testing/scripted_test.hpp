#pragma once

// Tests only: a scripted updater in place of the shell's, a recorder of the
// events sent to the page, and the loopback update site that the process's
// settings point at (HL_UPDATE_SITE and the pinned update key are set before
// the settings are first read, by the global environment below).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "lib/globals.hpp"
#include "platform/testing/release.hpp"
#include "platform/updater.hpp"
#include "state/config.hpp"
#include "testing/http_peer.hpp"
#include "updates/channel.hpp"
#include "updates/prefetch.hpp"
#include "updates/feature.hpp"

namespace hl::updates::testing {

// The pinned release key and the installer signed for 1.0.2.
using platform::testing::kInstaller;
inline constexpr std::string_view kPublicKeyFile = platform::testing::kReleaseKeyFile;
inline constexpr std::string_view kSignatureFile = platform::testing::kInstallerSignature;

inline std::string b64(std::string_view text) { return base64_encode(as_bytes(text)); }

// The update site of the whole test program.
inline test_support::HttpPeer& update_site_peer() {
  static test_support::HttpPeer* peer = new test_support::HttpPeer();
  return *peer;
}

class UpdateSiteEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("HL_UPDATE_SITE", update_site_peer().url().c_str(), 1);
    ::setenv("HL_UPDATER_PUBKEY", b64(kPublicKeyFile).c_str(), 1);
  }
};

// Records every event sent to the page.
class RecordingHandle : public platform::AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), nlohmann::json::parse(payload_json));
  }
  std::vector<nlohmann::json> payloads(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : events_)
      if (name == event) out.push_back(payload);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

inline platform::Update offered(std::string version, std::optional<std::string> body = "Notes.") {
  platform::Update u;
  u.version = std::move(version);
  u.body = std::move(body);
  u.date = platform::UpdateDate{2025, 3, 4, 5, 6, 7, 0, 0};
  u.download_url = "https://updates.example/setup.bin";
  u.signature = "sig";
  return u;
}

// What the scripted updater does, and what was asked of it.
struct Script {
  std::expected<std::optional<platform::Update>, std::string> check = std::optional<platform::Update>();
  std::vector<std::size_t> pieces = {1000};
  std::chrono::milliseconds pause{0};
  std::optional<std::uint64_t> total;
  std::optional<std::string> download_error;  // after the pieces
  std::optional<std::string> install_error;
  std::string installer = "installer bytes";
  std::chrono::milliseconds download_time{0};  // before the first piece

  int checks = 0;
  int downloads = 0;
  std::vector<std::vector<std::string>> endpoints;  // of every updater built
  std::vector<std::pair<platform::Update, std::string>> installs;
};

class ScriptedUpdater : public platform::Updater {
 public:
  ScriptedUpdater(std::shared_ptr<Script> script, std::shared_ptr<std::mutex> mutex)
      : script_(std::move(script)), mutex_(std::move(mutex)) {}

  std::expected<std::optional<platform::Update>, std::string> check() override {
    std::lock_guard lock(*mutex_);
    ++script_->checks;
    return script_->check;
  }

  std::expected<std::string, std::string> download(const platform::Update&, const platform::DownloadChunk& chunk,
                                                   const platform::DownloadFinished& finished) override {
    Script s;
    {
      std::lock_guard lock(*mutex_);
      ++script_->downloads;
      s = *script_;
    }
    std::this_thread::sleep_for(s.download_time);
    for (std::size_t i = 0; i < s.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(s.pause);
      chunk(s.pieces[i], s.total);
    }
    if (s.download_error) return std::unexpected(*s.download_error);
    finished();
    return s.installer;
  }

  std::expected<void, std::string> install(const platform::Update& update, std::string_view installer) override {
    std::lock_guard lock(*mutex_);
    script_->installs.emplace_back(update, std::string(installer));
    if (script_->install_error) return std::unexpected(*script_->install_error);
    return {};
  }

 private:
  std::shared_ptr<Script> script_;
  std::shared_ptr<std::mutex> mutex_;
};

// Makes an update feature over a scripted updater and installs a recording
// page handle for one test.
class ScriptedUpdates : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = std::make_shared<Script>();
    mutex_ = std::make_shared<std::mutex>();
    use_maker([script = script_, mutex = mutex_](const platform::UpdaterBuilder& builder) -> UpdaterResult {
      {
        std::lock_guard lock(*mutex);
        script->endpoints.push_back(builder.settings().endpoints);
      }
      return std::unique_ptr<platform::Updater>(std::make_unique<ScriptedUpdater>(script, mutex));
    });
    handle_ = std::make_shared<RecordingHandle>();
    APP_HANDLE.set(handle_);
    EARLY_ACCESS.store(false);
  }
  void TearDown() override {
    APP_HANDLE.set(nullptr);
    EARLY_ACCESS.store(false);
  }
  // From now on every updater is built by `maker`, over an empty slot.
  void use_maker(UpdaterMaker maker) { updates_ = std::make_unique<UpdatesFeature>(std::move(maker)); }
  UpdatesFeature& updates() { return *updates_; }
  Script& script() { return *script_; }
  template <class Fn>
  void edit(Fn&& fn) {
    std::lock_guard lock(*mutex_);
    fn(*script_);
  }
  Script recorded() {
    std::lock_guard lock(*mutex_);
    return *script_;
  }
  std::vector<nlohmann::json> events(std::string_view name = "hl:update-progress") const {
    return handle_->payloads(name);
  }

  std::shared_ptr<Script> script_;
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<RecordingHandle> handle_;
  std::unique_ptr<UpdatesFeature> updates_;
};

}  // namespace hl::updates::testing
