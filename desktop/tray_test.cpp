// The tray's words, its menu key and its menu, with a recording menu.
#include "desktop/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "desktop/testing/fake_service.h"
#include "desktop/testing/members.h"

namespace tv::desktop {
namespace {

using testing::branch;
using testing::server;

// Records the menu as a flat list of items tagged with their submenu depth. Tests compare it with
// expected text and run the items' actions.
class RecordingMenu : public TrayMenu {
 public:
  struct Item {
    std::string label;
    bool enabled;
    std::function<void()> action;
    int depth = 0;  // 1 inside a submenu
  };
  void clear() override {
    items.clear();
    depth = 0;
  }
  void addItem(const std::string& label, bool enabled, std::function<void()> action) override {
    items.push_back({label, enabled, std::move(action), depth});
  }
  // Separators are stored as "---" items and shown as they are, never in parentheses.
  void addSeparator() override { items.push_back({"---", false, nullptr, depth}); }
  void beginSubmenu(const std::string& label) override {
    // A submenu's line is stored as enabled, so it shows without parentheses. Its items follow one
    // level deeper.
    items.push_back({label + " >", true, nullptr, depth});
    ++depth;
  }
  // No balance is checked here; the tests check that depth is back at 0 after each build.
  void endSubmenu() override { --depth; }
  // "label" for enabled items, "(label)" for disabled ones, "label >" for a
  // submenu, and two spaces before each level of submenu.
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    for (const auto& i : items) {
      // Example: a disabled "Switch on" at depth 1 shows as two spaces followed by "(Switch on)".
      out.push_back(std::string(2 * i.depth, ' ') + (i.enabled || i.label == "---" ? i.label : "(" + i.label + ")"));
    }
    return out;
  }
  // Returns the first item with that label in the last built menu. Throwing when there is none
  // makes the test fail.
  Item& find(const std::string& label) {
    for (auto& i : items) {
      if (i.label == label) return i;
    }
    throw std::runtime_error("no item " + label);
  }
  std::vector<Item> items;
  int depth = 0;
};

// Service running on Linux with a Remote Desktop client present, so every branch with an address
// gets an enabled Open item.
Snapshot running(std::vector<Membership> members) {
  Snapshot s;
  s.Platform = "linux";
  s.ServiceRunning = true;
  s.RemoteClient = true;
  s.Service = ServiceStatus{};
  s.Service->Memberships = std::move(members);
  return s;
}

// Names of n branches "Shop 1" to "Shop n", all connected.
std::vector<Membership> shops(int n) {
  std::vector<Membership> out;
  // Ids run from m1 to mn alongside the names.
  for (int i = 1; i <= n; ++i) out.push_back(branch(sprintf("m%d", i), sprintf("Shop %d", i)));
  return out;
}

TEST(TrayTest, NamesAreCutBetweenCharacters) {
  auto repeat = [](const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  const std::string forty(40, 'a');
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"Corner Shop", "Corner Shop"},
      {forty, forty},
      {forty + "b", std::string(39, 'a') + "\u2026"},
      // Characters, not bytes: 40 two-byte letters stay, 41 are cut.
      {repeat("\u00e9", 40), repeat("\u00e9", 40)},
      {repeat("\u00e9", 41), repeat("\u00e9", 39) + "\u2026"},
      {std::string(38, 'a') + "\u00e9\U0001F35E\u4E2D", std::string(38, 'a') + "\u00e9\u2026"},
      // The cut never leaves a space before the ellipsis.
      {std::string(38, 'a') + "  and more", std::string(38, 'a') + "\u2026"},
      // One line whatever the service sent.
      {"Deli\r\nSwitch off", "Deli  Switch off"},
  };
  // In the mixed case, é is the 39th character. At the four-byte one after it chars is 39, so cut
  // points to its first byte. The last three-byte character brings chars to 41, so the name ends
  // after é with the ellipsis.
  for (const auto& c : cases) EXPECT_EQ(trayName(c.name), c.shown) << c.name;
  std::string longest = trayName(std::string(200, 'z'));
  // However long the name, the result is 39 characters plus the ellipsis.
  EXPECT_EQ(longest, std::string(39, 'z') + "\u2026");
}

TEST(TrayTest, StatusWordOfEachState) {
  // Copies a membership and applies one change to it, so each case starts from the default branch
  // or server.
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
  // On failure the membership is printed as JSON to show which case broke.
  for (const auto& c : cases) EXPECT_EQ(phaseText(c.m), c.word) << dumpJson(::tv::toJson(c.m), false);
}

