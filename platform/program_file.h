// This program's own file and arguments, and whether two paths name the
// same file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace tv::platform {

// The full path of the running program's file.
Result<std::filesystem::path> executablePath();

// The arguments after the program's name, as UTF-8 texts (on Windows read
// from the wide command line, so names outside the ANSI code page survive).
std::vector<std::string> programArguments(int argc, char** argv);

// True when both paths exist and name the same file (same volume or device
// and the same file identity), whatever the spelling of the paths.
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tv::platform
