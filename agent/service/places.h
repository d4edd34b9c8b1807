// Where the agent keeps its files and where it is installed.
#pragma once

#include <filesystem>

namespace tv {

// TARVENHOLD_DIR when set and not empty, else platformDataDir().
std::filesystem::path dataDir();
// The product's data folder, then "agent": on Windows under ProgramData, on
// Linux /var/lib/tarvenhold/agent.
std::filesystem::path platformDataDir();
// The installed program file: on Windows under ProgramFiles, on Linux
// /usr/local/lib/tarvenhold/tarvenhold-agent.
std::filesystem::path installPath();

}  // namespace tv
