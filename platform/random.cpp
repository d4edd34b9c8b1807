#include "platform/random.h"

#include "base/sha256.h"

namespace tv::platform {

Result<std::filesystem::path> freshName(const std::filesystem::path& path) {
  std::byte raw[8];
  TV_CHECK(secureRandom(raw));
  std::filesystem::path out = path;
  out += ".new-" + hexText(raw);
  return out;
}

}  // namespace tv::platform
