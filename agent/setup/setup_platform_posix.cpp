// The setup step's places and programs on Linux.
#include "agent/setup/server_setup.h"

namespace tv {

// As on Windows the product folder is the parent of the agent's default data
// directory; it is not moved by TARVENHOLD_DIR, since the carried scripts
// look for their files there.
std::filesystem::path tvHome() { return "/var/lib/tarvenhold"; }

// PowerShell 7 where an administrator installed it; looked up on the search path.
std::filesystem::path powershellProgram() { return "pwsh"; }

SetupOptions defaultSetupOptions() { return posixShellSetup(); }

}  // namespace tv
