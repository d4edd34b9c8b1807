// The setup step's places and programs on Windows.
#include "agent/setup/server_setup.h"
#include "platform/env.h"

namespace tv {

std::filesystem::path tvHome() {
  auto programData = platform::getEnvPath("ProgramData");
  return (programData ? *programData : std::filesystem::path(L"C:\\ProgramData")) / "Tarvenhold";
}

std::filesystem::path powershellProgram() {
  auto root = platform::getEnvPath("SystemRoot");
  return (root ? *root : std::filesystem::path(L"C:\\Windows")) / "System32" / "WindowsPowerShell" / "v1.0" /
         "powershell.exe";
}

SetupOptions defaultSetupOptions() { return powershellSetup(); }

}  // namespace tv
