// Finding and starting programs for the desktop facilities of POSIX.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tv::platform::posix {

// The program on the search path (PATH, else the usual folders); empty when
// there is none. A name with a slash is taken as it is when executable.
std::filesystem::path findProgram(std::string_view name);

// Starts argv[0] (a full path) with the arguments in a session of its own
// (so without a controlling terminal), standard input and output on
// /dev/null, standard error this process's, signals as a fresh program has
// them. The caller waits for the process or hands it to startDetached's reaper.
Result<pid_t> spawnInOwnSession(const std::vector<std::string>& argv);

// spawnInOwnSession without waiting: the process is reaped in the background.
Result<void> startDetached(const std::vector<std::string>& argv);

}  // namespace tv::platform::posix
