// Opening a branch's main server in the Remote Desktop client, and web pages.
#include "desktop/bridge.h"

#include <chrono>
#include <thread>

#include "base/paths.h"
#include "base/text.h"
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

// Decimal digits without a leading zero ("0" itself allowed) and at most max.
bool decimalAtMost(std::string_view s, unsigned long max) {
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
  unsigned long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  return n <= max;
}

// "host:port": host a plain dotted IPv4 address in 127.0.0.0/8, port 1 to 65535.
bool loopbackHostPort(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = address.substr(0, colon), port = address.substr(colon + 1);
  if (!decimalAtMost(port, 65535) || port == "0") return false;
  // Four dotted numbers, the first 127: written plainly, so that no reader
  // takes a part for octal or hexadecimal.
  for (int part = 0; part < 4; ++part) {
    size_t dot = part < 3 ? host.find('.') : host.size();
    if (dot == std::string_view::npos) return false;
    std::string_view number = host.substr(0, dot);
    if (!decimalAtMost(number, 255) || (part == 0 && number != "127")) return false;
    host.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return host.empty();
}

}  // namespace

Result<RdpFile> rdpFile(const Membership& m) {
  // The address comes from whatever answers on the service's port: the
  // branch's forward is always on this computer, and anything else (another
  // host, or line breaks that add settings to the file) is refused.
  if (!loopbackHostPort(m.RDPAddress)) {
    return fail("the Remote Desktop address the Tarvenhold service gave is not one on this computer, so the "
                "connection was not opened");
  }
  RdpFile f;
  f.serverName = m.Config.ServerName.empty() ? "Main server" : m.Config.ServerName;
  const std::string lines[] = {
      "full address:s:" + m.RDPAddress,
      "prompt for credentials:i:1", "authentication level:i:0", "enablecredsspsupport:i:1",
      "redirectprinters:i:1",       "redirectclipboard:i:1",    "audiomode:i:2",
      "screen mode id:i:2",         "autoreconnection enabled:i:1", "networkautodetect:i:1",
      "bandwidthautodetect:i:1",
  };
  for (const std::string& line : lines) {
    // One setting a line: a line break or other control character inside a
    // text would start a setting of its own.
    if (hasControlCharacter(line)) return fail("a setting of the connection file holds a control character");
    f.content += line + "\r\n";
  }
  return f;
}

Result<void> Bridge::OpenServer(const std::string& id) {
  Membership m = TV_TRY(membership(id));
  if (m.Role != "branch" || m.RDPAddress.empty()) return fail("this device is the main server of that business");
  if (m.Config.ServerAddress.empty()) return fail("the main server hasn't come online yet");
  RdpFile file = TV_TRY(rdpFile(m));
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
