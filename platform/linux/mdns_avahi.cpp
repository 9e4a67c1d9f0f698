// The mDNS responder on this host: a client of avahi-daemon. The client runs on
// Avahi's own poll thread; every call into Avahi from another thread holds the
// poll's lock, as Avahi requires.

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/mdns.hpp"

namespace hl::platform {
namespace {

// How long register_service waits for the daemon to finish probing the name.
constexpr auto kEstablishWait = std::chrono::seconds(5);

std::string avahi_error_text(int code) { return avahi_strerror(code); }

std::string strip_dot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

bool same_host(std::string a, std::string b) {
  auto lower = [](std::string& s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  };
  lower(a);
  lower(b);
  return a == b;
}

class AvahiResponder final : public MdnsResponder {
 public:
  AvahiResponder() = default;
  AvahiResponder(const AvahiResponder&) = delete;
  AvahiResponder& operator=(const AvahiResponder&) = delete;
  ~AvahiResponder() override { shutdown(); }

  std::expected<void, std::string> connect() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return std::unexpected("Could not start the mDNS poll thread.");
    int error = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &AvahiResponder::on_client,
                               this, &error);
    if (client_ == nullptr) {
      avahi_threaded_poll_free(poll_);
      poll_ = nullptr;
      return std::unexpected("No mDNS daemon is reachable: " + avahi_error_text(error) + ".");
    }
    if (avahi_threaded_poll_start(poll_) < 0) {
      avahi_client_free(client_);
      client_ = nullptr;
      avahi_threaded_poll_free(poll_);
      poll_ = nullptr;
      return std::unexpected("Could not start the mDNS poll thread.");
    }
    return {};
  }

  std::expected<void, std::string> register_service(const MdnsServiceRecord& record) override {
    if (poll_ == nullptr) return std::unexpected("The mDNS responder has been shut down.");
    AvahiAddress address{};
    if (avahi_address_parse(record.address.c_str(), AVAHI_PROTO_UNSPEC, &address) == nullptr)
      return std::unexpected("invalid IP address syntax");
    for (const auto& [key, value] : record.txt)
      if (auto ok = check_txt_entry(key, value); !ok) return ok;

    const std::string host = strip_dot(record.host_name);
    // Avahi takes the type without its domain: "_harborlume._tcp" in "local".
    std::string type = strip_dot(record.service_type);
    if (type.size() > 6 && same_host(type.substr(type.size() - 6), ".local")) type.resize(type.size() - 6);
    {
      std::lock_guard state_lock(state_mutex_);
      state_ = AVAHI_ENTRY_GROUP_UNCOMMITED;
    }

    avahi_threaded_poll_lock(poll_);
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
      if (group_ != nullptr) {
        avahi_entry_group_free(group_);
        group_ = nullptr;
      }
      avahi_threaded_poll_unlock(poll_);
      return std::unexpected(std::move(text));
    };
    if (group_ != nullptr) return fail("A service is already registered on this responder.");
    group_ = avahi_entry_group_new(client_, &AvahiResponder::on_group, this);
    if (group_ == nullptr) return fail(avahi_error_text(avahi_client_errno(client_)));

    // The host name resolves to the address given, also when it is the
    // daemon's own name: the daemon would answer with every address of its
    // interfaces, not the one chosen for the LAN. No reverse (PTR) record: the
    // daemon may already map that address to another name, which would refuse
    // the whole record as a local collision, and discovery does not use it.
    int rc = avahi_entry_group_add_address(group_, AVAHI_IF_UNSPEC, address.proto, AVAHI_PUBLISH_NO_REVERSE,
                                           host.c_str(), &address);
    if (rc < 0) return fail(avahi_error_text(rc));

    AvahiStringList* txt = nullptr;
    for (auto it = record.txt.rbegin(); it != record.txt.rend(); ++it)
      txt = avahi_string_list_add_pair(txt, it->first.c_str(), it->second.c_str());
    rc = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                  record.instance_name.c_str(), type.c_str(), nullptr,
                                                  host.c_str(), record.port, txt);
    avahi_string_list_free(txt);
    if (rc < 0) return fail(avahi_error_text(rc));
    rc = avahi_entry_group_commit(group_);
    if (rc < 0) return fail(avahi_error_text(rc));
    avahi_threaded_poll_unlock(poll_);

    std::unique_lock state_lock(state_mutex_);
    changed_.wait_for(state_lock, kEstablishWait, [&] {
      return state_ == AVAHI_ENTRY_GROUP_ESTABLISHED || state_ == AVAHI_ENTRY_GROUP_COLLISION ||
             state_ == AVAHI_ENTRY_GROUP_FAILURE;
    });
    if (state_ == AVAHI_ENTRY_GROUP_COLLISION) return std::unexpected("Local name collision");
    if (state_ == AVAHI_ENTRY_GROUP_FAILURE) return std::unexpected(failure_text_);
    // Still probing after the wait: the daemon carries on by itself.
    return {};
  }

  void shutdown() override {
    if (poll_ == nullptr) return;
    avahi_threaded_poll_stop(poll_);
    if (group_ != nullptr) avahi_entry_group_free(group_);
    group_ = nullptr;
    if (client_ != nullptr) avahi_client_free(client_);
    client_ = nullptr;
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
  }

 private:
  static void on_client(AvahiClient*, AvahiClientState, void*) {}

  static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self_ptr) {
    auto* self = static_cast<AvahiResponder*>(self_ptr);
    {
      std::lock_guard lock(self->state_mutex_);
      self->state_ = state;
      if (state == AVAHI_ENTRY_GROUP_FAILURE)
        self->failure_text_ = avahi_error_text(avahi_client_errno(avahi_entry_group_get_client(group)));
    }
    self->changed_.notify_all();
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;  // guarded by the poll's lock

  std::mutex state_mutex_;  // guards state_ and failure_text_; never held while calling Avahi
  std::condition_variable changed_;
  AvahiEntryGroupState state_ = AVAHI_ENTRY_GROUP_UNCOMMITED;
  std::string failure_text_;
};

}  // namespace

std::expected<void, std::string> check_txt_entry(const std::string& key, const std::string& value) {
  if (key.empty()) return std::unexpected("TXT key is empty");
  for (unsigned char c : key)
    if (c < 0x20 || c > 0x7e || c == '=') return std::unexpected("TXT key \"" + key + "\" is not printable ASCII without '='");
  if (key.size() + 1 + value.size() > 255) return std::unexpected("TXT entry \"" + key + "\" is longer than 255 bytes");
  return {};
}

std::expected<std::unique_ptr<MdnsResponder>, std::string> start_mdns_responder() {
  auto responder = std::make_unique<AvahiResponder>();
  if (auto ok = responder->connect(); !ok) return std::unexpected(ok.error());
  return responder;
}

}  // namespace hl::platform
