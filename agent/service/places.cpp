#include "agent/service/places.h"

#include "platform/env.h"
#include "platform/places.h"
#include "platform/service.h"

namespace tv {
namespace fs = std::filesystem;

std::filesystem::path dataDir() {
  if (auto dir = platform::getEnvPath("TARVENHOLD_DIR")) return *dir;
  return platformDataDir();
}

std::filesystem::path platformDataDir() { return platform::productDataRoot() / "agent"; }

std::filesystem::path installPath() {
  // The installer's copy is the one it updates and removes: a second one
  // under ProgramFiles would be left behind.
  fs::path folder = platform::installerFolder();
  if (!folder.empty()) return folder / defaultInstallPath().filename();
  return defaultInstallPath();
}

std::filesystem::path defaultInstallPath() { return platform::agentInstallPath(); }

}  // namespace tv
