// The operating system's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <span>

#include "base/error.h"

namespace tv::platform {

// Fills out with random bytes; an error when the source can't give them.
Result<void> secureRandom(std::span<std::byte> out);

}  // namespace tv::platform
