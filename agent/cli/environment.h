// Which commands trust the variables TARVENHOLD_DIR and TARVENHOLD_API.
#pragma once

#include <string_view>

namespace tv::cli {

// Whether the command honours TARVENHOLD_DIR (data directory) and
// TARVENHOLD_API (local API address). elevated: the process runs elevated
// with the environment of the user who started it, which any program of that
// user can change (Windows: HKCU\Environment; see
// platform::elevationKeepsUserEnvironment). The commands an administrator
// prompt starts ("admin", "install", "uninstall", no command) then ignore
// both in a release build, so that the administrator token is read from the
// service's own folder and sent only to the service's own address. A
// development build (version "dev") and any other run honour them. "run" is
// started by the service manager, whose environment no user writes, and
// "status" sends no secret.
bool honoursTestVariables(std::string_view command, bool elevated, bool devBuild);

// Removes both variables from this process when the command doesn't honour
// them, so that everything after reads the defaults.
void applyVariableRule(std::string_view command, bool elevated, bool devBuild);

}  // namespace tv::cli
