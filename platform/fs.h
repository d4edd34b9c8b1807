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

// Replaces the file by a new one: the bytes go into a fresh file beside it
// (created new, so no file planted under that name is ever reused), are
// flushed, and the new file is renamed over path. The file thus takes its
// rights from the mode (POSIX) or from its folder (Windows), never from a file
// or link that was there before, and a failure leaves path as it was.
Result<void> writeFileReplacing(const std::filesystem::path& path, std::string_view bytes, int mode);

// Deletes the folder with everything in it. A link (a symbolic link, and on
// Windows any reparse point such as a junction) is deleted itself, never what
// it points at. Goes on past entries that cannot be deleted and gives back the
// first failure; a path that does not exist is no failure.
Result<void> removeTree(const std::filesystem::path& path);

}  // namespace tv::platform
