// Administrator rights of this process, and starting a program with them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace tv::platform {

// True when the process runs with administrator rights: an elevated access
// token on Windows, the root user on POSIX.
bool isElevated();

// Whether an elevated process carries the environment of the user who
// started it, which that user's unelevated programs can write: true on
// Windows (same-user elevation reads HKCU\Environment); false on POSIX, where
// pkexec gives a clean environment and root's own is root's.
bool elevationKeepsUserEnvironment();

// Starts the program with administrator rights after asking the user, with
// the argument text as its command line and its own folder as the working
// directory. On Windows the shell's "runas" prompt starts it and nothing is
// waited for (the result is nullopt); on POSIX pkexec asks, the program runs
// in this console and its exit code is the result. A declined prompt is an
// error.
Result<std::optional<int>> runElevated(const std::filesystem::path& program, const std::string& arguments);

}  // namespace tv::platform
