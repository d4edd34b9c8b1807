// The tray's words, its menu key and its menu, with a recording menu.
#include "desktop/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/testing/fake_service.h"
#include "desktop/testing/members.h"

namespace tv::desktop {
namespace {

using testing::branch;
using testing::server;

class RecordingMenu : public TrayMenu {
 public:
  struct Item {
    std::string label;
    bool enabled;
    std::function<void()> action;
  };
  void clear() override { items.clear(); }
  void addItem(const std::string& label, bool enabled, std::function<void()> action) override {
    items.push_back({label, enabled, std::move(action)});
  }
  void addSeparator() override { items.push_back({"---", false, nullptr}); }
  // "label" for enabled items, "(label)" for disabled ones.
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.enabled || i.label == "---" ? i.label : "(" + i.label + ")");
    return out;
  }
  Item& find(const std::string& label) {
    for (auto& i : items) {
      if (i.label == label) return i;
    }
    throw std::runtime_error("no item " + label);
  }
  std::vector<Item> items;
};

Snapshot running(std::vector<Membership> members) {
  Snapshot s;
  s.ServiceRunning = true;
  s.Service = ServiceStatus{};
  s.Service->Memberships = std::move(members);
  return s;
}

TEST(TrayTest, StatusWordOfEachState) {
  auto with = [](Membership m, auto change) {
    change(m);
    return m;
  };
  struct Case {
    Membership m;
    std::string word;
  } cases[] = {
      {branch(), "Connected"},
      {with(branch(), [](auto& m) { m.Status.ServerReachable = true; }), "Connected"},
      {with(branch(), [](auto& m) { m.Status.ServerReachable = false; }), "Can't reach the main server"},
      {with(branch(), [](auto& m) { m.Config.ServerOnline = false; }), "Waiting for the main server"},
      {with(branch(), [](auto& m) { m.Config.ServerAddress.clear(); }), "Waiting for the main server"},
      {server(), "Serving branches"},
      {with(server(), [](auto& m) { m.Status.Phase = "starting"; }), "Connecting"},
      {with(branch(), [](auto& m) { m.Status.Phase = "connecting"; }), "Connecting"},
      {with(server(), [](auto& m) { m.Status.Phase = "error"; }), "Reconnecting"},
      {with(branch(), [](auto& m) { m.Status.Phase = "error"; }), "Reconnecting"},
      {with(branch(), [](auto& m) { m.Paused = true; m.Status.Phase = "error"; }), "Switched off"},
  };
  for (const auto& c : cases) EXPECT_EQ(phaseText(c.m), c.word) << dumpJson(::tv::toJson(c.m), false);
}

