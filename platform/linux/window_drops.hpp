#pragma once

// Files dragged onto the window's page: a script in a world of its own
// reports the drag's enter, leave and drop through a binding, and the dropped
// files' paths are read back over DevTools. Private to platform/linux (the
// window).

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "devtools_pipe.hpp"

namespace hl::platform::detail {

// Installs the drop script on every document of the page.
std::expected<void, std::string> watch_drops(Cdp& cdp, const std::string& session);

// One report of the drop script: "enter", "leave", or "drop" with the
// execution context that holds the dropped files.
struct DropReport {
  std::string type;
  int context = 0;
};

// The report in a Runtime.bindingCalled event's params; none when the call is
// not the drop script's or says nothing we know.
std::optional<DropReport> read_drop_report(const nlohmann::json& params);

// The full paths of the files the script kept in `context`, as DevTools tells
// them; the script's hold on them ends. Waits for answers: never call it on
// the DevTools reader.
nlohmann::json dropped_paths(Cdp& cdp, const std::string& session, int context);

}  // namespace hl::platform::detail
