#include "app/host_services.hpp"

#include "logging/console.hpp"
#include "platform/clipboard.hpp"
#include "platform/opener.hpp"
#include "platform/power.hpp"

namespace hl::app {

std::string host_services_line() {
  // Each host layer names its own choice; this line only puts them together.
  return prefixed(emoji::pc, "PC actions: " + platform::pc_actions_description(platform::choose_pc_actions()) +
                                 "; clipboard: " + platform::clipboard_description(platform::choose_clipboard()) +
                                 "; opener: " + platform::opener_description(platform::choose_opener()));
}

}  // namespace hl::app
