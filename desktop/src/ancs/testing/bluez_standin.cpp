/*
 * Runs a private dbus-daemon and a Python process that plays the phone on it, and talks to that
 * process in JSON lines over two pipes. The constructor brings up the bus, the phone and the
 * reader thread in that order, then waits for the "ready" event; a step that fails leaves its
 * reason in failure_. The reader thread appends events to a list under the mutex, and the waiting
 * methods poll that list rather than being woken. The destructor ends the phone before it joins
 * the reader, and stops the bus last.
 */
#include "ancs/testing/bluez_standin.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/testing/json_lines.hpp"

extern char** environ;

namespace hl::ancs::testing {
namespace fs = std::filesystem;

namespace {

// An fd of -1 leaves that stream inherited. dup2 clears close-on-exec on the copy, so the child
// keeps 0 and 1 while the O_CLOEXEC originals close. posix_spawn does not search PATH, so argv[0]
// has to be a path.
pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Allows about 2 s (100 polls of 20 ms) after SIGTERM, then kills and reaps. The guard matters
// because kill with -1 would signal every process the user may signal; resetting pid to -1 makes a
// second call do nothing.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// The interpreter with the GObject bindings: Debian's own.
std::string python() {
  if (const char* p = std::getenv("HL_PYTHON"); p && *p) return p;
  return "/usr/bin/python3";
}

fs::path script() {
  const char* src = std::getenv("HL_SOURCE_DIR");
  return fs::path(src ? src : ".") / "tools" / "bluez_phone" / "bluez_phone.py";
}

}  // namespace

BluezStandIn::BluezStandIn() {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/hl-bluez-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    failure_ = "no temporary folder";
    return;
  }
  dir_ = tmpl;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(dir_ / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:path="
      << (dir_ / "bus").string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  bus_pid_ = spawn({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string()}, -1, -1);
  if (bus_pid_ <= 0) {
    failure_ = "dbus-daemon could not be started";
    return;
  }
  // The socket file shows that the daemon listens; the wait lasts up to 5 s (250 times 20 ms).
  for (int i = 0; i < 250 && !fs::exists(dir_ / "bus"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  address_ = "unix:path=" + (dir_ / "bus").string();

  int in[2], out[2];
  // Without O_CLOEXEC the phone process would inherit the write end of its own input and never see
  // the end of input the destructor relies on.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    failure_ = "no pipes";
    return;
  }
  // The child's pipe ends are closed here right afterwards: were out[1] left open, the reader
  // would get no end of file when the phone exits.
  phone_pid_ = spawn({python(), script().string(), "--bus", address_}, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  to_phone_ = in[1];
  from_phone_ = out[0];
  if (phone_pid_ <= 0) {
    failure_ = "the stand-in could not be started";
    return;
  }
  reader_ = std::thread([this] { read_loop(); });
  if (!wait_event("ready", std::chrono::seconds(10))) failure_ = "the stand-in did not get ready";
}

BluezStandIn::~BluezStandIn() {
  if (to_phone_ >= 0) ::close(to_phone_);  // end of input: it quits
  stop(phone_pid_);
  // Joined only after the process is gone, since its exit closes the pipe the reader blocks on.
  if (reader_.joinable()) reader_.join();
  if (from_phone_ >= 0) ::close(from_phone_);
  stop(bus_pid_);
  // With an error code remove_all reports failure instead of throwing out of the destructor.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void BluezStandIn::send(const nlohmann::json& command) {
  std::string line = command.dump() + "\n";
  if (to_phone_ >= 0) (void)!::write(to_phone_, line.data(), line.size());
}

bool BluezStandIn::run(const nlohmann::json& command) {
  // Counted before sending, so a quick answer is not missed: with 3 "ok" events so far, the wait
  // ends at the fourth.
  const std::size_t before = count("ok");
  send(command);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count("ok") == before) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void BluezStandIn::read_loop() {
  platform::testing::read_json_lines(from_phone_, [this](nlohmann::json j) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(j));
  });
}

int BluezStandIn::gdbus_call(const std::string& object_path, const std::string& method,
                             const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/gdbus", "call",        "--address", address_, "--dest",
                                "org.bluez",      "--object-path", object_path, "--method", method};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = spawn(argv, -1, -1);
  if (pid <= 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A process ended by a signal has no exit status and also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::size_t BluezStandIn::count(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& e : events_) n += e.value("event", "") == name;
  return n;
}

std::vector<nlohmann::json> BluezStandIn::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<nlohmann::json> BluezStandIn::wait_event(const std::string& name, std::chrono::milliseconds limit,
                                                       const nlohmann::json& fields) {
  // Each pass searches a fresh copy of the whole list, so an event that came before the call
  // matches too, and the mutex is free during the sleep. The list is searched before the clock is
  // checked, so even a zero limit looks once.
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const auto& e : events()) {
      if (e.value("event", "") != name) continue;
      bool match = true;
      for (auto& [k, v] : fields.items()) match = match && e.contains(k) && e[k] == v;
      if (match) return e;
    }
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace hl::ancs::testing
