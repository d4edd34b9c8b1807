#include "agent/service/places.h"

#include "platform/env.h"
#include "platform/places.h"

namespace tv {

std::filesystem::path dataDir() {
  if (auto dir = platform::getEnvPath("TARVENHOLD_DIR")) return *dir;
  return platformDataDir();
}

std::filesystem::path platformDataDir() { return platform::productDataRoot() / "agent"; }

std::filesystem::path installPath() { return platform::agentInstallPath(); }

}  // namespace tv
