// The volume keys on the default output, through PulseAudio's client library
// (PipeWire's pipewire-pulse serves the same protocol). Each action is one
// short connection of its own: connect, read the default sink, change it.

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/volume.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "pc_actions.hpp"

namespace hl::platform::pc {
namespace {

using Clock = std::chrono::steady_clock;
// A sound server answers in milliseconds; one that does not within this is
// treated as absent rather than holding the caller.
constexpr auto kDeadline = std::chrono::seconds(3);
// One key press: 5% of full volume, and up to full volume at most, as the
// desktop's own volume keys do.
constexpr pa_volume_t kStep = PA_VOLUME_NORM / 20;

struct MainloopFree {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextUnref {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
struct OperationUnref {
  void operator()(pa_operation* o) const { pa_operation_unref(o); }
};

class Connection {
 public:
  // Connects to $PULSE_SERVER, else the user's server; never starts one.
  std::string connect() {
    if (std::string why = pulse_runtime_missing(); !why.empty()) return why;
    loop_.reset(pa_mainloop_new());
    if (!loop_) return "the sound server's main loop could not be made";
    context_.reset(pa_context_new(pa_mainloop_get_api(loop_.get()), "Harborlume"));
    if (!context_) return "the sound server's context could not be made";
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return error_text();
    const bool ready = run_until([this] {
      pa_context_state_t s = pa_context_get_state(context_.get());
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ready) return "the sound server did not answer in time";
    if (pa_context_get_state(context_.get()) != PA_CONTEXT_READY) return error_text();
    return {};
  }

  std::string error_text() const { return pa_strerror(pa_context_errno(context_.get())); }

  // Runs the loop until the operation is done; false on the deadline or a
  // connection that failed.
  bool wait(pa_operation* raw) {
    std::unique_ptr<pa_operation, OperationUnref> op(raw);
    if (!op) return false;
    return run_until([&] { return pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING; }) &&
           pa_operation_get_state(op.get()) == PA_OPERATION_DONE;
  }

  pa_context* context() { return context_.get(); }

 private:
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kDeadline;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      if (pa_mainloop_prepare(loop_.get(), static_cast<int>(left)) < 0 || pa_mainloop_poll(loop_.get()) < 0 ||
          pa_mainloop_dispatch(loop_.get()) < 0)
        return false;
    }
    return true;
  }

  // Declared first so the context goes before its loop.
  std::unique_ptr<pa_mainloop, MainloopFree> loop_;
  std::unique_ptr<pa_context, ContextUnref> context_;
};

struct Sink {
  bool found = false;
  std::string name;
  pa_cvolume volume{};
  bool muted = false;
};

std::string percent(const pa_cvolume& v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u%%",
                static_cast<unsigned>((static_cast<unsigned long long>(pa_cvolume_max(&v)) * 100 + PA_VOLUME_NORM / 2) /
                                      PA_VOLUME_NORM));
  return buf;
}

}  // namespace

std::string pulse_runtime_missing() {
  for (const char* name : {"PULSE_SERVER", "XDG_RUNTIME_DIR"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return {};
  }
  return "no runtime folder";
}

std::string pulse_missing() {
  if (std::string why = pulse_runtime_missing(); !why.empty()) return why;
  Connection c;
  std::string why = c.connect();
  return why.empty() ? std::string() : "no sound server";
}

std::expected<ActionRecord, std::string> PulseVolume::step(int step, std::uint8_t) {
  Connection c;
  if (std::string why = c.connect(); !why.empty())
    return std::unexpected("The sound server could not be reached: " + why + ".");
  std::string default_sink;
  auto on_server = [](pa_context*, const pa_server_info* info, void* out) {
    if (info && info->default_sink_name) *static_cast<std::string*>(out) = info->default_sink_name;
  };
  if (!c.wait(pa_context_get_server_info(c.context(), on_server, &default_sink)))
    return std::unexpected("The sound server did not say its default output: " + c.error_text() + ".");
  if (default_sink.empty()) return std::unexpected(std::string("The sound server has no default output."));
  Sink sink;
  auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* out) {
    if (eol != 0 || info == nullptr) return;
    auto* s = static_cast<Sink*>(out);
    s->found = true;
    s->name = info->name;
    s->volume = info->volume;
    s->muted = info->mute != 0;
  };
  if (!c.wait(pa_context_get_sink_info_by_name(c.context(), default_sink.c_str(), on_sink, &sink)) || !sink.found)
    return std::unexpected("The default output " + default_sink + " could not be read: " + c.error_text() + ".");
  auto on_done = [](pa_context*, int success, void* out) { *static_cast<int*>(out) = success; };
  int ok = 0;
  std::string record;
  if (step == 0) {
    if (!c.wait(pa_context_set_sink_mute_by_name(c.context(), sink.name.c_str(), sink.muted ? 0 : 1, on_done, &ok)) ||
        !ok)
      return std::unexpected("The default output could not be " + std::string(sink.muted ? "unmuted" : "muted") + ": " +
                             c.error_text() + ".");
    record = std::string("PulseAudio ") + (sink.muted ? "unmuted " : "muted ") + sink.name;
  } else {
    pa_cvolume v = sink.volume;
    if (step > 0) {
      // Above full volume (set by hand), a step up keeps it where it is.
      if (pa_cvolume_max(&v) < PA_VOLUME_NORM) pa_cvolume_inc_clamp(&v, kStep, PA_VOLUME_NORM);
    } else {
      pa_cvolume_dec(&v, kStep);
    }
    if (!c.wait(pa_context_set_sink_volume_by_name(c.context(), sink.name.c_str(), &v, on_done, &ok)) || !ok)
      return std::unexpected("The default output's volume could not be set: " + c.error_text() + ".");
    record = "PulseAudio volume " + percent(v) + " on " + sink.name;
  }
  return record;
}

}  // namespace hl::platform::pc
