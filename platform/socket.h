// Native socket handles as the overlay node hands them over.
#pragma once

#include <cstdint>

namespace tv::platform {

// Closes a socket handle (a file descriptor on POSIX, a SOCKET on Windows).
void closeSocket(std::intptr_t handle);

}  // namespace tv::platform