TEST(TrayTest, TooltipAndMenuKey) {
  Snapshot two = running({branch("m1", "Corner Shop"), server("s1", "Back Office")});
  // Names come from whatever answers on the service's port: a line break in
  // one can't fake a line of its own.
  Snapshot forged = running({branch("m1", "Acme: Connected\nCorner\x1b[2J\xc2\x9bShop")});
  // A snapshot carrying only a problem: the service is not running and there are no memberships.
  Snapshot squatted;
  squatted.ServiceProblem = "Another program (python3, PID 42) is using Tarvenhold's port";
  Snapshot noClient = two;
  noClient.RemoteClient = false;
  struct Case {
    Snapshot s;
    std::string tooltip, key;
  } cases[] = {
      {forged, "Tarvenhold\nAcme: Connected Corner [2J Shop: Connected",
       "true||true|linux|m1|branch|Connected|Acme: Connected Corner [2J Shop|Front PC|true;"},
      {Snapshot{}, "Tarvenhold: service not running", "false||"},
      {squatted, "Tarvenhold: Another program (python3, PID 42) is using Tarvenhold's port",
       "false|Another program (python3, PID 42) is using Tarvenhold's port|"},
      {running({}), "Tarvenhold: not set up yet", "true||true|linux|"},
      {two, "Tarvenhold\nCorner Shop: Connected\nBack Office: Serving branches",
       "true||true|linux|m1|branch|Connected|Corner Shop|Front PC|true;s1|server|Serving branches|Back Office|Front "
       "PC|true;"},
      {noClient, "Tarvenhold\nCorner Shop: Connected\nBack Office: Serving branches",
       "true||false|linux|m1|branch|Connected|Corner Shop|Front PC|true;s1|server|Serving branches|Back Office|Front "
       "PC|true;"},
  };
  // Each key starts with the running flag and the problem, and the empty snapshot stops right
  // there as "false||". noClient differs from two only in the key's third field. Dropping the
  // client therefore rebuilds the menu while the tooltip stays the same.
  for (const auto& c : cases) {
    EXPECT_EQ(trayTooltip(c.s), c.tooltip);
    EXPECT_EQ(trayMenuKey(c.s), c.key);
  }
}

// Below kTraySubmenusFrom businesses a line each; from there on a summary:
// connected (or serving), switched off, and the rest offline.
TEST(TrayTest, TooltipSumsUpManyBusinesses) {
  // The first offline members are set to reconnect, and the next off members are paused.
  auto with = [](std::vector<Membership> ms, int offline, int off) {
    for (int i = 0; i < offline; ++i) ms[i].Status.Phase = "error";
    for (int i = offline; i < offline + off; ++i) ms[i].Paused = true;
    return ms;
  };
  Membership waiting = branch("w", "Market");
  waiting.Config.ServerOnline = false;
  std::vector<Membership> mixed = shops(3);
  mixed.push_back(server("s1", "Back Office"));
  mixed.push_back(waiting);
  // With Shop 1 paused, shops 2 and 3 and the server count as connected and the waiting branch as
  // offline: 3, 1 and 1.
  mixed[0].Paused = true;
  struct Case {
    std::vector<Membership> members;
    std::string tooltip;
  } cases[] = {
      {shops(3), "Tarvenhold\nShop 1: Connected\nShop 2: Connected\nShop 3: Connected"},
      {shops(4), "Tarvenhold\n4 businesses: 4 connected"},
      {with(shops(20), 2, 0), "Tarvenhold\n20 businesses: 18 connected, 2 offline"},
      {with(shops(5), 5, 0), "Tarvenhold\n5 businesses: 5 offline"},
      {mixed, "Tarvenhold\n5 businesses: 3 connected, 1 offline, 1 switched off"},
      {{branch("m1", std::string(200, 'n')), server()},
       "Tarvenhold\n" + std::string(39, 'n') + "\u2026: Connected\nCorner Shop: Serving branches"},
  };
  // Four shops are the first case summed up, in line with kTraySubmenusFrom.
  for (const auto& c : cases) EXPECT_EQ(trayTooltip(running(c.members)), c.tooltip);
}

