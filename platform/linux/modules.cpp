#include "platform/modules.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "platform/command_line.hpp"
#include "platform/ownership.hpp"

namespace hl::platform {
namespace fs = std::filesystem;

std::expected<void*, std::string> load_module(const std::string& name, const fs::path& file) {
  // The module runs as part of the program, so it is trusted no further than
  // the program file: another account's module, or one in a folder another
  // account may change (a program started from /tmp/<dir>/ would look in
  // /tmp/lib/harborlume/), never runs here.
  struct stat program{};
  if (::stat("/proc/self/exe", &program) != 0)
    return std::unexpected("The program's " + name + " module was not loaded: the program file can't be examined.");
  auto held = open_program_file(file, program.st_uid);
  if (!held) return std::unexpected("The program's " + name + " module was not loaded: " + held.error() + ".");
  // Loaded through the descriptor checked, not the name, which may meanwhile
  // name another file. The descriptor stays open while the module is loaded
  // (for good): the loader knows a loaded module by the name it was opened
  // under, so /proc/self/fd/N must never come to name another module.
  static std::mutex mutex;
  static std::vector<HeldFile> held_open;
  std::lock_guard lock(mutex);
  void* handle = ::dlopen(held->exec_path().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected("The program's " + name + " module could not be loaded: " + (why ? why : file.string()) + ".");
  }
  held_open.push_back(std::move(*held));
  return handle;
}

std::expected<void*, std::string> module_entry(const std::string& name, const char* entry) {
  static std::mutex mutex;
  static std::map<std::string, void*> loaded;  // never closed: their code may be running
  std::lock_guard lock(mutex);
  auto it = loaded.find(name);
  if (it == loaded.end()) {
    const fs::path program = current_executable_path();
    const fs::path file = (program.parent_path().parent_path() / "lib" / "harborlume" / (name + ".so")).lexically_normal();
    std::error_code ec;
    if (program.empty() || !fs::exists(file, ec))
      return std::unexpected("The program's " + name + " module is missing: " + file.string() +
                             " is not there; build the program again.");
    auto handle = load_module(name, file);
    if (!handle) return std::unexpected(handle.error());
    it = loaded.emplace(name, *handle).first;
  }
  ::dlerror();
  void* found = ::dlsym(it->second, entry);
  if (found == nullptr)
    return std::unexpected("The program's " + name + " module has no " + entry + "; build the program again.");
  return found;
}

}  // namespace hl::platform
