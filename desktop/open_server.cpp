// Opening a branch's main server in the Remote Desktop client, and web pages.
#include "desktop/bridge.h"

#include <chrono>
#include <thread>

#include "base/paths.h"
#include "platform/fs.h"
#include "shared/safe_name.h"

namespace tv::desktop {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Writes the connection file as a fresh file renamed into place. The page and
// the tray may open the same server at the same moment, both writing the same
// bytes, and Windows refuses a rename onto a file that is open at that moment
// (by the other rename, or by a client reading it): a file that already
// holds these bytes is as good as written, else a few tries follow.
Result<void> writeConnectionFile(const fs::path& path, const std::string& content) {
  Result<void> written;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt) std::this_thread::sleep_for(attempt * 20ms);
    written = platform::writeFileReplacing(path, content, 0600);
    if (written) return written;
    if (auto now = platform::readFile(path); now && *now == content) return {};
  }
  return written;
}

}  // namespace

RdpFile rdpFile(const Membership& m) {
  RdpFile f;
  f.serverName = m.Config.ServerName.empty() ? "Main server" : m.Config.ServerName;
  const char* lines[] = {
      "prompt for credentials:i:1", "authentication level:i:0", "enablecredsspsupport:i:1",
      "redirectprinters:i:1",       "redirectclipboard:i:1",    "audiomode:i:2",
      "screen mode id:i:2",         "autoreconnection enabled:i:1", "networkautodetect:i:1",
      "bandwidthautodetect:i:1",
  };
  f.content = "full address:s:" + m.RDPAddress + "\r\n";
  for (const char* line : lines) f.content += std::string(line) + "\r\n";
  return f;
}

Result<void> Bridge::OpenServer(const std::string& id) {
  Membership m = TV_TRY(membership(id));
  if (m.Role != "branch" || m.RDPAddress.empty()) return fail("this device is the main server of that business");
  if (m.Config.ServerAddress.empty()) return fail("the main server hasn't come online yet");
  RdpFile file = rdpFile(m);
  fs::path dir = TV_TRY(opts_.system.configDir()) / "Tarvenhold" / "Connections";
  TV_CHECK(platform::makeDirs(dir, 0700));
  fs::path path = dir / pathFromUtf8(safeName(m.BusinessName) + " - " + safeName(file.serverName) + ".rdp");
  TV_CHECK(writeConnectionFile(path, file.content));
  return opts_.system.openRemoteDesktop(path);
}

Result<void> Bridge::OpenPortal(const std::string& id) {
  Membership m = TV_TRY(membership(id));
  if (m.PortalURL.starts_with("https://") || m.PortalURL.starts_with("http://")) {
    return opts_.system.openURL(m.PortalURL);
  }
  return fail("no portal address");
}

Result<void> Bridge::GetRemoteClient() { return opts_.system.openURL(opts_.remoteClientPage); }

}  // namespace tv::desktop
