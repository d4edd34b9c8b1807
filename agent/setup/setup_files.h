// Writing the setup step's files.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace tv {

// Writes the file, replacing an earlier one, with the mode: an existing file
// gets the mode before the new bytes go in, a new one is created with it.
Result<void> writeSetupFile(const std::filesystem::path& path, std::string_view bytes, int mode);

}  // namespace tv
