// What the app asks of the system, as replaceable functions: the window shell
// of the next layer may take over opening addresses and launch at login, and
// tests put stand-ins in place of the elevation prompt or the client.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tv::desktop {

struct Facilities {
  // Runs the agent with administrator rights and waits for it (the error's
  // code() is one of platform::kAdmin...).
  std::function<Result<void>(const std::filesystem::path& agent, const std::vector<std::string>& args)> runAsAdmin;
  std::function<Result<void>(const std::string& url)> openURL;
  std::function<Result<void>(const std::filesystem::path& connectionFile)> openRemoteDesktop;
  std::function<bool()> remoteClientAvailable;
  std::function<Result<std::filesystem::path>()> configDir;
  // Where the result files of administrator steps go.
  std::function<Result<std::filesystem::path>()> scratchDir;
  std::function<Result<bool>()> launchAtLogin;
  std::function<Result<void>(bool on)> setLaunchAtLogin;
  std::function<std::string()> hostName;
  // The agent's program file: beside the app's own.
  std::function<std::filesystem::path()> agentPath;
};

// The real ones of this system.
Facilities systemFacilities();

}  // namespace tv::desktop
