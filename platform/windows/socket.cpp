#include "platform/socket.h"

#include <winsock2.h>

namespace tv::platform {

void closeSocket(std::intptr_t handle) {
  if (handle != -1) ::closesocket(static_cast<SOCKET>(handle));
}

}  // namespace tv::platform
