#include "platform/remote_desktop.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/posix/spawn.h"

namespace tv::platform {
namespace fs = std::filesystem;

namespace {

// The command that opens a connection file, without the file; nullopt when
// no usable client is installed.
std::optional<std::vector<std::string>> clientCommand() {
  if (auto remmina = posix::findProgram("remmina"); !remmina.empty()) {
    return std::vector<std::string>{remmina.string(), "-c"};
  }
  fs::path freerdp = posix::findProgram("xfreerdp3");
  if (freerdp.empty()) freerdp = posix::findProgram("xfreerdp");
  fs::path terminal = posix::findProgram("x-terminal-emulator");
  if (!freerdp.empty() && !terminal.empty()) {
    return std::vector<std::string>{terminal.string(), "-e", freerdp.string()};
  }
  return std::nullopt;
}

}  // namespace

bool remoteDesktopAvailable() { return clientCommand().has_value(); }

Result<void> openRemoteDesktop(const fs::path& connectionFile) {
  auto command = clientCommand();
  if (!command) return fail("no Remote Desktop client is installed (Remmina, or FreeRDP with a terminal)");
  command->push_back(fs::absolute(connectionFile).string());
  return posix::startDetached(*command);
}

}  // namespace tv::platform
