#include "platform/modules.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "platform/command_line.hpp"

namespace hl::platform {
namespace fs = std::filesystem;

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
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      return std::unexpected("The program's " + name + " module could not be loaded: " + (why ? why : file.string()) + ".");
    }
    it = loaded.emplace(name, handle).first;
  }
  ::dlerror();
  void* found = ::dlsym(it->second, entry);
  if (found == nullptr)
    return std::unexpected("The program's " + name + " module has no " + entry + "; build the program again.");
  return found;
}

}  // namespace hl::platform
