// The tray icon's words and menu, as functions of a snapshot. The window
// shell's tray implements TrayMenu and Tray; TrayPresenter keeps them in step
// with the bridge's snapshots.
#pragma once

#include <functional>
#include <string>

#include "desktop/bridge.h"
#include "desktop/snapshot.h"

namespace tv::desktop {

// The status word of one membership.
std::string phaseText(const Membership& m);
// One line per business, or what keeps the app from showing any.
std::string trayTooltip(const Snapshot& s);
// Changes exactly when the menu must be built again.
std::string trayMenuKey(const Snapshot& s);

class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
  virtual void clear() = 0;
  // An item; a disabled one is shown but can't be clicked. The action runs
  // on the window shell's click.
  virtual void addItem(const std::string& label, bool enabled, std::function<void()> action) = 0;
  virtual void addSeparator() = 0;
};

// What the menu's items ask of the window shell.
struct TrayShell {
  std::function<void()> show;  // show the window, focus it, refresh
  std::function<void()> quit;  // quit the application on the UI thread
  std::function<void(const std::string& title, const std::string& message)> errorBox;
};

// Refills the menu for the snapshot.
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
