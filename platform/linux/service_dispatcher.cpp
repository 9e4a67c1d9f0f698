// The control dispatcher inside a service process: it listens on the
// service's control socket, hands each control to the service's handler, and
// keeps the status record the manager reads.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_manager.hpp"
#include "process_spawn.hpp"
#include "service_manager_internal.hpp"

namespace hl::platform::services {
namespace {

using namespace internal;

struct Dispatcher {
  std::mutex mutex;
  std::string name;              // guarded by mutex
  ControlHandler handler;        // guarded by mutex
  std::atomic<bool> stopped{false};
  std::atomic<int> wake_fd{-1};  // eventfd that ends the dispatcher's wait
};

Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

void wake_dispatcher() {
  int fd = dispatcher().wake_fd.load();
  if (fd >= 0) {
    std::uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;
  }
}

std::string dispatcher_name() {
  std::lock_guard lock(dispatcher().mutex);
  return dispatcher().name;
}

// Whether the other end of the control connection runs as this account.
// Controls stop the service and make it act: another account, even one the
// socket's mode let in, is answered nothing.
bool peer_is_owner(int conn) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && len == sizeof peer && peer.uid == ::geteuid();
}

void serve_one_control(int listen_fd) {
  Fd conn(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn || !peer_is_owner(conn.get())) return;
  auto line = read_line(conn.get(), kControlReadMs);
  if (!line) return;
  auto space = line->find(' ');
  std::uint32_t code = 0;
  std::uint32_t event_type = 0;
  if (space == std::string::npos || !parse_u32(std::string_view(*line).substr(0, space), code) ||
      !parse_u32(std::string_view(*line).substr(space + 1), event_type))
    return;
  ControlHandler handler;
  {
    std::lock_guard lock(dispatcher().mutex);
    handler = dispatcher().handler;
  }
  std::uint32_t answer = handler ? handler(code, event_type) : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  send_all(conn.get(), std::to_string(answer) + "\n");
}

}  // namespace

std::expected<void, ServiceError> run_service_dispatcher(
    std::string_view name, const std::function<void(std::vector<std::string> args)>& service_main) {
  const char* started_as = std::getenv("HL_SERVICE_NAME");
  if (started_as == nullptr || name != started_as || std::getenv("HL_SERVICES_DIR") == nullptr)
    return std::unexpected(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  Dispatcher& d = dispatcher();
  {
    std::lock_guard lock(d.mutex);
    if (!d.name.empty()) return std::unexpected(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);  // already dispatching
    d.name = std::string(name);
  }

  Fd dir(::open(service_dir(name).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!dir || !listener || !wake) return std::unexpected(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/control.sock", dir.get());
  ::unlinkat(dir.get(), "control.sock", 0);
  // The socket file gets the umask's mode at bind; it is made the owner's
  // alone before the listen, so that no connection is taken in between (a
  // connect before the listen is refused).
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::fchmodat(dir.get(), "control.sock", S_IRUSR | S_IWUSR, 0) != 0 || ::listen(listener.get(), 16) != 0)
    return std::unexpected(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  d.wake_fd.store(wake.get());
  {
    ServiceLock lock(name);
    StatusRecord st;
    st.status.current_state = SERVICE_START_PENDING;
    st.pid = ::getpid();
    st.process_start = detail::process_start_time(st.pid).value_or(0);
    st.dispatcher = true;
    write_status_record(name, st);
  }

  std::atomic<bool> main_returned{false};
  std::thread main_thread([&] {
    service_main({std::string(name)});
    main_returned.store(true);
    wake_dispatcher();
  });
  while (!d.stopped.load() && !main_returned.load()) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, 1000);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (fds[0].revents & POLLIN)) serve_one_control(listener.get());
    if (r > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t v = 0;
      ssize_t n = ::read(wake.get(), &v, sizeof v);
      (void)n;
    }
  }
  main_thread.join();
  d.wake_fd.store(-1);
  ::unlink(addr.sun_path);
  if (!d.stopped.load()) {
    // The service main ended without reporting its stop.
    ServiceLock lock(name);
    StatusRecord st = read_status_record(name);
    st.status.current_state = SERVICE_STOPPED;
    st.status.controls_accepted = 0;
    st.pid = 0;
    write_status_record(name, st);
  }
  return {};
}

std::expected<void, ServiceError> register_control_handler(std::string_view name, ControlHandler handler) {
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  if (d.name.empty() || d.name != name) return std::unexpected(ERROR_SERVICE_DOES_NOT_EXIST);
  d.handler = std::move(handler);
  return {};
}

std::expected<void, ServiceError> set_service_status(const ServiceStatus& status) {
  const std::string name = dispatcher_name();
  if (name.empty()) return std::unexpected(ERROR_INVALID_PARAMETER);
  {
    ServiceLock lock(name);
    StatusRecord st;
    st.status = status;
    st.pid = status.current_state == SERVICE_STOPPED ? 0 : ::getpid();
    st.process_start = detail::process_start_time(::getpid()).value_or(0);
    st.dispatcher = status.current_state != SERVICE_STOPPED;
    if (!write_status_record(name, st)) return std::unexpected(ERROR_ACCESS_DENIED);
  }
  if (status.current_state == SERVICE_STOPPED) {
    dispatcher().stopped.store(true);
    wake_dispatcher();
  }
  return {};
}

}  // namespace hl::platform::services
