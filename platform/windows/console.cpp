#include "platform/console.h"

#include <windows.h>

namespace tv::platform {

bool consoleClosesWithProgram() {
  // Two entries are asked for: one means this process alone keeps the
  // console open (Explorer made it for us); more means a shell shares it.
  DWORD list[2];
  DWORD n = GetConsoleProcessList(list, 2);
  return n == 1;
}

void ignoreBrokenPipe() {}

std::int64_t raiseOpenFileLimit() { return 0; }

bool setOpenFileLimit(std::int64_t) { return false; }

}  // namespace tv::platform
