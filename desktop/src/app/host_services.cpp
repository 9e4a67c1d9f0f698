#include "app/host_services.hpp"

#include "logging/console.hpp"
#include "platform/power.hpp"

namespace hl::app {

std::string host_services_line() {
  // Each host layer names its own choice; this line only puts them together.
  return prefixed(emoji::pc, "PC actions: " + platform::pc_actions_description(platform::choose_pc_actions()));
}

}  // namespace hl::app
