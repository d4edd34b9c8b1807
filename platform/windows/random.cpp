#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <limits>
#include <string>

namespace tv::platform {

Result<void> secureRandom(std::span<std::byte> out) {
  size_t done = 0;
  while (done < out.size()) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(out.size() - done, std::numeric_limits<ULONG>::max()));
    // The system's preferred generator, without opening an algorithm handle.
    NTSTATUS st = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), chunk,
                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(st));
      return fail(std::string("secure random source: status ") + code);
    }
    done += chunk;
  }
  return {};
}

}  // namespace tv::platform
