#include "helper_client/service_control.hpp"

#include "platform/file_version.hpp"
#include "platform/ownership.hpp"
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

bool helper_account(std::uint32_t uid) { return uid == 0 || uid == platform::current_account(); }

HelperPort helper_ipc_listening(std::uint16_t port) {
  // Only the listener that the client's connections reach counts: another
  // account's listener on 127.0.0.2 or any other address at the same port
  // changes nothing for 127.0.0.1.
  const auto listener = platform::tcp_listener_owner(platform::loopback_endpoint(port));
  if (!listener) return HelperPort::absent;
  if (!helper_account(listener->owner.uid)) return HelperPort::another_account;
  auto service = open_helper_service(svc::SERVICE_QUERY_STATUS);
  if (!service) return HelperPort::absent;
  auto status = service->query_status();
  if (!status || status->status.current_state != kServiceRunning) return HelperPort::absent;
  return HelperPort::helper;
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
