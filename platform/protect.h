// Folders that only the system and its administrators may open.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace tv::platform {

// Creates the folder with any missing parents and restricts it: on Windows a
// protected access list (nothing inherited from the parent) that gives full
// access to the local system account and the Administrators group, inherited
// by everything inside; on POSIX mode 0700 and, when running as root, owner
// and group root. A folder made here is restricted from the moment it exists;
// an existing folder is tightened again.
Result<void> protectDir(const std::filesystem::path& dir);

}  // namespace tv::platform
