#include "main/entry.hpp"
#include "platform/command_line.hpp"

int main() {
  const auto args = hl::platform::split_command_line(hl::platform::process_command_line(),
                                                     hl::platform::current_executable_path());
  return hl::helper::helper_main(args);
}
