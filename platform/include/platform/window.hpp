#pragma once

// The program's one window, as the native side drives it. On this host the
// window is a Chromium application window with a profile folder of its own,
// driven over its DevTools protocol on a pipe only this process holds (no
// port, and the page address with its token never on the command line): it
// decodes H.264 with WebCodecs, which the mirror viewer needs.
//
// Every operation is safe to call from any thread and reports failure as an
// error text; callers that ignore failures may simply drop it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hl::platform {

struct WindowBounds {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

enum class WindowEventKind {
  resized,          // the size changed (bounds carries the new one)
  moved,            // the position changed
  close_requested,  // the user closed the window; it is gone, show() opens it again
  drag_drop,        // files dragged from the desktop onto the page (payload)
};

struct WindowEvent {
  WindowEventKind kind;
  WindowBounds bounds;
  // drag_drop: {"type": "enter"|"leave"|"drop", "paths": [absolute paths]},
  // as JSON text; the paths come with "drop" only.
  std::string payload;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> minimize() = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> maximize() = 0;
  virtual std::expected<void, std::string> unmaximize() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  virtual std::expected<void, std::string> reload() = 0;
  // The window manager moves the window with the pointer; a window with a
  // system title bar needs nothing from us.
  virtual std::expected<void, std::string> start_dragging() = 0;
  virtual std::expected<bool, std::string> is_visible() = 0;
  virtual std::expected<bool, std::string> is_maximized() = 0;
  virtual std::expected<bool, std::string> is_minimized() = 0;
  virtual std::expected<WindowBounds, std::string> bounds() = 0;
  // Runs a script in the page; the result's JSON text, or the error.
  virtual std::expected<std::string, std::string> evaluate(const std::string& script) = 0;
  // Ends the window for good (the browser process too).
  virtual void destroy() = 0;
};

using WindowEventSink = std::function<void(const WindowEvent&)>;

struct ChromiumWindowOptions {
  std::string page_address;                // what the window shows
  std::filesystem::path profile_dir;       // the browser's own profile folder
  std::string browser = "chromium";        // program name or path
  WindowBounds initial{0, 0, 800, 600};
  bool position_given = false;             // else the window manager places it
  bool start_hidden = false;               // opened minimised
  std::string background = "#0a0a14";
  WindowEventSink on_event;                // called on a thread of the window's own
};

// Starts the browser and waits (a few seconds at most) until its DevTools
// pipe answers and the page's window is known, then has it load the page.
std::expected<std::shared_ptr<WindowHost>, std::string> start_chromium_window(ChromiumWindowOptions options);

// Whether this session has a display to show a window on (DISPLAY or
// WAYLAND_DISPLAY set and not empty).
bool display_available();

}  // namespace hl::platform
