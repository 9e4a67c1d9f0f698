// A small service for the service manager's tests. It appends every control it
// receives ("<control> <event type>") to the file named by its first argument,
// and stops on the stop or pre-shutdown control. With "--no-dispatcher" it ends
// at once without connecting to the manager.

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/service_manager.hpp"

namespace svc = hl::platform::services;

namespace {

std::string g_record;
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_stop = false;

void record(const std::string& line) {
  if (FILE* f = std::fopen(g_record.c_str(), "a")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

void service_main(std::vector<std::string>) {
  (void)svc::register_control_handler("HlTestService", [](std::uint32_t control, std::uint32_t event) -> std::uint32_t {
    record(std::to_string(control) + " " + std::to_string(event));
    if (control == svc::SERVICE_CONTROL_STOP || control == svc::SERVICE_CONTROL_PRESHUTDOWN) {
      std::lock_guard lock(g_mutex);
      g_stop = true;
      g_cv.notify_all();
      return 0;
    }
    if (control == svc::SERVICE_CONTROL_INTERROGATE || control == svc::SERVICE_CONTROL_SESSIONCHANGE ||
        control == svc::SERVICE_CONTROL_POWEREVENT)
      return 0;
    return 120;
  });
  // Recorded before it is reported, as "stopping" is: a test that has seen
  // the state finds its line, and a control sent after it comes later.
  record("running");
  svc::ServiceStatus running{.current_state = svc::SERVICE_RUNNING, .controls_accepted = 0x1C1};
  (void)svc::set_service_status(running);
  std::unique_lock lock(g_mutex);
  g_cv.wait(lock, [] { return g_stop; });
  lock.unlock();
  record("stopping");
  (void)svc::set_service_status(svc::ServiceStatus{.current_state = svc::SERVICE_STOPPED});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_record = argv[1];
  if (argc > 2 && std::string_view(argv[2]) == "--no-dispatcher") return 0;
  auto r = svc::run_service_dispatcher("HlTestService", service_main);
  if (!r) {
    record("dispatcher failed " + std::to_string(r.error()));
    return 1;
  }
  record("exited");
  return 0;
}
