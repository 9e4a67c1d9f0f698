#include "helper_client/service_control.hpp"

#include "platform/file_version.hpp"
#include "platform/service_manager.hpp"
#include "platform/tcp_table.hpp"

namespace hl::helper_client {
namespace svc = platform::services;

namespace {

// The service opened with just the access one use needs.
std::optional<svc::Service> open_helper_service(std::uint32_t access) {
  auto manager = svc::ServiceManager::open(svc::SC_MANAGER_CONNECT);
  if (!manager) return std::nullopt;
  auto service = manager->open_service(kServiceName, access);
  if (!service) return std::nullopt;
  return std::move(*service);
}

}  // namespace

std::optional<std::uint32_t> helper_service_running() {
  auto service = open_helper_service(svc::SERVICE_QUERY_STATUS);
  if (!service) return std::nullopt;
  auto status = service->query_status();
  if (!status) return std::nullopt;
  return status->status.current_state;
}

bool helper_ipc_listening(std::uint16_t port) {
  auto service = open_helper_service(svc::SERVICE_QUERY_STATUS);
  if (!service) return false;
  auto status = service->query_status();
  if (!status || status->process_id == 0) return false;
  auto listeners = platform::ipv4_tcp_listeners();
  if (!listeners) return false;
  bool found = false;
  for (const auto& row : *listeners) {
    if (row.local_port != port) continue;
    found = true;
    if (row.owning_pid != status->process_id) return false;
  }
  return found;
}

void helper_service_thread() {
  if (auto service = open_helper_service(svc::SERVICE_START)) (void)service->start();
}

void stop_helper_service() {
  if (auto service = open_helper_service(svc::SERVICE_STOP)) (void)service->control(svc::SERVICE_CONTROL_STOP);
}

ElevatedOutcome run_elevated(const std::string& program, const std::string& parameters,
                             std::chrono::nanoseconds timeout, const std::string& standard_input) {
  return platform::run_elevated(program, parameters, timeout, standard_input);
}

std::optional<std::string> file_version_string(const std::string& path) {
  auto v = platform::read_file_version(path);
  if (!v) return std::nullopt;
  return std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->build);
}

}  // namespace hl::helper_client
