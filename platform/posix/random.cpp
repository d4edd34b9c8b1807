#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace tv::platform {

Result<void> secureRandom(std::span<std::byte> out) {
  size_t done = 0;
  while (done < out.size()) {
    // The kernel's pool, waiting for it to be seeded at boot; never the
    // non-blocking fallback, which could hand out guessable bytes.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("secure random source: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace tv::platform
