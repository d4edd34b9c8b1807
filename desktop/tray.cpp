#include "desktop/tray.h"

#include "base/format.h"
#include "base/text.h"

namespace tv::desktop {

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

std::string trayTooltip(const Snapshot& s) {
  if (!s.ServiceProblem.empty()) return "Tarvenhold: " + oneLine(s.ServiceProblem);
  if (!s.ServiceRunning) return "Tarvenhold: service not running";
  if (!s.Service || s.Service->Memberships.empty()) return "Tarvenhold: not set up yet";
  std::string text = "Tarvenhold";
  // Names come from the service: one line each, whatever they hold.
  for (const auto& m : s.Service->Memberships) text += "\n" + oneLine(m.BusinessName) + ": " + phaseText(m);
  return text;
}

std::string trayMenuKey(const Snapshot& s) {
  std::string key = sprintf("%v|%s|", s.ServiceRunning, s.ServiceProblem);
  if (!s.ServiceRunning || !s.Service) return key;
  for (const auto& m : s.Service->Memberships) {
    key += sprintf("%s|%s|%s|%s|%v;", m.ID, m.Role, phaseText(m), m.Config.ServerName,
                   !m.Config.ServerAddress.empty());
  }
  return key;
}

void buildTrayMenu(TrayMenu& menu, Bridge& bridge, const TrayShell& shell, const Snapshot& s) {
  menu.clear();
  if (!s.ServiceProblem.empty()) {
    menu.addItem(oneLine(s.ServiceProblem), false, nullptr);
  } else if (!s.ServiceRunning) {
    menu.addItem("Tarvenhold service isn't running", false, nullptr);
  } else if (s.Service && !s.Service->Memberships.empty()) {
    bool first = true;
    for (const auto& m : s.Service->Memberships) {
      if (!first) menu.addSeparator();
      first = false;
      menu.addItem(oneLine(m.BusinessName) + ": " + phaseText(m), false, nullptr);
      const std::string id = m.ID;
      if (m.Paused) {
        menu.addItem("Switch on", true, [&bridge, id] { (void)bridge.SetOn(id, true); });
      } else if (m.Role == "branch") {
        std::string server = m.Config.ServerName.empty() ? "main server" : oneLine(m.Config.ServerName);
        menu.addItem("Open " + server, !m.Config.ServerAddress.empty(), [&bridge, shell, id, server] {
          if (auto r = bridge.OpenServer(id); !r && shell.errorBox) shell.errorBox("Couldn't open " + server, r.error().text());
        });
        menu.addItem("Switch off", true, [&bridge, id] { (void)bridge.SetOn(id, false); });
      }
    }
  } else {
    menu.addItem("Not connected to a business yet", false, nullptr);
  }
  menu.addSeparator();
  menu.addItem("Show Tarvenhold", true, shell.show);
  menu.addItem("Quit Tarvenhold", true, shell.quit);
}

TrayPresenter::TrayPresenter(Tray& tray, Bridge& bridge, TrayShell shell)
    : tray_(tray), bridge_(bridge), shell_(std::move(shell)) {}

void TrayPresenter::start() {
  tray_.setTooltip("Tarvenhold");
  buildTrayMenu(tray_.menu(), bridge_, shell_, Snapshot{});
  tray_.menuChanged();
}

void TrayPresenter::show(const Snapshot& s) {
  tray_.setTooltip(trayTooltip(s));
  std::string key = trayMenuKey(s);
  if (key == key_) return;
  key_ = std::move(key);
  buildTrayMenu(tray_.menu(), bridge_, shell_, s);
  tray_.menuChanged();
}

}  // namespace tv::desktop
