#pragma once

// What the service registry (service_manager.cpp), the starting and
// controlling of running services (service_control.cpp) and the control
// dispatcher inside a service process (service_dispatcher.cpp) share: a
// service's folder, its lock, its registration, its status record and the
// control socket's line format. Private to platform/linux.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/service_manager.hpp"

namespace hl::platform::services::internal {

// A control's line is read within this time.
inline constexpr int kControlReadMs = 5000;

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::filesystem::path service_dir(std::string_view name);

// Holds the service's lock file (flock) while it lives: start, status reports
// and stops of one service are serialised across processes.
class ServiceLock {
 public:
  explicit ServiceLock(std::string_view name) {
    (void)make_service_manager_dirs(service_dir(name));
    fd_ = Fd(::open((service_dir(name) / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd_)
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
  }

 private:
  Fd fd_;
};

// The registration as it is kept in service.json.
struct Registration {
  ServiceConfig config;
  std::string description;
  FailureActions failure_actions;
  std::string security_descriptor;
};

std::optional<Registration> read_registration(std::string_view name);

// The last reported status, with the process that made it.
struct StatusRecord {
  ServiceStatus status;
  pid_t pid = 0;
  std::uint64_t process_start = 0;
  bool dispatcher = false;  // the process's control dispatcher is serving
};

StatusRecord read_status_record(std::string_view name);
bool write_status_record(std::string_view name, const StatusRecord& r);

// The control socket's lines: "<code> <event type>" and the answer.
bool send_all(int fd, std::string_view data);
// Reads one line (without its line feed) within the time limit.
std::optional<std::string> read_line(int fd, int timeout_ms);
bool parse_u32(std::string_view s, std::uint32_t& out);

// Follows logind on the system bus while it lives and hands each session and
// power event of the PC to `deliver` as a control (code, event type), on its
// own thread; `deliver` returns once the service's handler has had it
// (service_manager_logind.cpp).
class LogindEvents {
 public:
  using Deliver = std::function<void(std::uint32_t code, std::uint32_t event_type)>;
  explicit LogindEvents(Deliver deliver);
  ~LogindEvents();
  LogindEvents(const LogindEvents&) = delete;
  LogindEvents& operator=(const LogindEvents&) = delete;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace hl::platform::services::internal