TEST(TrayTest, TooltipAndMenuKey) {
  Snapshot two = running({branch("m1", "Corner Shop"), server("s1", "Back Office")});
  // Names come from whatever answers on the service's port: a line break in
  // one can't fake a line of its own.
  Snapshot forged = running({branch("m1", "Acme: Connected\nCorner\x1b[2J\xc2\x9bShop")});
  Snapshot squatted;
  squatted.ServiceProblem = "Another program (python3, PID 42) is using Tarvenhold's port";
  struct Case {
    Snapshot s;
    std::string tooltip, key;
  } cases[] = {
      {forged, "Tarvenhold\nAcme: Connected Corner [2J Shop: Connected",
       "true||m1|branch|Connected|Front PC|true;"},
      {Snapshot{}, "Tarvenhold: service not running", "false||"},
      {squatted, "Tarvenhold: Another program (python3, PID 42) is using Tarvenhold's port",
       "false|Another program (python3, PID 42) is using Tarvenhold's port|"},
      {running({}), "Tarvenhold: not set up yet", "true||"},
      {two, "Tarvenhold\nCorner Shop: Connected\nBack Office: Serving branches",
       "true||m1|branch|Connected|Front PC|true;s1|server|Serving branches|Front PC|true;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trayTooltip(c.s), c.tooltip);
    EXPECT_EQ(trayMenuKey(c.s), c.key);
  }
}

class TrayMenuTest : public ::testing::Test {
 protected:
  TrayMenuTest() {
    BridgeOptions o;
    o.service.baseURL = svc.url();
    o.system = testing::inertFacilities();
    bridge = std::make_unique<Bridge>(o);
    shell.show = [this] { ++shows; };
    shell.quit = [this] { ++quits; };
    shell.errorBox = [this](const std::string& title, const std::string& message) { boxes.push_back(title + ": " + message); };
  }
  testing::FakeService svc;
  std::unique_ptr<Bridge> bridge;
  TrayShell shell;
  int shows = 0, quits = 0;
  std::vector<std::string> boxes;
  RecordingMenu menu;
};

TEST_F(TrayMenuTest, ItemsForEachKindOfMembership) {
  Membership off = branch("m2", "Kiosk");
  off.Paused = true;
  Membership forged = branch("m4", "Deli\r\nSwitch off");
  forged.Config.ServerName = "OFFICE\r\nQuit Tarvenhold";
  Membership unnamed = branch("m3", "Market");
  unnamed.Config.ServerName.clear();
  unnamed.Config.ServerAddress.clear();
  struct Case {
    Snapshot s;
    std::vector<std::string> shown;
  } cases[] = {
      {Snapshot{}, {"(Tarvenhold service isn't running)", "---", "Show Tarvenhold", "Quit Tarvenhold"}},
      {Snapshot{.ServiceProblem = "Another program (PID 42) is using Tarvenhold's port"},
       {"(Another program (PID 42) is using Tarvenhold's port)", "---", "Show Tarvenhold", "Quit Tarvenhold"}},
      {running({}), {"(Not connected to a business yet)", "---", "Show Tarvenhold", "Quit Tarvenhold"}},
      {running({branch(), server("s1", "Back Office"), off, unnamed}),
       {"(Corner Shop: Connected)", "Open Front PC", "Switch off", "---", "(Back Office: Serving branches)", "---",
        "(Kiosk: Switched off)", "Switch on", "---", "(Market: Waiting for the main server)", "(Open main server)",
        "Switch off", "---", "Show Tarvenhold", "Quit Tarvenhold"}},
      // Names from the service stay on their item's one line.
      {running({forged}),
       {"(Deli  Switch off: Connected)", "Open OFFICE  Quit Tarvenhold", "Switch off", "---", "Show Tarvenhold",
        "Quit Tarvenhold"}},
  };
  for (const auto& c : cases) {
    buildTrayMenu(menu, *bridge, shell, c.s);
    EXPECT_EQ(menu.shown(), c.shown);
  }
  menu.find("Show Tarvenhold").action();
  menu.find("Quit Tarvenhold").action();
  EXPECT_EQ(shows, 1);
  EXPECT_EQ(quits, 1);
}

TEST_F(TrayMenuTest, ItemActionsReachTheAgent) {
  svc.on("/api/status", testing::Reply{200, testing::statusBody({branch()})});
  svc.on("/api/pause", testing::Reply{200, "{}"});
  buildTrayMenu(menu, *bridge, shell, running({branch()}));
  menu.find("Switch off").action();
  EXPECT_EQ(svc.received()[0].body, R"({"id":"m1","paused":true})");

  // Opening fails here (no configuration folder): a message box says so.
  menu.find("Open Front PC").action();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Couldn't open Front PC: no configuration folder in this test");
}

TEST_F(TrayMenuTest, PresenterRebuildsTheMenuOnlyWhenItsKeyChanges) {
  struct RecordingTray : Tray {
    void setTooltip(const std::string& t) override { tooltips.push_back(t); }
    TrayMenu& menu() override { return m; }
    void menuChanged() override { ++rebuilt; }
    RecordingMenu m;
    std::vector<std::string> tooltips;
    int rebuilt = 0;
  } tray;
  TrayPresenter presenter(tray, *bridge, shell);
  presenter.start();
  EXPECT_EQ(tray.tooltips.back(), "Tarvenhold");
  EXPECT_EQ(tray.m.shown()[0], "(Tarvenhold service isn't running)");

  Membership m = branch();
  presenter.show(running({m}));
  EXPECT_EQ(tray.rebuilt, 2) << "the first snapshot always rebuilds";
  m.Status.LastHeartbeat.seconds += std::chrono::seconds(30);
  m.BusinessName = "Corner Shop Ltd";
  presenter.show(running({m}));
  EXPECT_EQ(tray.rebuilt, 2) << "a heartbeat or a name alone leaves the menu";
  EXPECT_EQ(tray.tooltips.back(), "Tarvenhold\nCorner Shop Ltd: Connected");
  m.Status.ServerReachable = false;
  presenter.show(running({m}));
  EXPECT_EQ(tray.rebuilt, 3);
}

}  // namespace
}  // namespace tv::desktop
