#pragma once

// The host layers whose libraries are large and seldom needed (the tray's GTK,
// sound output) live in modules of ours, loaded the first time they are used,
// so that a program that never shows a tray or plays a sound never maps those
// libraries. A module is <program folder>/../lib/harborlume/<name>.so, built
// there beside bin/; it is loaded once, with every symbol bound at load
// (RTLD_NOW), and stays loaded for the life of the process.

#include <expected>
#include <string>

namespace hl::platform {

// The address of `entry` in the module `name`, loading the module on first
// use. An error sentence naming the file when it is missing or cannot be
// loaded, or has no such entry.
std::expected<void*, std::string> module_entry(const std::string& name, const char* entry);

// The same, as a function of type F.
template <class F>
std::expected<F*, std::string> module_function(const std::string& name, const char* entry) {
  auto found = module_entry(name, entry);
  if (!found) return std::unexpected(found.error());
  return reinterpret_cast<F*>(*found);
}

}  // namespace hl::platform

// Marks a module's entry: the one symbol the module shows the program.
#define HL_MODULE_ENTRY extern "C" __attribute__((visibility("default")))
