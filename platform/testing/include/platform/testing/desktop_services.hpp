#pragma once

// For tests of the PC actions: the desktop services of a session, started
// beside the test and never the machine's own. A system bus and a session bus
// (dbus-daemon with a configuration of the test's own) with the logind and
// screen-saver stand-in of tools/session_services on them, and on request a
// sound server (pulseaudio with a null sink) and a media player (mpv with
// mpv-mpris, audio to null, playing two generated files). The constructor
// points DBUS_SYSTEM_BUS_ADDRESS, DBUS_SESSION_BUS_ADDRESS and PULSE_SERVER at
// them (or at sockets that are not there, for a service not asked for); the
// destructor stops every process it started, by its id, puts the variables
// back and removes its folder.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/power.hpp"
#include "platform/testing/json_lines.hpp"

extern char** environ;

namespace hl::platform {

// Closes the connection the lock keeps to the system bus, and waits until it
// is closed: called before the test's own bus goes away, so the bus library's
// thread has nothing left to do while the next test changes the environment.
// The program keeps that connection until it ends.
void close_kept_system_bus_for_testing();

}  // namespace hl::platform

namespace hl::platform::testing {

class DesktopServices {
 public:
  struct Options {
    bool system_bus = true;    // with logind's stand-in
    bool session_bus = true;   // with the screen saver's stand-in
    bool screen_saver = true;  // the screen saver's name on the session bus
    bool sound_server = false;
  };

  explicit DesktopServices(Options o) : options_(o) {
    for (const char* name : {"DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    char tmpl[] = "/tmp/hl-desktop-services-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      failure_ = "no temporary folder";
      return;
    }
    dir_ = tmpl;
    system_address_ = "unix:path=" + (dir_ / "no-system-bus").string();
    session_address_ = "unix:path=" + (dir_ / "no-session-bus").string();
    pulse_address_ = "unix:" + (dir_ / "no-sound-server").string();
    if (o.system_bus && !start_bus("system", system_address_)) return;
    if (o.session_bus && !start_bus("session", session_address_)) return;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_address_.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session_address_.c_str(), 1);
    if (o.system_bus || (o.session_bus && o.screen_saver)) start_standin();
    if (failure_.empty() && o.sound_server) start_sound_server();
    ::setenv("PULSE_SERVER", pulse_address_.c_str(), 1);
  }

