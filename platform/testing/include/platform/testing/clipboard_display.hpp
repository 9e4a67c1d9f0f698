#pragma once

// For tests and benchmarks of the desktop's clipboard: an X display of the
// test's own (Xvfb on a display number it picks itself, -displayfd) that
// DISPLAY points at, and the clients nobody here wrote that read and write its
// clipboard: xclip, and for a copy of text with its HTML (xclip offers one type
// at a time) a few lines of python3-gi's GTK that own the selection with both,
// as a browser does. Every process it starts is stopped by its id; DISPLAY is
// put back. The program's choice of clipboard is made once per process, so a
// test makes its display before its first clipboard call.
//
// GDK ends a process whose display goes away, so a process that opened this
// display through the program's clipboard calls keep_until_exit(): Xvfb runs
// with -terminate and then ends by itself when this process, its last client,
// closes its connection at exit.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace hl::platform::testing {

class ClipboardDisplay {
 public:
  static bool tools_present() {
    return ::access("/usr/bin/Xvfb", X_OK) == 0 && ::access("/usr/bin/xclip", X_OK) == 0;
  }

  ClipboardDisplay() {
    const char* v = std::getenv("DISPLAY");
    saved_ = v ? std::optional<std::string>(v) : std::nullopt;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    xvfb_ = spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-terminate", "-screen", "0", "320x240x24"}, -1, -1, fds[1]);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
  }

  ~ClipboardDisplay() {
    for (pid_t pid : owners_) stop(pid);
    for (const auto& t : temps_) ::unlink(t.c_str());
    if (!until_exit_) stop(xvfb_);
    if (saved_) ::setenv("DISPLAY", saved_->c_str(), 1); else ::unsetenv("DISPLAY");
  }

  bool ok() const { return !display_.empty(); }
  void keep_until_exit() { until_exit_ = true; }
  const std::string& display() const { return display_; }

  // Copies the bytes as one type with xclip, which keeps serving them in the
  // foreground until another owner takes the selection or it is stopped.
  void copy(const std::string& type, const std::string& bytes) {
    const auto file = write_temp(bytes);
    owners_.push_back(spawn({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i", file}, -1, -1, -1,
                            /*err_null=*/true));
  }

  // Copies a text with its HTML, as a browser does: UTF8_STRING and text/html.
  void copy_text_and_html(const std::string& text, const std::string& html) {
    const auto text_file = write_temp(text), html_file = write_temp(html);
    const std::string script = R"(
import sys, gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk, Gdk
text, html = (open(p, 'rb').read() for p in sys.argv[1:3])
targets = [Gtk.TargetEntry.new('UTF8_STRING', 0, 0), Gtk.TargetEntry.new('text/html', 0, 1)]
# PyGObject has no set_with_data: a widget's selection does the same.
w = Gtk.Invisible()
Gtk.selection_add_targets(w, Gdk.SELECTION_CLIPBOARD, targets)
w.connect('selection-get', lambda w, data, info, t: data.set(data.get_target(), 8, html if info == 1 else text))
w.connect('selection-clear-event', lambda *a: Gtk.main_quit())
Gtk.selection_owner_set(w, Gdk.SELECTION_CLIPBOARD, Gdk.CURRENT_TIME)
Gtk.main()
)";
    owners_.push_back(spawn({"/usr/bin/python3", "-c", script, text_file, html_file}, -1, -1, -1, true));
  }

  // The clipboard's bytes of one type, as xclip reads them; none when xclip fails.
  std::optional<std::string> paste(const std::string& type) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    pid_t pid = spawn({"/usr/bin/xclip", "-selection", "clipboard", "-t", type, "-o"}, -1, fds[1], -1, true);
    ::close(fds[1]);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
  }

 private:
  std::string write_temp(const std::string& bytes) {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path dir = tmp && *tmp ? tmp : "/tmp";
    std::filesystem::create_directories(dir);
    std::string path = (dir / ("hl-clip-" + std::to_string(::getpid()) + "-" + std::to_string(++files_))).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (std::size_t done = 0; fd >= 0 && done < bytes.size();) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    temps_.push_back(path);
    return path;
  }

  // The child gets the standard streams given (or /dev/null) and, when
  // display_fd is one, that descriptor as 3; nothing else.
  static pid_t spawn(const std::vector<std::string>& args, int in_fd, int out_fd, int display_fd, bool err_null = false) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (err_null) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (display_fd >= 0) posix_spawn_file_actions_adddup2(&fa, display_fd, 3);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  static void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  std::optional<std::string> saved_;
  std::string display_;
  pid_t xvfb_ = -1;
  bool until_exit_ = false;
  std::vector<pid_t> owners_;
  std::vector<std::string> temps_;
  int files_ = 0;

};

}  // namespace hl::platform::testing
