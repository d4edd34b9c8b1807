// Environment variables.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tv::platform {

// The variable's value; nullopt when it is not set or empty.
std::optional<std::string> getEnv(const char* name);
// The same, as a path (on Windows read as wide text).
std::optional<std::filesystem::path> getEnvPath(const char* name);

}  // namespace tv::platform

namespace tv::platform {

// Sets (or, with an empty value, removes) a variable of this process.
void setEnv(const char* name, const std::string& value);

}  // namespace tv::platform
