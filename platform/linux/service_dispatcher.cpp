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
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/service_manager.hpp"
#include "process_spawn.hpp"
#include "service_manager_internal.hpp"

namespace hl::platform::services {
namespace {

using namespace internal;

// A played event waits this long at most for the handler to have had it.
constexpr auto kPlayedWait = std::chrono::seconds(30);

struct Dispatcher {
  std::mutex mutex;
  std::string name;              // guarded by mutex
  ControlHandler handler;        // guarded by mutex
  std::unique_ptr<LogindEvents> events;  // guarded by mutex; from the first report that accepts them
  std::atomic<bool> stopped{false};
  std::atomic<int> wake_fd{-1};  // eventfd that ends the dispatcher's wait
  std::atomic<std::uint32_t> accepted{0};  // the controls of the last status report

  // The PC's session and power events, for the dispatcher's thread to hand to
  // the handler as it hands controls from the socket.
  std::mutex played_mutex;
  std::condition_variable played_cv;
  std::deque<std::pair<std::uint32_t, std::uint32_t>> played;  // guarded by played_mutex
  std::uint64_t played_in = 0;                                  // guarded by played_mutex
  std::uint64_t played_out = 0;                                 // guarded by played_mutex
  bool ending = false;                                          // guarded by played_mutex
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

ControlHandler current_handler() {
  std::lock_guard lock(dispatcher().mutex);
  return dispatcher().handler;
}

std::uint32_t accept_flag(std::uint32_t code) {
  switch (code) {
    case SERVICE_CONTROL_POWEREVENT: return SERVICE_ACCEPT_POWEREVENT;
    case SERVICE_CONTROL_SESSIONCHANGE: return SERVICE_ACCEPT_SESSIONCHANGE;
    case SERVICE_CONTROL_PRESHUTDOWN: return SERVICE_ACCEPT_PRESHUTDOWN;
    default: return 0;
  }
}

// From the logind watcher's thread: queues the event for the dispatcher's
// thread and returns once the handler has had it. A service that does not
// accept the control (now) is not told.
void play(std::uint32_t code, std::uint32_t event_type) {
  Dispatcher& d = dispatcher();
  const std::uint32_t flag = accept_flag(code);
  if (flag == 0 || (d.accepted.load() & flag) == 0 || d.stopped.load()) return;
  std::unique_lock lock(d.played_mutex);
  if (d.ending) return;
  d.played.emplace_back(code, event_type);
  const std::uint64_t ticket = ++d.played_in;
  wake_dispatcher();
  d.played_cv.wait_for(lock, kPlayedWait, [&] { return d.ending || d.played_out >= ticket; });
}

// On the dispatcher's thread: hands every queued event to the handler.
void serve_played() {
  Dispatcher& d = dispatcher();
  for (;;) {
    std::pair<std::uint32_t, std::uint32_t> event;
    {
      std::lock_guard lock(d.played_mutex);
      if (d.played.empty()) return;
      event = d.played.front();
      d.played.pop_front();
    }
    // Checked again here: a stop may have been reported meanwhile.
    if (ControlHandler handler = current_handler(); handler && (d.accepted.load() & accept_flag(event.first)) != 0)
      (void)handler(event.first, event.second);
    {
      std::lock_guard lock(d.played_mutex);
      ++d.played_out;
    }
    d.played_cv.notify_all();
  }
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
  ControlHandler handler = current_handler();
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
    serve_played();
  }
  {
    // Events that come now find the service gone.
    std::lock_guard lock(d.played_mutex);
    d.ending = true;
    d.played.clear();
  }
  d.played_cv.notify_all();
  main_thread.join();
  std::unique_ptr<LogindEvents> events;
  {
    std::lock_guard lock(d.mutex);
    events = std::move(d.events);
  }
  events.reset();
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
  Dispatcher& d = dispatcher();
  d.accepted.store(status.current_state == SERVICE_STOPPED ? 0 : status.controls_accepted);
  constexpr std::uint32_t kPcEvents = SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_SESSIONCHANGE | SERVICE_ACCEPT_PRESHUTDOWN;
  if (status.current_state == SERVICE_RUNNING && (status.controls_accepted & kPcEvents) != 0) {
    // The PC's own events from logind, once the service says it takes them.
    std::lock_guard lock(d.mutex);
    if (!d.events && !d.stopped.load()) d.events = std::make_unique<LogindEvents>(&play);
  }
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
