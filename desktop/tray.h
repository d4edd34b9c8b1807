// The tray icon's words and menu, as functions of a snapshot. The window
// shell's tray implements TrayMenu and Tray; TrayPresenter keeps them in step
// with the bridge's snapshots.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "desktop/bridge.h"
#include "desktop/snapshot.h"

namespace tv::desktop {

// A name from the service as the tray shows it: on one line, and at most
// kTrayNameChars characters (a longer one is cut, never inside a character,
// and ends in "…").
inline constexpr size_t kTrayNameChars = 40;
std::string trayName(std::string_view name);
// From this many businesses on, each business's items go into a submenu of
// its own and the tooltip sums the businesses up.
inline constexpr size_t kTraySubmenusFrom = 4;

// The status word of one membership.
std::string phaseText(const Membership& m);
// One line per business (a summary from kTraySubmenusFrom businesses on), or
// what keeps the app from showing any.
std::string trayTooltip(const Snapshot& s);
// Changes exactly when the menu must be built again.
std::string trayMenuKey(const Snapshot& s);
// The hint under "Open <server>" when no Remote Desktop client can run.
std::string remoteClientHint(const Snapshot& s);

class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
  virtual void clear() = 0;
  // An item; a disabled one is shown but can't be clicked. The action runs
  // on the window shell's click.
  virtual void addItem(const std::string& label, bool enabled, std::function<void()> action) = 0;
  virtual void addSeparator() = 0;
  // Items and separators added from here until endSubmenu() go into a
  // submenu shown under the label.
  virtual void beginSubmenu(const std::string& label) = 0;
  virtual void endSubmenu() = 0;
};

// What the menu's items ask of the window shell.
struct TrayShell {
  std::function<void()> show;  // show the window, focus it, refresh
  std::function<void()> quit;  // quit the application on the UI thread
  std::function<void(const std::string& title, const std::string& message)> errorBox;
};

// Refills the menu for the snapshot: each business's status line and its
// items ("Open <server>", "Switch off <business>", "Switch on <business>");
// from kTraySubmenusFrom businesses on, the status line is a submenu holding
// the items (a business with none, a main server, keeps a plain line). Without
// a Remote Desktop client, "Open" is disabled and followed by what to install.
void buildTrayMenu(TrayMenu& menu, Bridge& bridge, const TrayShell& shell, const Snapshot& s);

class Tray {
 public:
  virtual ~Tray() = default;
  virtual void setTooltip(const std::string& text) = 0;
  virtual TrayMenu& menu() = 0;
  // The menu was refilled.
  virtual void menuChanged() = 0;
};

// Sets the tooltip for every snapshot and rebuilds the menu only when its
// key changed. Called from the bridge's listener, one snapshot at a time.
class TrayPresenter {
 public:
  TrayPresenter(Tray& tray, Bridge& bridge, TrayShell shell);
  // The tray at start: tooltip "Tarvenhold", the menu of an empty snapshot.
  void start();
  void show(const Snapshot& s);

 private:
  Tray& tray_;
  Bridge& bridge_;
  TrayShell shell_;
  std::string key_;  // the key of the menu as last built
};

}  // namespace tv::desktop
