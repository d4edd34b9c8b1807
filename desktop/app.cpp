#include "desktop/app.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/json.h"
#include "base/task_group.h"
#include "build_config.h"
#include "desktop/page_assets.h"
#include "desktop/page_calls.h"
#include "desktop/tray.h"
#include "platform/window_shell.h"

namespace tv::desktop {
namespace {

// Sleeps that end early once the app quits.
class StopSignal {
 public:
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  // False when the app quit before the time was up.
  bool sleep(Duration d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [&] { return stopped_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The tray's words and menu, drawn by the window shell. Menu actions run on
// workers: switching and opening wait for the agent.
class ShellTray final : public Tray, public TrayMenu {
 public:
  ShellTray(platform::WindowShell& shell, TaskGroup& work) : shell_(shell), work_(work) {}

  void setTooltip(const std::string& text) override { shell_.setTrayTooltip(text); }
  TrayMenu& menu() override { return *this; }
  void menuChanged() override { shell_.setTrayMenu(std::move(items_)); }

  void clear() override {
    items_.clear();
    open_.clear();
  }
  void addItem(const std::string& label, bool enabled, std::function<void()> action) override {
    platform::ShellMenuItem item{.label = label, .enabled = enabled};
    if (action) {
      item.action = [this, action = std::move(action)] { work_.go(action); };
    }
    current().push_back(std::move(item));
  }
  void addSeparator() override { current().push_back({.separator = true}); }
  void beginSubmenu(const std::string& label) override {
    current().push_back({.label = label});
    open_.push_back(current().size() - 1);
  }
  void endSubmenu() override {
    if (!open_.empty()) open_.pop_back();
  }

 private:
  // The list that items go into: the innermost open submenu's, else the top.
  std::vector<platform::ShellMenuItem>& current() {
    auto* list = &items_;
    for (size_t i : open_) list = &(*list)[i].submenu;
    return *list;
  }

  platform::WindowShell& shell_;
  TaskGroup& work_;
  std::vector<platform::ShellMenuItem> items_;
  std::vector<size_t> open_;  // the open submenus, by their index in their list
};

}  // namespace

AppOptions appOptions(const std::vector<std::string>& args) {
  AppOptions o;
  for (const auto& a : args) {
    if (a == "--background") o.background = true;
  }
  return o;
}

int runApp(AppOptions opts) {
  // Both live until the process ends: workers may still use them after quit.
  static TaskGroup* work = new TaskGroup;
  auto* bridge = new Bridge(opts.bridge);
  const bool dev = bridge->appVersion() == "dev";

  platform::WindowShell* shellPtr = nullptr;
  platform::ShellOptions so;
  so.appId = "com.vemora.tarvenhold";
  so.name = "Tarvenhold";
  so.description = "Connects this device to its business's main server.";
  so.width = 460;
  so.height = 680;
  so.minWidth = 400;
  so.minHeight = 520;
  so.background = 0xF4F6F9FF;
  so.startHidden = opts.background;
  so.inspector = dev;
  so.assets = pageAsset;
  so.iconPng = trayIconPng();
  so.iconIco = trayIconIco();
  so.onCall = [bridge](const std::string& method, const std::string& args, platform::ShellOptions::Reply reply) {
    work->go([bridge, method, args, reply = std::move(reply)] {
      auto r = callBridge(*bridge, method, args);
      reply(r.has_value(), r ? *r : r.error().text());
    });
  };
  // The show action: the window up and in front, and a fresh state.
  so.onShowRequest = [&shellPtr, bridge] {
    if (!shellPtr) return;
    shellPtr->showWindow();
    work->go([bridge] { bridge->refresh(); });
  };
  auto* shell = platform::newWindowShell(std::move(so)).release();
  shellPtr = shell;

  auto* tray = new ShellTray(*shell, *work);
  TrayShell actions{
      .show = [shell, bridge] {
        shell->showWindow();
        bridge->refresh();
      },
      .quit = [shell] { shell->quit(); },
      .errorBox = [shell](const std::string& title, const std::string& message) { shell->errorBox(title, message); },
  };
  auto* presenter = new TrayPresenter(*tray, *bridge, actions);
  bridge->setListener([shell, presenter](const Snapshot& s) {
    shell->emit("state", dumpJson(toJson(s), false));
    presenter->show(s);
  });
  presenter->start();

  // The loops are not waited for at quit either: a request in flight ends
  // with the process.
  auto* stop = new StopSignal;
  work->go([bridge, stop, every = opts.refreshEvery] {
    do {
      bridge->refresh();
    } while (stop->sleep(every));
  });
  work->go([bridge, stop, first = opts.updateFirst, every = opts.updateEvery] {
    if (!stop->sleep(first)) return;
    do {
      bridge->checkForUpdate();
    } while (stop->sleep(every));
  });
  work->go([bridge, stop, dev, after = opts.firstRunAfter] {
    if (!stop->sleep(after) || dev) return;
    if (bridge->firstRun()) (void)bridge->SetLaunchAtLogin(true);
  });

  auto ran = shell->run();
  shellPtr = nullptr;
  stop->stop();
  if (!ran) {
    std::fprintf(stderr, "Tarvenhold: %s\n", ran.error().text().c_str());
    return 1;
  }
  return *ran;
}

}  // namespace tv::desktop
