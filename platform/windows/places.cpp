#include "platform/places.h"

#include "platform/env.h"

namespace tv::platform {
namespace fs = std::filesystem;

fs::path productDataRoot() {
  fs::path base = getEnvPath("ProgramData").value_or(fs::path(L"C:\\ProgramData"));
  return base / L"Tarvenhold";
}

fs::path agentInstallPath() {
  fs::path base = getEnvPath("ProgramFiles").value_or(fs::path(L"C:\\Program Files"));
  return base / L"Tarvenhold" / L"tarvenhold-agent.exe";
}

fs::path packagedAgentPath() { return {}; }

}  // namespace tv::platform