class TrayMenuTest : public ::testing::Test {
 protected:
  // The bridge talks to the fake service. The shell callbacks only count calls and record error
  // boxes as "title: message".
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
  // These names hold line breaks that try to pass as other items. Each must stay inside its own
  // single label.
  Membership forged = branch("m4", "Deli\r\nSwitch off");
  forged.Config.ServerName = "OFFICE\r\nQuit Tarvenhold";
  Membership unnamed = branch("m3", "Market");
  unnamed.Config.ServerName.clear();
  unnamed.Config.ServerAddress.clear();
  Membership longName = branch("m5", std::string(60, 'L'));
  longName.Config.ServerName = std::string(60, 'S');
  // 60-character names shorten to 39 characters plus the ellipsis, in the status line and in both
  // items.
  const std::string cutL = std::string(39, 'L') + "\u2026", cutS = std::string(39, 'S') + "\u2026";
  struct Case {
    Snapshot s;
    std::vector<std::string> shown;
  } cases[] = {
      {Snapshot{}, {"(Tarvenhold service isn't running)", "---", "Show Tarvenhold", "Quit Tarvenhold"}},
      {Snapshot{.ServiceProblem = "Another program (PID 42) is using Tarvenhold's port"},
       {"(Another program (PID 42) is using Tarvenhold's port)", "---", "Show Tarvenhold", "Quit Tarvenhold"}},
      {running({}), {"(Not connected to a business yet)", "---", "Show Tarvenhold", "Quit Tarvenhold"}},
      {running({branch(), server("s1", "Back Office"), off}),
       {"(Corner Shop: Connected)", "Open Front PC", "Switch off Corner Shop", "---", "(Back Office: Serving branches)",
        "---", "(Kiosk: Switched off)", "Switch on Kiosk", "---", "Show Tarvenhold", "Quit Tarvenhold"}},
      {running({unnamed}),
       {"(Market: Waiting for the main server)", "(Open main server)", "Switch off Market", "---", "Show Tarvenhold",
        "Quit Tarvenhold"}},
      // Names from the service stay on their item's one line, and short.
      {running({forged}),
       {"(Deli  Switch off: Connected)", "Open OFFICE  Quit Tarvenhold", "Switch off Deli  Switch off", "---",
        "Show Tarvenhold", "Quit Tarvenhold"}},
      {running({longName}),
       {"(" + cutL + ": Connected)", "Open " + cutS, "Switch off " + cutL, "---", "Show Tarvenhold",
        "Quit Tarvenhold"}},
  };
  // The same menu is reused, but every build clears it, so each case starts empty.
  for (const auto& c : cases) {
    buildTrayMenu(menu, *bridge, shell, c.s);
    EXPECT_EQ(menu.shown(), c.shown);
  }
  // These run on the last built menu, and each app entry calls its shell callback once.
  menu.find("Show Tarvenhold").action();
  menu.find("Quit Tarvenhold").action();
  EXPECT_EQ(shows, 1);
  EXPECT_EQ(quits, 1);
}

// From kTraySubmenusFrom businesses on, each business with items of its own
// gets a submenu under its status line; the submenu names the business, so
// its items don't.
TEST_F(TrayMenuTest, ManyBusinessesGetASubmenuEach) {
  Membership off = branch("m2", "Kiosk");
  off.Paused = true;
  struct Case {
    std::vector<Membership> members;
    std::vector<std::string> shown;
  } cases[] = {
      {shops(3),
       {"(Shop 1: Connected)", "Open Front PC", "Switch off Shop 1", "---", "(Shop 2: Connected)", "Open Front PC",
        "Switch off Shop 2", "---", "(Shop 3: Connected)", "Open Front PC", "Switch off Shop 3", "---",
        "Show Tarvenhold", "Quit Tarvenhold"}},
      {{branch("m1", "Shop 1"), server("s1", "Back Office"), off, branch("m4", "Shop 4")},
       {"Shop 1: Connected >", "  Open Front PC", "  Switch off", "(Back Office: Serving branches)",
        "Kiosk: Switched off >", "  Switch on", "Shop 4: Connected >", "  Open Front PC", "  Switch off", "---",
        "Show Tarvenhold", "Quit Tarvenhold"}},
  };
  for (const auto& c : cases) {
    // In the mixed case the server has no items, so it stays a plain line. Paused Kiosk gets a
    // submenu with only Switch on. The items inside don't repeat the business name.
    buildTrayMenu(menu, *bridge, shell, running(c.members));
    EXPECT_EQ(menu.shown(), c.shown);
    EXPECT_EQ(menu.depth, 0) << "every submenu ended";
  }
  // Twenty businesses: twenty submenus and the two entries of the app.
  buildTrayMenu(menu, *bridge, shell, running(shops(20)));
  int top = 0;
  for (const auto& i : menu.items) top += i.depth == 0;
  // 20 submenu lines, the separator, Show and Quit.
  EXPECT_EQ(top, 23);
}

