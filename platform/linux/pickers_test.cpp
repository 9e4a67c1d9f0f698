/*
 * Tests pick_paths from outside, through the environment it reads. The fixture removes the session
 * bus and display variables, and a test adds back what it needs: a shell script named zenity
 * placed first in PATH, or a FakePortal on a private dbus-daemon. The fake portal serves calls on
 * its own thread with its own main context, because pick_paths blocks the test's thread. Its
 * start() returns once the name request is answered, and only then can a test point
 * DBUS_SESSION_BUS_ADDRESS at it.
 */
#include "platform/pickers.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <fstream>
#include <optional>
#include <sstream>


namespace hl::platform {
namespace {
namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class Env {
 public:
  // Saves the value in force before each change, so a variable set twice in one test has two
  // entries.
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~Env() {
    // Undoes the changes in reverse, so that the oldest value is written last: with PATH saved as
    // A and then as B, B goes back first and A stays.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string read(const fs::path& p) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Pickers : public ::testing::Test {
 protected:
  // The folder is named after the running test and emptied first. The zenity script appends to its
  // args file, so one left from an earlier run would spoil the comparison.
  void SetUp() override {
    dir_ = fs::path(std::getenv("HOME")) / "pickers" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    env_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    env_.set("DISPLAY", std::nullopt);
    env_.set("WAYLAND_DISPLAY", std::nullopt);
  }

  // A zenity stand-in: records its arguments, prints `out`, exits with `code`.
  void fake_zenity(const std::string& out, int code) {
    const fs::path script = dir_ / "bin" / "zenity";
    // Each argument is written with "|" after it, so spaces and newlines inside an argument stay
    // visible. The text in out becomes printf's format, which is why tests write "\\n" for a line
    // break; quotes or percent signs in it would change the script. The temporary stream closes at
    // the semicolon, before the script can run.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> '" << (dir_ / "args").string()
                          << "'; done\nprintf '" << out << "'\nexit " << code << "\n";
    fs::permissions(script, fs::perms::owner_all);
    // The test's bin folder comes first, so the script wins over an installed zenity.
    env_.set("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
    // pick_paths tries zenity only in a desktop session, and the display variable makes it one.
    env_.set("DISPLAY", ":99");
  }

  fs::path dir_;
  Env env_;
};

TEST_F(Pickers, WithoutAPortalOrADesktopSessionThereIsAClearError) {
  // First neither route is open. The second half adds a display, so that only the missing zenity
  // program can cause the error.
  auto r = pick_paths({.title = "Select files to send to iPhone"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(kNoPickerPrefix)) << r.error();
  env_.set("DISPLAY", ":99");
  env_.set("PATH", (dir_ / "bin").string());  // no zenity there
  EXPECT_FALSE(pick_paths({.title = "t"}));
}

TEST_F(Pickers, ZenityGivesTheChosenPathsInOrder) {
  fake_zenity("/a/one.txt\\n/b/two words.txt\\n", 0);
  auto r = pick_paths({.title = "Select files to send to iPhone", .multiple = true});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, (std::vector<fs::path>{"/a/one.txt", "/b/two words.txt"}));
  // The line break in the expected text is the separator argument itself, passed literally.
  EXPECT_EQ(read(dir_ / "args"), "--file-selection|--title=Select files to send to iPhone|--separator=\n|--multiple|");
}

TEST_F(Pickers, ZenityForOneFolderWithAStartFolder) {
  fake_zenity("/home/me/Received\\n", 0);
  auto r = pick_paths({.title = "Choose where received files are saved", .folders = true, .start_folder = "/home/me"});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, (std::vector<fs::path>{"/home/me/Received"}));
  // The slash after /home/me is the one zenity_pick adds to the start folder.
  EXPECT_EQ(read(dir_ / "args"),
            "--file-selection|--title=Choose where received files are saved|--separator=\n|--directory|--filename=/home/me/|");
}

TEST_F(Pickers, ACancelledZenityIsNoChoice) {
  fake_zenity("", 1);
  auto r = pick_paths({.title = "t"});
  ASSERT_TRUE(r);
  // A cancel is a success that holds an empty optional, while exit code 5 below must give an
  // error.
  EXPECT_FALSE(*r);
  fake_zenity("", 5);
  EXPECT_FALSE(pick_paths({.title = "t"}));
}

// ---- the desktop portal ----------------------------------------------------------

// A stand-in for the XDG desktop portal's file chooser on a bus of the test's
// own (a dbus-daemon started for it and stopped by its process id): OpenFile
// answers with the request object that the handle token names, then that
// object's Response carries the chosen files.
class FakePortal {
 public:
  // The response code is sent as it is in the Response signal: 0 for chosen, 1 for cancelled.
  FakePortal(guint32 response, std::vector<std::string> uris) : response_(response), uris_(std::move(uris)) {}

  // False when no private bus could be started here.
  bool start() {
    // With --nofork the spawned process is the daemon itself, so pid_ is the right one to signal
    // later. --print-address=1 writes the bus address to standard output, the pipe read below.
    gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>("--session"), const_cast<gchar*>("--nofork"),
                     const_cast<gchar*>("--print-address=1"), nullptr};
    gint out_fd = -1;
    GError* raw = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for the destructor's waitpid.
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                  nullptr, nullptr, &pid_, nullptr, &out_fd, nullptr, &raw)) {
      if (raw) g_error_free(raw);
      return false;
    }
    std::string address;
    // Reads byte by byte up to the newline. An end of file before any byte leaves the address
    // empty, and start() reports failure.
    char c = 0;
    while (::read(out_fd, &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(out_fd);
    if (address.empty()) return false;
    address_ = address;
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    // The flag covers a notify that came before this wait. serve() writes owned_ and loop_ before
    // it sets the flag under the mutex, so both can be read once the wait ends.
    ready_.wait(lock, [&] { return ready_flag_; });
    return owned_;
  }

  ~FakePortal() {
    // The service thread is ended and joined before the daemon is killed, so it does not lose its
    // bus while it is still serving.
    if (loop_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  const std::string& address() const { return address_; }
  std::string options_seen() {
    // on_call writes the text on the service thread, hence the lock.
    std::lock_guard lock(mutex_);
    return options_;
  }

 private:
  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    if (std::string(method) != "OpenFile") return g_dbus_method_invocation_return_dbus_error(invocation, "x.Error", "no");
    const gchar* title = nullptr;
    GVariant* options = nullptr;
    g_variant_get(params, "(&s&s@a{sv})", nullptr, &title, &options);
    // This value stays when the caller sends no handle_token, since a failed lookup leaves it
    // untouched.
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    gboolean multiple = FALSE, directory = FALSE;
    g_variant_lookup(options, "multiple", "b", &multiple);
    g_variant_lookup(options, "directory", "b", &directory);
    {
      std::lock_guard lock(self->mutex_);
      // Puts title and flags into one text that a test can compare, such as "Select files to send
      // to iPhone multiple".
      self->options_ = std::string(title) + (multiple ? " multiple" : "") + (directory ? " directory" : "");
    }
    g_variant_unref(options);
    // Must give the same path as portal_pick works out for itself: the sender ":1.5" becomes
    // "1_5".
    std::string s = sender + 1;
    for (char& ch : s)
      if (ch == '.') ch = '_';
    const std::string handle = "/org/freedesktop/portal/desktop/request/" + s + "/" + token;
    // The reply goes out before the signal on the same connection, so the caller learns the handle
    // before the Response arrives.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    std::vector<const gchar*> uris;
    for (const auto& u : self->uris_) uris.push_back(u.c_str());
    // The length -1 below means "count up to the null", so the terminator is needed even when
    // there are no files.
    uris.push_back(nullptr);
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris.data(), -1));
    g_dbus_connection_emit_signal(bus, nullptr, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", self->response_, &results), nullptr);
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    // GDBus runs on_call in the context that is thread-default when the object is registered, so
    // this push must come before that.
    g_main_context_push_thread_default(context);
    GError* raw = nullptr;
    // MESSAGE_BUS_CONNECTION makes GDBus say Hello to the daemon and obtain a unique name, without
    // which the bus would not accept the name request.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    if (raw) g_error_free(raw);
    static const char* kXml =
        "<node><interface name='org.freedesktop.portal.FileChooser'><method name='OpenFile'>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
        "<arg type='o' direction='out'/></method></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakePortal::on_call, nullptr, nullptr, {}};
    if (bus) {
      // The object is registered before the name is requested, so a client that sees the name also
      // finds the object.
      g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      owned_ = reply != nullptr;
      if (reply) g_variant_unref(reply);
    }
    // The loop is made even when the connection failed, so the destructor can end the thread in
    // the same way in both cases.
    loop_ = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mutex_);
      ready_flag_ = true;
    }
    ready_.notify_all();
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(info);
    if (bus) g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  guint32 response_;
  std::vector<std::string> uris_;
  GPid pid_ = 0;
  std::string address_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool ready_flag_ = false;
  bool owned_ = false;
  std::string options_;
};

TEST_F(Pickers, ThePortalsFileChooserGivesTheChosenFiles) {
  // The "%20" checks that URIs are decoded: it must come back as a space in the path.
  FakePortal portal(0, {"file:///home/me/one.txt", "file:///home/me/two%20words.txt"});
  if (!portal.start()) GTEST_SKIP() << "no private D-Bus daemon could be started here";
  env_.set("DBUS_SESSION_BUS_ADDRESS", portal.address());
  auto r = pick_paths({.title = "Select files to send to iPhone", .multiple = true});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, (std::vector<fs::path>{"/home/me/one.txt", "/home/me/two words.txt"}));
  EXPECT_EQ(portal.options_seen(), "Select files to send to iPhone multiple");
}

TEST_F(Pickers, ACancelledPortalChooserIsNoChoice) {
  // Response 1 must give an empty optional, not an error. No display is set, so zenity cannot be
  // the one that answers.
  FakePortal portal(1, {});
  if (!portal.start()) GTEST_SKIP() << "no private D-Bus daemon could be started here";
  env_.set("DBUS_SESSION_BUS_ADDRESS", portal.address());
  auto r = pick_paths({.title = "Select folder(s) to send to iPhone", .folders = true, .multiple = true});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_EQ(portal.options_seen(), "Select folder(s) to send to iPhone multiple directory");
}

}  // namespace
}  // namespace hl::platform
