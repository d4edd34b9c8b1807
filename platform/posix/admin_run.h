// The two ways runAsAdmin runs a program on POSIX, apart so that tests can
// take the pkexec way whoever runs them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace tv::platform::posix {

// The program through pkexec (found on the search path), waited for. pkexec's
// exit code 126 (prompt dismissed) is kAdminPromptDeclined, 127 (not
// authorised, or no authentication agent to ask with) kAdminNoPrompt.
Result<void> runThroughPkexec(const std::filesystem::path& program, const std::vector<std::string>& args);
// The program itself, waited for (this process is root already).
Result<void> runDirectly(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace tv::platform::posix