// Without a Remote Desktop client that can run, "Open" can't be clicked and
// the next line says what to install.
TEST_F(TrayMenuTest, OpenWithoutAClientSaysWhatToInstall) {
  struct Case {
    std::string platform;
    std::vector<Membership> members;
    std::vector<std::string> shown;
  } cases[] = {
      {"linux", {branch()},
       {"(Corner Shop: Connected)", "(Open Front PC)", "(Install a Remote Desktop client: sudo apt install remmina)",
        "Switch off Corner Shop", "---", "Show Tarvenhold", "Quit Tarvenhold"}},
      {"windows", {branch()},
       {"(Corner Shop: Connected)", "(Open Front PC)", "(Get Windows App to open the server)",
        "Switch off Corner Shop", "---", "Show Tarvenhold", "Quit Tarvenhold"}},
      {"linux", shops(4),
       {"Shop 1: Connected >", "  (Open Front PC)", "  (Install a Remote Desktop client: sudo apt install remmina)",
        "  Switch off", "Shop 2: Connected >", "  (Open Front PC)",
        "  (Install a Remote Desktop client: sudo apt install remmina)", "  Switch off", "Shop 3: Connected >",
        "  (Open Front PC)", "  (Install a Remote Desktop client: sudo apt install remmina)", "  Switch off",
        "Shop 4: Connected >", "  (Open Front PC)", "  (Install a Remote Desktop client: sudo apt install remmina)",
        "  Switch off", "---", "Show Tarvenhold", "Quit Tarvenhold"}},
  };
  for (const auto& c : cases) {
    Snapshot s = running(c.members);
    s.Platform = c.platform;
    s.RemoteClient = false;
    // Every case removes the client, so Open is disabled and the platform picks the hint line.
    buildTrayMenu(menu, *bridge, shell, s);
    EXPECT_EQ(menu.shown(), c.shown) << c.platform;
  }
}

TEST_F(TrayMenuTest, ItemActionsReachTheAgent) {
  // The fake service answers status and pause requests. Switching off posts the membership id with
  // paused set to true.
  svc.on("/api/status", testing::Reply{200, testing::statusBody({branch()})});
  svc.on("/api/pause", testing::Reply{200, "{}"});
  buildTrayMenu(menu, *bridge, shell, running({branch()}));
  menu.find("Switch off Corner Shop").action();
  EXPECT_EQ(svc.received()[0].body, R"({"id":"m1","paused":true})");

  // Opening fails here (no configuration folder): a message box says so.
  menu.find("Open Front PC").action();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Couldn't open Front PC: no configuration folder in this test");

  // Inside a submenu the actions reach the business of their submenu.
  std::vector<Membership> four = shops(4);
  four[2].Paused = true;
  buildTrayMenu(menu, *bridge, shell, running(four));
  // Finds Shop 3's submenu line; the item right after it is the first one inside that submenu.
  size_t at = 0;
  while (menu.items[at].label != "Shop 3: Switched off >") ++at;
  ASSERT_EQ(menu.items[at + 1].label, "Switch on");
  menu.items[at + 1].action();
  std::vector<std::string> pauses;
  for (const auto& r : svc.received()) {
    if (r.target == "/api/pause") pauses.push_back(r.body);
  }
  // Shop 3 is the third of shops(4), so its id is m3 and Switch on sends paused false.
  EXPECT_EQ(pauses.back(), R"({"id":"m3","paused":false})");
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
  // start() builds the menu once, so rebuilt is 1 and the menu is the one for a service that isn't
  // running.
  presenter.start();
  EXPECT_EQ(tray.tooltips.back(), "Tarvenhold");
  EXPECT_EQ(tray.m.shown()[0], "(Tarvenhold service isn't running)");

  Membership m = branch();
  presenter.show(running({m}));
  EXPECT_EQ(tray.rebuilt, 2) << "the first snapshot always rebuilds";
  // LastHeartbeat isn't part of the menu key.
  m.Status.LastHeartbeat.seconds += std::chrono::seconds(30);
  presenter.show(running({m}));
  EXPECT_EQ(tray.rebuilt, 2) << "a heartbeat alone leaves the menu";
  // The name is on the menu's items.
  m.BusinessName = "Corner Shop Ltd";
  presenter.show(running({m}));
  EXPECT_EQ(tray.rebuilt, 3);
  EXPECT_EQ(tray.tooltips.back(), "Tarvenhold\nCorner Shop Ltd: Connected");
  EXPECT_EQ(tray.m.shown()[2], "Switch off Corner Shop Ltd");
  // An unreachable server changes the status word, which is part of the key.
  m.Status.ServerReachable = false;
  presenter.show(running({m}));
  EXPECT_EQ(tray.rebuilt, 4);
  // A client installed (or removed) changes what "Open" can do.
  Snapshot noClient = running({m});
  noClient.RemoteClient = false;
  presenter.show(noClient);
  EXPECT_EQ(tray.rebuilt, 5);
  // Index 1 is the Open item, right after the status line.
  EXPECT_EQ(tray.m.shown()[1], "(Open Front PC)");
}

}  // namespace
}  // namespace tv::desktop
