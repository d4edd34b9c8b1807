// Where the agent keeps its data and its installed program file.
#pragma once

#include <filesystem>

namespace tv::platform {

// The product's folder for system-wide data: on Windows the folder named by
// ProgramData, then "Tarvenhold"; on POSIX /var/lib/tarvenhold.
std::filesystem::path productDataRoot();

// Where the installed agent's program file lives: on Windows the folder
// named by ProgramFiles, then "Tarvenhold\tarvenhold-agent.exe"; on POSIX
// /usr/local/lib/tarvenhold/tarvenhold-agent.
std::filesystem::path agentInstallPath();

// Where the system's own package of the product puts the agent: on POSIX
// /usr/lib/tarvenhold/tarvenhold-agent; empty on Windows, whose installer
// leaves the service to the agent.
std::filesystem::path packagedAgentPath();

}  // namespace tv::platform
