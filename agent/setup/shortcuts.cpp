#include "agent/setup/shortcuts.h"

#include <atomic>
#include <system_error>

#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "shared/safe_name.h"

namespace tv {
namespace fs = std::filesystem;

std::optional<fs::path> publicDesktop() {
  auto pub = platform::getEnvPath("PUBLIC");
  if (!pub) return std::nullopt;
  return *pub / "Desktop";
}

Result<void> checkRdpFileBody(std::string_view body) {
  while (!body.empty()) {
    size_t end = body.find("\r\n");
    std::string_view line = body.substr(0, end);
    // One setting a line: a line break or other control character inside a
    // text would start a setting of its own.
    if (hasControlCharacter(line)) return fail(sprintf("the setting %q holds a control character", line));
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 2);
  }
  return {};
}

std::map<std::string, std::string> branchShortcutNames(const Membership& m) {
  std::string server = m.Config.ServerName.empty() ? "Main server" : m.Config.ServerName;
  std::string name = safeName(server) + " - " + safeName(m.BusinessName) + ".rdp";
  // The names from the portal go only into the file name (safeName leaves no
  // control character there); the settings are the agent's own.
  std::string body;
  for (const std::string& line : {
           "full address:s:" + loopbackAddress(m.Slot) + ":13389",
           std::string("prompt for credentials:i:1"),
           std::string("authentication level:i:0"),
           std::string("enablecredsspsupport:i:1"),
           std::string("redirectprinters:i:1"),
           std::string("redirectclipboard:i:1"),
           std::string("drivestoredirect:s:"),
           std::string("audiomode:i:2"),
           std::string("screen mode id:i:2"),
           std::string("autoreconnection enabled:i:1"),
           std::string("networkautodetect:i:1"),
           std::string("bandwidthautodetect:i:1"),
       }) {
    body += line;
    body += "\r\n";
  }
  return {{name, body}};
}

namespace {

// Without a shared desktop there is nowhere to put shortcuts; say so once.
void noDesktop(const Logf& logf) {
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) {
    logf("desktop shortcuts: PUBLIC is not set, so there is no shared desktop to put them on");
  }
}

}  // namespace

namespace {

// Deletes the business's shortcuts except those named in `spare`. The suffix
// is compared as it is: no character of a name acts as a wildcard.
void removeShortcutsOf(const fs::path& desktop, const Membership& m, const std::set<std::string>& spare) {
  std::string suffix = " - " + safeName(m.BusinessName) + ".rdp";
  std::error_code ec;
  for (fs::directory_iterator it(desktop, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = pathToUtf8(it->path().filename());
    if (name.ends_with(suffix) && !spare.count(name)) {
      std::error_code rmErr;
      fs::remove(it->path(), rmErr);
    }
  }
}

}  // namespace

Result<List<Check>> setupBranchIn(const std::optional<fs::path>& desktop, const Membership& m, const Logf& logf,
                                  const std::set<std::string>& keep) {
  if (!desktop) {
    noDesktop(logf);
    return List<Check>(std::vector<Check>{});
  }
  auto files = branchShortcutNames(m);

  // Shortcuts of this business under another server name are stale.
  std::set<std::string> spare = keep;
  for (const auto& [name, body] : files) spare.insert(name);
  removeShortcutsOf(*desktop, m, spare);

  for (const auto& [name, body] : files) {
    if (auto checked = checkRdpFileBody(body); !checked) {
      logf("desktop shortcut %s: %v", name, checked.error());
      continue;
    }
    fs::path p = *desktop / pathFromUtf8(name);
    std::error_code permErr;
    // A read-only file from before is replaced like any other.
    if (fs::exists(p, permErr)) fs::permissions(p, fs::perms::owner_write, fs::perm_options::add, permErr);
    if (auto w = platform::writeFileSynced(p, body, 0644); !w) {
      logf("desktop shortcut %s: %v", name, w.error());
    }
  }
  return List<Check>(std::vector<Check>{});
}

void removeBranchShortcutsIn(const std::optional<fs::path>& desktop, const Membership& m,
                             const std::set<std::string>& keep) {
  // A server name stored while the agent was switched off may have left a
  // shortcut under an older name, leading to an address a later join reuses.
  if (desktop) removeShortcutsOf(*desktop, m, keep);
}

Result<List<Check>> setupBranch(const Membership& m, const Logf& logf, const std::set<std::string>& keep) {
  return setupBranchIn(publicDesktop(), m, logf, keep);
}

void removeBranchShortcuts(const Membership& m, const Logf&, const std::set<std::string>& keep) {
  removeBranchShortcutsIn(publicDesktop(), m, keep);
}

}  // namespace tv
