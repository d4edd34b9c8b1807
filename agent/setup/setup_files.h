// Writing the setup step's files.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace tv {

// Writes the file with the mode as a new file renamed over any earlier one,
// so that nothing of a file or link found under that name is kept or followed.
Result<void> writeSetupFile(const std::filesystem::path& path, std::string_view bytes, int mode);

}  // namespace tv
