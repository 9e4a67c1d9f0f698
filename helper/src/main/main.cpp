#include "main/entry.hpp"
#include "platform/command_line.hpp"
#include "platform/file_version.hpp"

// The version the program file states (0.2.7, as --version prints).
HL_FILE_VERSION(0, 2, 7, 0);

int main() {
  const auto args = hl::platform::split_command_line(hl::platform::process_command_line(),
                                                     hl::platform::current_executable_path());
  return hl::helper::helper_main(args);
}