  ~DesktopServices() {
    close_kept_system_bus_for_testing();
    stop(player_pid_);
    if (to_standin_ >= 0) ::close(to_standin_);  // end of input: it quits
    stop(standin_pid_);
    if (reader_.joinable()) reader_.join();
    if (from_standin_ >= 0) ::close(from_standin_);
    stop(pulse_pid_);
    for (pid_t& p : bus_pids_) stop(p);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  DesktopServices(const DesktopServices&) = delete;
  DesktopServices& operator=(const DesktopServices&) = delete;

  // Empty when everything asked for runs.
  const std::string& failure() const { return failure_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Changes a setting of the stand-in ("refuse", "can_hibernate", "session",
  // "delay_ms") and waits for it to be taken.
  bool set(const std::string& key, const nlohmann::json& value) {
    const std::size_t before = count_events("ok");
    send({{"cmd", "set"}, {"key", key}, {"value", value}});
    return wait_for([&] { return count_events("ok") > before; });
  }

  // Plays one of logind's signals ("PrepareForSleep", "PrepareForShutdown",
  // "Lock", "Unlock", "LockedHint") and waits until it has been sent.
  bool emit(const std::string& signal, const nlohmann::json& value = nullptr) {
    const std::size_t before = count_events("ok");
    send({{"cmd", "emit"}, {"signal", signal}, {"value", value}});
    return wait_for([&] { return count_events("ok") > before; });
  }

  // logind goes away and comes back: the stand-in ends and a new one (a new
  // owner of its names, with its settings at their defaults) takes its place.
  bool restart_standin() {
    if (to_standin_ >= 0) ::close(to_standin_);
    to_standin_ = -1;
    stop(standin_pid_);
    if (reader_.joinable()) reader_.join();
    if (from_standin_ >= 0) ::close(from_standin_);
    from_standin_ = -1;
    {
      std::lock_guard lock(mutex_);
      events_.clear();
      event_times_.clear();
    }
    start_standin();
    return failure_.empty();
  }

  // The system bus goes away and comes back at its address, with a new
  // logind stand-in on it.
  bool restart_system_bus() {
    if (!options_.system_bus || bus_pids_.empty()) return false;
    if (to_standin_ >= 0) ::close(to_standin_);
    to_standin_ = -1;
    stop(standin_pid_);
    stop(bus_pids_.front());
    bus_pids_.erase(bus_pids_.begin());
    std::error_code ec;
    std::filesystem::remove(dir_ / "system-bus", ec);
    std::string address;
    if (!start_bus("system", address) || address != system_address_) return fail("the system bus did not come back");
    return restart_standin();
  }

  // How many of logind's inhibitors their holders have closed.
  std::size_t inhibitors_released() { return count_events("released"); }

  // The calls the stand-ins received, in order: "Interface.Method".
  std::vector<nlohmann::json> calls() {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_)
      if (e.value("event", "") == "call") out.push_back(e);
    return out;
  }
  // Waits until `method` has been called `times` times in all.
  bool wait_call(const std::string& method, std::size_t times = 1,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    return wait_for([&] { return count_calls(method) >= times; }, deadline);
  }
  // When each call of `method` was read from the stand-in, in order (each is
  // recorded before it is answered).
  std::vector<std::chrono::steady_clock::time_point> call_times(const std::string& method) {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (std::size_t i = 0; i < events_.size(); ++i)
      if (events_[i].value("event", "") == "call" && events_[i].value("method", "") == method)
        out.push_back(event_times_[i]);
    return out;
  }
  std::size_t count_calls(const std::string& method) {
    std::size_t n = 0;
    for (const auto& c : calls()) n += c.value("method", "") == method ? 1 : 0;
    return n;
  }

  // mpv with mpv-mpris on the session bus, audio to null, playing the first
  // of two generated files ("first", "second"); true once playerctl sees it
  // playing.
  bool start_player() {
    for (const char* name : {"first", "second"}) {
      const std::string file = (dir_ / (std::string(name) + ".ogg")).string();
      if (run({"/usr/bin/ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=300", "-ar",
               "8000", "-ac", "1", "-metadata", std::string("title=") + name, "-y", file})
              .status != 0)
        return fail("ffmpeg could not make " + file);
    }
    player_pid_ = spawn({"/usr/bin/mpv", "--no-config", "--ao=null", "--vo=null", "--no-terminal",
                         "--script=/usr/lib/mpv-mpris/mpris.so", (dir_ / "first.ogg").string(),
                         (dir_ / "second.ogg").string()},
                        -1, -1, {{"HOME", dir_.string()}});
    if (player_pid_ <= 0) return fail("mpv could not be started");
    if (!wait_for([&] { return playerctl({"status"}) == "Playing"; }, std::chrono::seconds(20)))
      return fail("mpv did not start playing on the session bus");
    return true;
  }

  // playerctl / pactl against this session's player and sound server; their
  // standard output without the last line feed.
  std::string playerctl(const std::vector<std::string>& args) { return tool("/usr/bin/playerctl", args); }
  std::string pactl(const std::vector<std::string>& args) { return tool("/usr/bin/pactl", args); }

  // Waits for `done` with a generous deadline, looking every few milliseconds.
  template <typename Done>
  static bool wait_for(Done&& done, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  struct Ran {
    int status = -1;
    std::string out;
  };

  bool fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    return false;
  }

  static pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd,
                     const std::map<std::string, std::string>& extra_env = {}) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) posix_spawn_file_actions_adddup2(&fa, null_fd, 2);
    if (out_fd < 0 && null_fd >= 0) posix_spawn_file_actions_adddup2(&fa, null_fd, 1);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (!extra_env.contains(name)) env_text.push_back(entry);
    }
    for (const auto& [k, v] : extra_env) env_text.push_back(k + "=" + v);
    std::vector<char*> env, args;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (null_fd >= 0) ::close(null_fd);
    return pid;
  }

  static void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    const bool ended =
        wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::milliseconds(3000));
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    pid = -1;
  }

  Ran run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env = {}) {
    Ran r;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return r;
    pid_t pid = spawn(argv, -1, out[1], extra_env);
    ::close(out[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (pid > 0 && ::waitpid(pid, &r.status, 0) == pid) r.status = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
    return r;
  }

  std::string tool(const char* program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = run(argv).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  bool start_bus(const std::string& type, std::string& address) {
    const auto socket = dir_ / (type + "-bus");
    const auto config = dir_ / (type + "-bus.conf");
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>"
                          << type << "</type><listen>unix:path=" << socket.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    pid_t pid = spawn({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + config.string()}, -1, -1);
    if (pid <= 0) return fail("dbus-daemon could not be started");
    bus_pids_.push_back(pid);
    if (!wait_for([&] { return std::filesystem::exists(socket); })) return fail("the " + type + " bus did not start");
    address = "unix:path=" + socket.string();
    return true;
  }

  void start_standin() {
    const char* src = std::getenv("HL_SOURCE_DIR");
    const auto script = std::filesystem::path(src ? src : ".") / "tools" / "session_services" / "session_services.py";
    std::vector<std::string> argv{"/usr/bin/python3", script.string()};
    if (options_.system_bus) argv.insert(argv.end(), {"--system", system_address_});
    if (options_.session_bus && options_.screen_saver) argv.insert(argv.end(), {"--session", session_address_});
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      fail("no pipes");
      return;
    }
    standin_pid_ = spawn(argv, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    to_standin_ = in[1];
    from_standin_ = out[0];
    if (standin_pid_ <= 0) {
      fail("the stand-in could not be started");
      return;
    }
    reader_ = std::thread([this] { read_loop(); });
    if (!wait_for([&] { return count_events("ready") > 0; })) fail("the stand-in did not get ready");
  }

  void start_sound_server() {
    const auto run_dir = dir_ / "run";
    std::filesystem::create_directories(run_dir);
    std::filesystem::permissions(run_dir, std::filesystem::perms::owner_all);
    const auto socket = dir_ / "pulse.sock";
    pulse_pid_ = spawn({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                        "--disable-shm=yes", "-L", "module-null-sink", "-L",
                        "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1"},
                       -1, -1,
                       {{"HOME", dir_.string()},
                        {"XDG_RUNTIME_DIR", run_dir.string()},
                        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                        {"DBUS_SESSION_BUS_ADDRESS", session_address_},
                        {"DBUS_SYSTEM_BUS_ADDRESS", system_address_}});
    if (pulse_pid_ <= 0) {
      fail("pulseaudio could not be started");
      return;
    }
    pulse_address_ = "unix:" + socket.string();
    ::setenv("PULSE_SERVER", pulse_address_.c_str(), 1);
    if (!wait_for([&] { return pactl({"get-default-sink"}) == "null"; }, std::chrono::seconds(20)))
      fail("pulseaudio did not offer its null sink");
  }

  void send(const nlohmann::json& command) {
    std::string line = command.dump() + "\n";
    if (to_standin_ >= 0) (void)!::write(to_standin_, line.data(), line.size());
  }

  std::size_t count_events(const std::string& event) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.value("event", "") == event ? 1 : 0;
    return n;
  }

  void read_loop() {
    read_json_lines(from_standin_, [this](nlohmann::json j) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(j));
      event_times_.push_back(std::chrono::steady_clock::now());
    });
  }


  Options options_;
  std::map<std::string, std::optional<std::string>> saved_;
  std::filesystem::path dir_;
  std::string failure_;
  std::string system_address_, session_address_, pulse_address_;
  std::vector<pid_t> bus_pids_;
  pid_t standin_pid_ = -1, pulse_pid_ = -1, player_pid_ = -1;
  int to_standin_ = -1, from_standin_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<nlohmann::json> events_;                            // guarded by mutex_
  std::vector<std::chrono::steady_clock::time_point> event_times_;  // guarded by mutex_, one per event
};

}  // namespace hl::platform::testing
