/*
 * Fills a Facilities with this system's platform functions. The launch-at-login pair and agentPath
 * are lambdas that first look up the running program's own path, so all of them refer to the
 * program that is actually running.
 */
#include "desktop/facilities.h"

#include "platform/admin_run.h"
#include "platform/autostart.h"
#include "platform/browser.h"
#include "platform/host.h"
#include "platform/program_file.h"
#include "platform/remote_desktop.h"
#include "platform/user_folders.h"

namespace tv::desktop {
namespace fs = std::filesystem;

namespace {

// The single login entry that the check, enable and disable calls all pass, so they address the
// same registration.
const platform::LoginEntry kLoginEntry{
    .name = "tarvenhold",
    .displayName = "Tarvenhold",
    .description = "Connects this device to its business's main server.",
};

}  // namespace

Facilities systemFacilities() {
  Facilities f;
  f.runAsAdmin = platform::runAsAdmin;
  f.openURL = platform::openInBrowser;
  f.openRemoteDesktop = platform::openRemoteDesktop;
  f.remoteClientAvailable = platform::remoteDesktopAvailable;
  f.configDir = platform::userConfigDir;
  f.scratchDir = platform::userScratchDir;
  f.launchAtLogin = []() -> Result<bool> {
    fs::path self = TV_TRY(platform::executablePath());
    return platform::launchAtLoginEnabled(kLoginEntry, self);
  };
  f.setLaunchAtLogin = [](bool on) -> Result<void> {
    if (!on) return platform::disableLaunchAtLogin(kLoginEntry);
    fs::path self = TV_TRY(platform::executablePath());
    // Enabling adds --background to the arguments the program is started with at login.
    return platform::enableLaunchAtLogin(kLoginEntry, self, {"--background"});
  };
  f.hostName = platform::hostName;
  f.agentPath = [] {
    auto self = platform::executablePath();
    // An unknown program path gives an empty path, not an error.
    if (!self) return fs::path();
    return self->parent_path() / platform::programFileName("tarvenhold-agent");
  };
  return f;
}

}  // namespace tv::desktop
