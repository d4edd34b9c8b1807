// Creating a file that must not exist yet.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace tv::platform {

// Creates the file, failing when anything of that name exists, writes the
// bytes and closes it; the mode holds on POSIX. An error names the step
// that failed (creating, writing, closing).
Result<void> createNewFile(const std::filesystem::path& path, std::string_view bytes, int mode);

}  // namespace tv::platform
