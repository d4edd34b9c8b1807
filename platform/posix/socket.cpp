#include "platform/socket.h"

#include <unistd.h>

namespace tv::platform {

void closeSocket(std::intptr_t handle) {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

}  // namespace tv::platform
