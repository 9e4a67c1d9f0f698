/*
 * Turns file drags over the page into reports and absolute paths, in three stages. watch_drops
 * puts a binding and a listener script into one named world, read_drop_report sorts out that
 * binding's calls, and dropped_paths fetches the files after a drop. The last two are joined by
 * the execution context id, because the File objects stay in a global of that context until
 * dropped_paths deletes it.
 */
#include "window_drops.hpp"

#include <cstddef>
#include <initializer_list>
#include <utility>

namespace hl::platform::detail {
namespace {

using nlohmann::json;

// Files dragged onto the page. The script runs in a world of its own on every
// document of the window, where the page's scripts cannot see or call the
// binding: it takes every drag that carries files or links (so that a drop
// never makes the browser open the file in place of the page), reports enter,
// leave and drop, and keeps the dropped File objects for us to resolve to
// their paths over DevTools.
constexpr const char* kDropWorld = "harborlume-window";
constexpr const char* kDropBinding = "hlWindowDrop";
constexpr std::size_t kMaxDroppedFiles = 1024;
// depth counts nested dragenter events, since moving between elements fires an enter for the new
// one before the leave for the old. Entering the page, then a child, gives 0, 1, 2 and the leave
// of the parent gives 1, so "leave" is posted only on the return to 0. A drop has no closing
// dragleave, hence the reset there.
constexpr const char* kDropScript = R"js((() => {
  let depth = 0;
  const carries = (e) => {
    const types = e.dataTransfer ? Array.from(e.dataTransfer.types || []) : [];
    return types.includes("Files") || types.includes("text/uri-list");
  };
  const hasFiles = (e) => !!e.dataTransfer && Array.from(e.dataTransfer.types || []).includes("Files");
  const post = (m) => { try { globalThis.hlWindowDrop(JSON.stringify(m)); } catch (_) {} };
  addEventListener("dragenter", (e) => {
    if (!carries(e)) return;
    e.preventDefault();
    if (hasFiles(e) && depth++ === 0) post({ type: "enter" });
  }, true);
  addEventListener("dragover", (e) => {
    if (!carries(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = hasFiles(e) ? "copy" : "none";
  }, true);
  addEventListener("dragleave", (e) => {
    if (!hasFiles(e) || depth === 0) return;
    if (--depth === 0) post({ type: "leave" });
  }, true);
  addEventListener("drop", (e) => {
    if (!carries(e)) return;
    e.preventDefault();
    e.stopPropagation();
    depth = 0;
    globalThis.hlDropped = e.dataTransfer ? Array.from(e.dataTransfer.files || []) : [];
    post({ type: "drop" });
  }, true);
})();)js";

}  // namespace

std::expected<void, std::string> watch_drops(Cdp& cdp, const std::string& session) {
  // The script runs only in documents created after its registration, so this has to come before
  // the page is loaded. Binding and script must name the same world, or the script would not find
  // the function it posts to.
  for (auto [method, params] : std::initializer_list<std::pair<const char*, json>>{
           {"Page.enable", json::object()},
           {"Runtime.enable", json::object()},
           {"Runtime.addBinding", {{"name", kDropBinding}, {"executionContextName", kDropWorld}}},
           {"Page.addScriptToEvaluateOnNewDocument", {{"source", kDropScript}, {"worldName", kDropWorld}}},
       }) {
    if (auto r = cdp.call(method, params, session); !r)
      return std::unexpected(std::string("The window's page could not be prepared (") + method + "): " + r.error());
  }
  return {};
}

std::optional<DropReport> read_drop_report(const json& params) {
  if (params.value("name", "") != kDropBinding || !params.contains("executionContextId")) return std::nullopt;
  // Parsing without exceptions turns malformed text into a discarded value, which is no object and
  // so ends as an unknown type.
  json msg = json::parse(params.value("payload", ""), nullptr, false);
  std::string type = msg.is_object() ? msg.value("type", "") : "";
  if (type == "enter" || type == "leave") return DropReport{type};
  if (type != "drop" || !params["executionContextId"].is_number_integer()) return std::nullopt;
  return DropReport{type, params["executionContextId"].get<int>()};
}

json dropped_paths(Cdp& cdp, const std::string& session, int context) {
  constexpr const char* group = "harborlume-drop";
  json paths = json::array();
  auto count = cdp.call("Runtime.evaluate", {{"expression", "globalThis.hlDropped?.length ?? 0"}, {"contextId", context}, {"returnByValue", true}}, session);
  // A failed call, for example because the context is gone, counts as zero files; the cleanup
  // below still runs.
  int n = count && (*count)["result"].is_object() && (*count)["result"].value("value", json()).is_number_integer()
              ? (*count)["result"]["value"].get<int>()
              : 0;
  for (int i = 0; i < n && i < static_cast<int>(kMaxDroppedFiles); ++i) {
    // Without returnByValue the answer is a handle to the File, which DOM.getFileInfo needs; the
    // group lets one call release them all.
    auto file = cdp.call("Runtime.evaluate", {{"expression", "globalThis.hlDropped[" + std::to_string(i) + "]"}, {"contextId", context}, {"objectGroup", group}}, session);
    if (!file || !(*file)["result"].is_object() || !(*file)["result"].value("objectId", json()).is_string()) continue;
    auto info = cdp.call("DOM.getFileInfo", {{"objectId", (*file)["result"]["objectId"]}}, session);
    std::string path = info ? info->value("path", "") : "";
    // Files without an absolute path are skipped, so the result can be shorter than n.
    if (!path.empty() && path.front() == '/' && path.find('\0') == std::string::npos) paths.push_back(path);
  }
  (void)cdp.call("Runtime.releaseObjectGroup", {{"objectGroup", group}}, session);
  (void)cdp.call("Runtime.evaluate", {{"expression", "delete globalThis.hlDropped"}, {"contextId", context}}, session);
  return paths;
}

}  // namespace hl::platform::detail
