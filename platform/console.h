// The console this process runs in and its standard streams.
#pragma once

#include <cstdint>

namespace tv::platform {

// True when the console window goes away as this process ends, so that its
// last words would vanish unread: on Windows, this process is the only one
// attached to its console (started by a double-click in Explorer). Never on
// POSIX, where a terminal belongs to the shell that started the program.
bool consoleClosesWithProgram();

// Writing to a standard stream (or socket) whose reader has gone away gives
// an error instead of ending the process. Nothing to do on Windows.
void ignoreBrokenPipe();

// Raises this process's limit of open files as far as the system allows
// (POSIX: the soft limit up to the hard one) and gives the limit in force;
// Windows has no such limit for sockets and gives 0.
std::int64_t raiseOpenFileLimit();
// Sets the soft limit of open files (POSIX; nothing on Windows). For tests
// that show what happens on a machine with a tighter limit.
bool setOpenFileLimit(std::int64_t limit);

}  // namespace tv::platform
