// Files and folders with the guarantees the agent's saved state needs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tv::platform {

// The whole file; an absent file gives an error of kind NotFound.
Result<std::string> readFile(const std::filesystem::path& path);

// Creates or truncates the file with the mode (POSIX permission bits; Windows
// keeps the folder's access list), writes the bytes and flushes them to disk.
Result<void> writeFileSynced(const std::filesystem::path& path, std::string_view bytes, int mode);

// Renames from onto to, replacing to, and flushes the rename to disk.
Result<void> replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the folder and any missing parents; new folders get the mode.
Result<void> makeDirs(const std::filesystem::path& path, int mode);

}  // namespace tv::platform
