#include <cstdio>
#include <cstring>

#include "core/version.hpp"

// The helper service. Its switches and service main come with the helper's own
// work; for now it answers --version so that installers and tests can find it.
int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("harborlume-helper %.*s\n", static_cast<int>(hl::product_version().size()), hl::product_version().data());
    return 0;
  }
  std::fputs("harborlume-helper: the service is not available in this build yet\n", stderr);
  return 1;
}
