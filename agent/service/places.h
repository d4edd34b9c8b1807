// Where the agent keeps its files and where it is installed.
#pragma once

#include <filesystem>

namespace tv {

// TARVENHOLD_DIR when set and not empty, else platformDataDir().
std::filesystem::path dataDir();
// The product's data folder, then "agent": on Windows under ProgramData, on
// Linux /var/lib/tarvenhold/agent.
std::filesystem::path platformDataDir();
// The program file the service runs: on Windows the agent in the folder the
// installer put the programs in, else (no installer, or Linux)
// defaultInstallPath().
std::filesystem::path installPath();
// Where install copies the agent without an installer: on Windows under
// ProgramFiles, on Linux /usr/local/lib/tarvenhold/tarvenhold-agent.
std::filesystem::path defaultInstallPath();

}  // namespace tv
