#include "platform/env.h"

#include <cstdlib>

namespace tv::platform {

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> getEnvPath(const char* name) {
  auto v = getEnv(name);
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}

}  // namespace tv::platform

namespace tv::platform {

void setEnv(const char* name, const std::string& value) {
  if (value.empty()) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value.c_str(), 1);
  }
}

}  // namespace tv::platform
