// The operating system's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

#include "base/error.h"

namespace tv::platform {

// Fills out with random bytes; an error when the source can't give them.
Result<void> secureRandom(std::span<std::byte> out);

// A name beside path that nobody can guess: path, ".new-" and 16 random
// hexadecimal digits (plain ASCII, the same on every system).
Result<std::filesystem::path> freshName(const std::filesystem::path& path);

}  // namespace tv::platform
