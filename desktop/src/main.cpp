/*
 * Passes the arguments after the program name to run_desktop, whose result is the exit status.
 */
#include <string>
#include <vector>

#include "app/app.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return hl::run_desktop(args);
}
