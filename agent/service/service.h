// Running the agent as its service, and the settings the service manager is
// given for it.
#pragma once

#include <filesystem>

#include "platform/service.h"

namespace tv {

inline constexpr const char* kServiceName = "TarvenholdAgent";

// The service's settings with the program file it runs.
platform::ServiceSettings serviceSettings(const std::filesystem::path& program);

// Runs the service (command "run") with the data directory until it is
// stopped; gives the process's exit code.
int runService(const std::filesystem::path& dir);

}  // namespace tv
