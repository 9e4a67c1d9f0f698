#include <cstdio>
#include <cstring>

// The helper service. Its switches and service main come with the helper's own
// work; for now it answers --version so that installers and tests can find it.
int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("harborlume-helper 0.1.0");
    return 0;
  }
  std::fputs("harborlume-helper: the service is not available in this build yet\n", stderr);
  return 1;
}
