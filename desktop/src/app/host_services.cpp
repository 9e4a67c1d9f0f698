#include "app/host_services.hpp"

#include "logging/console.hpp"
#include "platform/clipboard.hpp"
#include "platform/opener.hpp"
#include "platform/power.hpp"

namespace hl::app {

namespace {

std::string line_of(const platform::PcActions& pc_actions) {
  // Each host layer names its own choice; this line only puts them together.
  return prefixed(emoji::pc, "PC actions: " + platform::pc_actions_description(pc_actions) +
                                 "; clipboard: " + platform::clipboard_description(platform::choose_clipboard()) +
                                 "; opener: " + platform::opener_description(platform::choose_opener()));
}

}  // namespace

std::string host_services_line() { return line_of(platform::choose_pc_actions()); }

void watch_host_services() {
  platform::watch_pc_actions([](const platform::PcActions& now) { out_line(line_of(now)); });
}

}  // namespace hl::app
