// tarvenhold-agent: the background service and its command line.
#include <cstdio>
#include <string_view>

#include "build_config.h"

int main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "version") {
    std::printf("%.*s\n", static_cast<int>(tv::build::kVersion.size()), tv::build::kVersion.data());
    return 0;
  }
  std::fprintf(stderr, "usage: tarvenhold-agent version\n");
  return 2;
}
