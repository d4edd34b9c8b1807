/*
 * Turns a service snapshot into the tray's tooltip and menu. trayName flattens and shortens names
 * from the service, and phaseText reduces each membership to one status word. buildTrayMenu lays
 * out the status lines and per-business actions, which call the bridge. trayMenuKey strings
 * together the fields the menu is built from, so TrayPresenter sets the tooltip on every snapshot
 * but clears and refills the menu only when the key differs from the last one. Item actions hold
 * the bridge by reference, so it must outlive the menu.
 */
#include "desktop/tray.h"

#include "base/format.h"
#include "base/text.h"

namespace tv::desktop {

namespace {

// Servers count as connected too, since an online server's status word is "Serving branches".
bool connected(const Membership& m) {
  std::string word = phaseText(m);
  return word == "Connected" || word == "Serving branches";
}

// "1 business", "3 businesses".
std::string count(size_t n, std::string_view one, std::string_view many) {
  // The singular is used only for exactly 1, so 0 reads "0 businesses".
  return sprintf("%d %s", n, n == 1 ? one : many);
}

// The items of one membership: into the menu as it is, or into its submenu.
void addMembershipItems(TrayMenu& menu, Bridge& bridge, const TrayShell& shell, const Snapshot& s, const Membership& m,
                        bool inSubmenu) {
  // Copied so that the actions capture the id by value and stay valid after the snapshot is gone.
  const std::string id = m.ID;
  // Inside its submenu the business is named by the submenu already.
  const std::string whose = inSubmenu ? std::string() : sprintf(" %s", trayName(m.BusinessName));
  // A paused membership of either role offers only Switch on. An unpaused server gets no items
  // here, in line with hasItems.
  if (m.Paused) {
    menu.addItem("Switch on" + whose, true, [&bridge, id] { (void)bridge.SetOn(id, true); });
  } else if (m.Role == "branch") {
    std::string server = m.Config.ServerName.empty() ? "main server" : trayName(m.Config.ServerName);
    // Enabled only when a Remote Desktop client is available and the branch knows its server's
    // address. The shell is captured by copy and the bridge by reference.
    menu.addItem("Open " + server, s.RemoteClient && !m.Config.ServerAddress.empty(), [&bridge, shell, id, server] {
      if (auto r = bridge.OpenServer(id); !r && shell.errorBox) shell.errorBox("Couldn't open " + server, r.error().text());
    });
    // The hint follows Open as a disabled line, inside the business's submenu when there is one.
    if (!s.RemoteClient) menu.addItem(remoteClientHint(s), false, nullptr);
    menu.addItem("Switch off" + whose, true, [&bridge, id] { (void)bridge.SetOn(id, false); });
  }
}

// Whether the membership has items of its own beside its status line.
bool hasItems(const Membership& m) { return m.Paused || m.Role == "branch"; }

}  // namespace

// Example with 41 ASCII letters. At index 39 chars is 39, so cut becomes 39. The 41st letter
// pushes chars past 40, the line is cut to 39 bytes, and the ellipsis makes 40 characters. Exactly
// 40 characters never pass the limit and come back whole.
std::string trayName(std::string_view name) {
  std::string line = oneLine(name);
  // Characters are counted by their first bytes: a UTF-8 continuation byte
  // (10xxxxxx) never starts one, so the cut falls between characters.
  size_t chars = 0, cut = line.size();
  for (size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (chars == kTrayNameChars - 1) cut = i;
    if (++chars > kTrayNameChars) {
      // No space left before the ellipsis.
      while (cut > 0 && line[cut - 1] == ' ') --cut;
      line.resize(cut);
      return line.append("\u2026");
    }
  }
  return line;
}

// The checks run in priority order. Paused beats any phase. A branch's server is judged by its
// address and online flag before reachability, so an offline server reads as waiting rather than
// unreachable.
std::string phaseText(const Membership& m) {
  const auto& phase = m.Status.Phase;
  if (m.Paused) return "Switched off";
  if (phase == "error") return "Reconnecting";
  if (phase != "online") return "Connecting";
  if (m.Role != "branch") return "Serving branches";
  if (m.Config.ServerAddress.empty() || !m.Config.ServerOnline) return "Waiting for the main server";
  if (m.Status.ServerReachable == false) return "Can't reach the main server";
  return "Connected";
}

// A service problem outranks everything, then a stopped service, then having no memberships.
std::string trayTooltip(const Snapshot& s) {
  if (!s.ServiceProblem.empty()) return "Tarvenhold: " + oneLine(s.ServiceProblem);
  if (!s.ServiceRunning) return "Tarvenhold: service not running";
  if (!s.Service || s.Service->Memberships.empty()) return "Tarvenhold: not set up yet";
  const auto& members = s.Service->Memberships;
  std::string text = "Tarvenhold";
  if (members.size() < kTraySubmenusFrom) {
    // Names come from the service: one line each, whatever they hold.
    for (const auto& m : members) text += sprintf("\n%s: %s", trayName(m.BusinessName), phaseText(m));
    return text;
  }
  // Offline is the remainder: neither paused nor connected. Example: three shops with one paused,
  // one server and one waiting branch give "5 businesses: 3 connected, 1 offline, 1 switched off".
  // Parts with a zero count are left out.
  size_t on = 0, off = 0;
  for (const auto& m : members) {
    if (m.Paused) {
      ++off;
    } else if (connected(m)) {
      ++on;
    }
  }
  std::vector<std::string> parts;
  if (on) parts.push_back(sprintf("%d connected", on));
  if (members.size() - on - off) parts.push_back(sprintf("%d offline", members.size() - on - off));
  if (off) parts.push_back(sprintf("%d switched off", off));
  text += sprintf("\n%s:", count(members.size(), "business", "businesses"));
  // Only the first part follows the colon with a plain space; the later ones are joined by commas.
  for (size_t i = 0; i < parts.size(); ++i) text += sprintf(i ? ", %s" : " %s", parts[i]);
  return text;
}

// A change the key doesn't hold, such as a new heartbeat, yields the same key and so leaves the
// menu as it is.
std::string trayMenuKey(const Snapshot& s) {
  std::string key = sprintf("%v|%s|", s.ServiceRunning, s.ServiceProblem);
  // Without a running service the menu lists no memberships, so client and platform stay out of
  // the key as well.
  if (!s.ServiceRunning || !s.Service) return key;
  key += sprintf("%v|%s|", s.RemoteClient, s.Platform);
  for (const auto& m : s.Service->Memberships) {
    key += sprintf("%s|%s|%s|%s|%s|%v;", m.ID, m.Role, phaseText(m), trayName(m.BusinessName),
                   trayName(m.Config.ServerName), !m.Config.ServerAddress.empty());
  }
  return key;
}

std::string remoteClientHint(const Snapshot& s) {
  if (s.Platform == "linux") return "Install a Remote Desktop client: sudo apt install remmina";
  return "Get Windows App to open the server";
}

void buildTrayMenu(TrayMenu& menu, Bridge& bridge, const TrayShell& shell, const Snapshot& s) {
  // Each call builds the whole menu again from empty.
  menu.clear();
  if (!s.ServiceProblem.empty()) {
    menu.addItem(oneLine(s.ServiceProblem), false, nullptr);
  } else if (!s.ServiceRunning) {
    menu.addItem("Tarvenhold service isn't running", false, nullptr);
  } else if (s.Service && !s.Service->Memberships.empty()) {
    const auto& members = s.Service->Memberships;
    // Many businesses: one submenu each, so the menu stays a short list.
    const bool submenus = members.size() >= kTraySubmenusFrom;
    bool first = true;
    for (const auto& m : members) {
      std::string status = trayName(m.BusinessName) + ": " + phaseText(m);
      if (submenus) {
        // A business without items, such as an online server, stays a plain disabled line even
        // when the others get submenus.
        if (!hasItems(m)) {
          menu.addItem(status, false, nullptr);
          continue;
        }
        menu.beginSubmenu(status);
        addMembershipItems(menu, bridge, shell, s, m, true);
        menu.endSubmenu();
        continue;
      }
      // In the flat layout a separator goes between businesses, never before the first one.
      if (!first) menu.addSeparator();
      first = false;
      menu.addItem(status, false, nullptr);
      addMembershipItems(menu, bridge, shell, s, m, false);
    }
  } else {
    menu.addItem("Not connected to a business yet", false, nullptr);
  }
  // Every menu, whatever the state, ends with a separator and the two enabled app entries.
  menu.addSeparator();
  menu.addItem("Show Tarvenhold", true, shell.show);
  menu.addItem("Quit Tarvenhold", true, shell.quit);
}

TrayPresenter::TrayPresenter(Tray& tray, Bridge& bridge, TrayShell shell)
    : tray_(tray), bridge_(bridge), shell_(std::move(shell)) {}

void TrayPresenter::start() {
  tray_.setTooltip("Tarvenhold");
  // key_ stays empty here, and no real key is empty because each starts with true or false. So the
  // first show() always rebuilds.
  buildTrayMenu(tray_.menu(), bridge_, shell_, Snapshot{});
  tray_.menuChanged();
}

void TrayPresenter::show(const Snapshot& s) {
  tray_.setTooltip(trayTooltip(s));
  std::string key = trayMenuKey(s);
  // Tooltip text changes alone never rebuild the menu.
  if (key == key_) return;
  key_ = std::move(key);
  buildTrayMenu(tray_.menu(), bridge_, shell_, s);
  tray_.menuChanged();
}

}  // namespace tv::desktop
