#pragma once

// The host layers whose libraries are large and seldom needed (the tray's GTK,
// sound output) live in modules of ours, loaded the first time they are used,
// so that a program that never shows a tray or plays a sound never maps those
// libraries. A module is <program folder>/../lib/harborlume/<name>.so, built
// there beside bin/; it is loaded once, with every symbol bound at load
// (RTLD_NOW), and stays loaded for the life of the process. A module runs as
// part of the program: it is loaded only when it and every folder above it
// belong to root or to the program file's owner and nobody else may change
// them (platform/ownership.hpp, open_program_file).

#include <expected>
#include <filesystem>
#include <string>

namespace hl::platform {

// The address of `entry` in the module `name`, loading the module on first
// use. An error sentence naming the file when it is missing or cannot be
// loaded, or has no such entry.
std::expected<void*, std::string> module_entry(const std::string& name, const char* entry);

// The step module_entry takes for the module `name` found at `file`: its
// handle, loaded (not yet kept) once the file passed the owner checks; an
// error sentence naming what was refused.
std::expected<void*, std::string> load_module(const std::string& name, const std::filesystem::path& file);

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
