#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/engine/portal_harness.h"
#include "base/format.h"
#include "build_config.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::joinAnswer;
using ::testing::HasSubstr;
using ::testing::Not;
using testportal::Reply;

class JoinTest : public testing::PortalHarness {
 protected:
  // n switched-off memberships (no nodes) on the slots 0 to n - 1.
  std::vector<Membership> onSlots(int n) {
    std::vector<Membership> many;
    for (int i = 0; i < n; ++i) {
      auto m = ours("B" + std::to_string(i), i + 1);
      m.Slot = i;
      m.Paused = true;
      many.push_back(m);
    }
    return many;
  }
};

TEST_F(JoinTest, JoinStoresTheMembershipAndStartsItsRunner) {
  start();
  portal->on("/api/agent/join", Reply{.body = joinAnswer("Acme", 42, "branch", "Acme Dental")});
  // A node folder from an earlier membership of the same ID goes.
  std::filesystem::create_directories(dir.path() / "data" / "nodes" / "acme-42" / "old");
  // Shared with the runner: a failed assertion below must not leave it
  // waiting on an event that is gone.
  auto hold = std::make_shared<Event>();
  net->setUp([hold](const Context&, const overlay::NodeOptions&, int) {
    hold->wait();
    return Result<void>{};
  });

  auto joined = engine->Join(Context::background(), "  " + portal->url() + "//  ", "  acme ", " ABCD-1234\n", "PC 1");
  ASSERT_TRUE(joined.has_value()) << joined.error().text();
  EXPECT_EQ(joined->ID, "acme-42");
  EXPECT_EQ(joined->BusinessName, "Acme Dental");
  EXPECT_EQ(joined->PortalURL, portal->url());
  EXPECT_EQ(joined->LocalHost, "127.0.0.2");
  EXPECT_EQ(joined->Status.Phase, "starting");
  EXPECT_EQ(joined->Status.Message, "Connecting to the private network\u2026");
  EXPECT_EQ(joined->JoinedAt.offsetMinutes, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "nodes" / "acme-42" / "old"));
  EXPECT_TRUE(log.has("joined Acme Dental as Site 42 (branch)"));

  auto sent = requestsTo("/api/agent/join");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"businessId":"acme","code":"ABCD-1234","deviceName":"PC 1","os":"windows","version":")" +
                              std::string(build::kVersion) + "\"}");

  std::string saved = savedState();
  EXPECT_THAT(saved, HasSubstr("\"portalUrl\": \"" + portal->url() + "\""));
  EXPECT_THAT(saved, HasSubstr("\"authKey\": \"tskey-42\""));
  EXPECT_THAT(saved, HasSubstr("\"agentSecret\": \"secret-42\""));

  hold->set();
  ASSERT_TRUE(waitPhase("acme-42", "online"));
  EXPECT_EQ(net->made()[0].options.authKey, "tskey-42");
  EXPECT_THAT(savedState(), Not(HasSubstr("tskey-42")));
}

TEST_F(JoinTest, RefusedBeforeThePortalIsAsked) {
  auto existing = ours("Acme", 1);
  existing.BusinessName = "Acme Dental";
  start({existing});
  portal->on("/api/agent/join", Reply{.body = joinAnswer("Acme", 2, "branch")});
  struct Case {
    std::string portal, business, error;
  };
  std::vector<Case> cases{
      {"http://127.0.0.1:1", "Other", "the portal address must start with https://"},
      {"HTTPS://127.0.0.1:1", "Other", "the portal address must start with https://"},
      {"ftp://x", "Other", "the portal address must start with https://"},
      {"", "Other", "the portal address must start with https://"},
      {portal->url() + "/", " aCmE ",
       "this device is already part of Acme Dental. Leave it there first to join with a different code"},
  };
  for (const auto& c : cases) {
    auto r = engine->Join(Context::background(), c.portal, c.business, "CODE", "PC");
    ASSERT_FALSE(r.has_value()) << c.portal;
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_EQ(portal->count("/api/agent/join"), 0u);
}

TEST_F(JoinTest, PortalRefusalsReachTheCallerUnchangedAndNothingIsStored) {
  start();
  struct Case {
    Reply reply;
    std::string error;
  };
  std::vector<Case> cases{
      {Reply{.status = 403, .body = R"({"error":"That device code has expired."})"}, "That device code has expired."},
      {Reply{.status = 404, .body = "<html>not here</html>"}, "portal answered 404"},
      {Reply{.body = R"({"siteId": 0, "loginServer": "x", "authKey": "y"})"}, "the portal's answer was incomplete"},
  };
  for (const auto& c : cases) {
    portal->on("/api/agent/join", c.reply);
    auto r = engine->Join(Context::background(), portal->url(), "Acme", "CODE", "PC");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_TRUE(engine->Snapshot().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "state.json"));
}

// Once the portal has answered, it counts the device in: every way the join
// fails from there on tells it the device left, once, with the new site's
// secret, and keeps nothing of the new membership.
TEST_F(JoinTest, EveryFailureAfterThePortalsAnswerTellsThePortalTheDeviceLeft) {
  auto server = ours("Acme", 1, "server");
  server.BusinessName = "Acme Dental";
  struct Case {
    std::string name;
    std::vector<Membership> before;
    std::string answer;  // the portal's answer to the join of "New"
    // Runs once the portal holds the join of "New", before it answers.
    std::function<void()> meanwhile;
    std::string error;  // how the join's error starts
  };
  std::vector<Case> cases{
      // A portal that doesn't know mainServerOf gives the main server of
      // Acme the role in New as well.
      {"already the main server of another business", {server}, joinAnswer("New", 77, "server"), nullptr,
       "this PC is already the main server of Acme Dental; one PC can be the main server of one business"},
      {"the last free slot taken while the portal answered", onSlots(253), joinAnswer("New", 77, "branch"),
       [&] {
         auto late = engine->Join(Context::background(), portal->url(), "Late", "CODE", "PC");
         ASSERT_TRUE(late.has_value()) << late.error().text();
       },
       "this device is already part of 254 businesses, the most it can be; leave one first"},
      {"the state can't be saved", {}, joinAnswer("New", 77, "branch"),
       [&] { std::filesystem::create_directories(dir.path() / "data" / "state.json.tmp"); }, "saving state: "},
      {"an answer without an auth key", {}, [] {
         auto j = Json::parse(joinAnswer("New", 77, "branch"));
         j["authKey"] = "";
         return j.dump();
       }(),
       nullptr, "the portal's answer was incomplete"},
  };
  portal->on("/api/agent/leave", Reply{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.reset();
    std::filesystem::remove_all(dir.path() / "data");
    start(c.before);
    auto idsBefore = ids();
    auto hold = std::make_shared<Event>();
    if (!c.meanwhile) hold->set();
    portal->on("/api/agent/join", [&c, hold](const testportal::Request& req) {
      if (Json::parse(req.body)["businessId"] == "Late") return Reply{.body = joinAnswer("Late", 78, "branch")};
      return Reply{.body = c.answer, .hold = hold};
    });
    size_t joins = portal->count("/api/agent/join"), leaves = requestsTo("/api/agent/leave").size();

    auto joining = async([&] { return engine->Join(Context::background(), portal->url(), "New", "CODE", "PC"); });
    if (c.meanwhile) {
      bool held = eventually([&] { return portal->count("/api/agent/join") == joins + 1; });
      if (held) c.meanwhile();
      hold->set();
      ASSERT_TRUE(held);
      if (HasFatalFailure()) return;
    }
    auto r = joining.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text(), ::testing::StartsWith(c.error));

    auto left = requestsTo("/api/agent/leave");
    EXPECT_EQ(left.size(), leaves + 1);
    if (left.size() > leaves) {
      EXPECT_EQ(left.back().body, R"({"secret":"secret-77","siteId":77})");
    }
    auto now = ids();
    std::erase(now, "late-78");
    EXPECT_EQ(now, idsBefore);
    if (std::filesystem::exists(dir.path() / "data" / "state.json")) {
      EXPECT_THAT(savedState(), Not(HasSubstr("new-77")));
    }
  }
}

// The join names the business of the same portal this PC is already the main
// server of, so that the portal can refuse a main-server code first; as a
// branch the PC may still join.
TEST_F(JoinTest, JoinNamesTheBusinessThisPCIsTheMainServerOf) {
  auto server = ours("Acme", 1, "server");
  server.BusinessName = "Acme Dental";
  auto elsewhere = server;
  elsewhere.PortalURL = "https://127.0.0.1:1";  // another portal, nothing listening
  auto branch = ours("Acme", 1, "branch");
  const std::string fields =
      R"({"businessId":"New","code":"CODE","deviceName":"PC","os":"windows","version":")" + std::string(build::kVersion) + "\"";
  struct Case {
    std::string name;
    std::vector<Membership> before;
    std::string body;
  };
  std::vector<Case> cases{
      {"no membership", {}, fields + "}"},
      {"a branch", {branch}, fields + "}"},
      {"main server of another portal's business", {elsewhere}, fields + "}"},
      {"main server", {server}, fields + R"(,"mainServerOf":{"businessId":"Acme","businessName":"Acme Dental"}})"},
  };
  portal->on("/api/agent/join", Reply{.body = joinAnswer("New", 77, "branch")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.reset();
    std::filesystem::remove_all(dir.path() / "data");
    start(c.before);
    auto r = engine->Join(Context::background(), portal->url(), "New", "CODE", "PC");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(requestsTo("/api/agent/join").back().body, c.body);
  }
  EXPECT_EQ(portal->count("/api/agent/leave"), 0u);
}

// A main server that joins its own site again through another address of the
// portal replaces its membership: no conflict, and its site is not left.
TEST_F(JoinTest, TheMainServerJoiningItsOwnSiteAgainIsNoConflict) {
  auto server = ours("Acme", 1, "server");
  server.PortalURL = portal->localhostUrl();
  start({server});
  portal->on("/api/agent/join", Reply{.body = joinAnswer("Acme", 1, "server")});
  auto r = engine->Join(Context::background(), portal->url(), "Acme", "CODE", "PC");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->PortalURL, portal->url());
  EXPECT_EQ(ids(), (std::vector<std::string>{"acme-1"}));
  EXPECT_EQ(portal->count("/api/agent/leave"), 0u);
}

TEST_F(JoinTest, NewMembershipsTakeTheLowestFreeSlot) {
  auto a = ours("A", 1), b = ours("B", 2);
  a.Slot = 0;
  b.Slot = 1;
  start({a, b});
  portal->on("/api/agent/join", [](const testportal::Request& req) {
    auto j = Json::parse(req.body);
    std::string business = j["businessId"];
    return Reply{.body = joinAnswer(business, business == "C" ? 3 : 4, "branch")};
  });
  auto c = engine->Join(Context::background(), portal->url(), "C", "CODE", "PC");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->LocalHost, "127.0.0.4");  // slot 2

  portal->on("/api/agent/leave", Reply{});
  ASSERT_TRUE(engine->Leave(Context::background(), "a-1").has_value());
  auto d = engine->Join(Context::background(), portal->url(), "D", "CODE", "PC");
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->LocalHost, "127.0.0.2");  // slot 0 again
}

TEST_F(JoinTest, JoiningAnExistingIDReplacesTheMembership) {
  auto old = ours("Acme", 42);
  old.Slot = 3;
  old.PortalURL = portal->localhostUrl();  // another address of the same portal
  start({ours("First", 1), old, ours("Last", 9)});
  ASSERT_TRUE(waitPhase("acme-42", "online"));
  std::filesystem::create_directories(dir.path() / "data" / "nodes" / "acme-42");

  portal->on("/api/agent/join", Reply{.body = joinAnswer("Acme", 42, "branch")});
  auto r = engine->Join(Context::background(), portal->url(), "Acme", "CODE", "PC");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->LocalHost, "127.0.0.5");  // the old slot
  EXPECT_EQ(r->PortalURL, portal->url());

  // The old runner stopped and closed its node; the new one is last in the file.
  auto made = net->made();
  for (const auto& n : made) {
    if (n.options.authKey.empty() && n.options.hostname == "host-42") {
      EXPECT_TRUE(n.closed);
    }
  }
  std::string saved = savedState();
  EXPECT_LT(saved.find("\"first-1\""), saved.find("\"last-9\""));
  EXPECT_LT(saved.find("\"last-9\""), saved.find("\"acme-42\""));
  EXPECT_EQ(saved.find("\"acme-42\""), saved.rfind("\"acme-42\""));
  ASSERT_TRUE(waitPhase("acme-42", "online"));
}

TEST_F(JoinTest, EveryLoopbackSlotTakenRefusesBeforeThePortal) {
  start(onSlots(254));
  portal->on("/api/agent/join", Reply{.body = joinAnswer("New", 999, "branch")});
  auto r = engine->Join(Context::background(), portal->url(), "New", "CODE", "PC");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "this device is already part of 254 businesses, the most it can be; leave one first");
  EXPECT_EQ(portal->count("/api/agent/join"), 0u);
}

TEST_F(JoinTest, FailedSaveIsReported) {
  start();
  portal->on("/api/agent/join", Reply{.body = joinAnswer("Acme", 42, "branch")});
  std::filesystem::create_directories(dir.path() / "data" / "state.json.tmp");
  auto r = engine->Join(Context::background(), portal->url(), "Acme", "CODE", "PC");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("saving state: "));
  ASSERT_NE(r.error().cause(), nullptr);
  // Kept nowhere: the portal was told the device left.
  EXPECT_TRUE(engine->Snapshot().empty());
  EXPECT_EQ(portal->count("/api/agent/leave"), 1u);
}

TEST_F(JoinTest, LeaveTellsThePortalAndRemovesEveryTrace) {
  auto m = ours("Acme", 1);
  m.BusinessName = "Acme Dental";
  m.Config.ServerName = "Front PC";
  start({m});
  ASSERT_TRUE(waitPhase("acme-1", "online"));
  std::filesystem::create_directories(dir.path() / "data" / "nodes" / "acme-1");
  // The setup run has written the shortcut (and cleaned up) by now.
  ASSERT_TRUE(eventually([&] {
    return std::filesystem::exists(desktop / "Front PC - Acme Dental.rdp") && !view("acme-1")->Status.SetupRunning;
  }));
  // Left by a server name the portal gave while this PC was switched off.
  testing::writeText(desktop / "Old PC - Acme Dental.rdp", "x");
  testing::writeText(desktop / "Front PC - Other.rdp", "x");
  portal->on("/api/agent/leave", Reply{.body = "not json, never read"});

  ASSERT_TRUE(engine->Leave(Context::background(), "acme-1").has_value());
  auto sent = requestsTo("/api/agent/leave");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"secret":"secret","siteId":1})");
  auto made = net->made();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].loggedOut);
  EXPECT_TRUE(made[0].closed);
  EXPECT_FALSE(std::filesystem::exists(desktop / "Front PC - Acme Dental.rdp"));
  EXPECT_FALSE(std::filesystem::exists(desktop / "Old PC - Acme Dental.rdp"));
  EXPECT_TRUE(std::filesystem::exists(desktop / "Front PC - Other.rdp"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "nodes" / "acme-1"));
  EXPECT_TRUE(engine->Snapshot().empty());
  EXPECT_THAT(savedState(), Not(HasSubstr("acme-1")));
  EXPECT_TRUE(log.has("left Acme Dental"));

  auto again = engine->Leave(Context::background(), "acme-1");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "this device isn't part of that business");
}

TEST_F(JoinTest, LeaveGivesThePortalAndTheLogOutTenSecondsEach) {
  auto server = ours("Acme", 1, "server");
  server.BusinessName = "Acme Dental";
  server.Config.ServerName = "Front PC";
  start({server});
  ASSERT_TRUE(waitPhase("acme-1", "online"));
  testing::writeText(desktop / "Front PC - Acme Dental.rdp", "x");
  portal->on("/api/agent/leave", Reply{.never = true});
  net->setLogout([](const Context& ctx) {
    ctx.wait();
    return Result<void>(fail(*ctx.err()));
  });

  auto leaving = async([&] { return engine->Leave(Context::background(), "acme-1"); });
  ASSERT_TRUE(eventually([&] { return portal->count("/api/agent/leave") == 1; }));
  // The portal gets ten seconds, not a moment less...
  clock.advance(10s - 1ms);
  ASSERT_EQ(leaving.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(net->made()[0].loggedOut);
  // ...nor more; its failure is logged with its cause.
  clock.advance(1ms);
  ASSERT_TRUE(net->waitFor([](auto& made, int) { return made[0].loggedOut; }));
  auto lines = log.lines();
  auto told = std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.starts_with("[acme-1] telling the portal: "); });
  ASSERT_NE(told, lines.end());
  EXPECT_THAT(*told, ::testing::StartsWith("[acme-1] telling the portal: can't reach the portal: "));
  EXPECT_THAT(*told, ::testing::EndsWith(": context deadline exceeded"));

  // Then the node's log-out gets ten seconds of its own.
  clock.advance(10s - 1ms);
  ASSERT_EQ(leaving.wait_for(50ms), std::future_status::timeout);
  clock.advance(1ms);
  ASSERT_EQ(leaving.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(leaving.get().has_value());
  EXPECT_TRUE(engine->Snapshot().empty());
  EXPECT_TRUE(net->made()[0].closed);
  // A main server's leaving leaves the desktop alone.
  EXPECT_TRUE(std::filesystem::exists(desktop / "Front PC - Acme Dental.rdp"));
}

TEST_F(JoinTest, TwoJoinsAtTheLastFreeSlotGetOneAndTheOtherLeavesThePortalAgain) {
  start(onSlots(253));
  // Both joins are under way before either answer arrives.
  portal->on("/api/agent/join", [](const testportal::Request& req) {
    std::string business = Json::parse(req.body)["businessId"];
    return Reply{.body = joinAnswer(business, business == "X" ? 1001 : 1002, "branch"),
                 .delay = std::chrono::milliseconds(300)};
  });
  portal->on("/api/agent/leave", Reply{});
  auto x = async([&] { return engine->Join(Context::background(), portal->url(), "X", "CODE", "PC"); });
  auto y = async([&] { return engine->Join(Context::background(), portal->url(), "Y", "CODE", "PC"); });
  auto rx = x.get(), ry = y.get();
  ASSERT_EQ(portal->count("/api/agent/join"), 2u);

  ASSERT_NE(rx.has_value(), ry.has_value());
  const auto& won = rx ? *rx : *ry;
  const auto& lost = rx ? ry : rx;
  EXPECT_EQ(won.LocalHost, "127.0.0.255");
  EXPECT_EQ(lost.error().text(), "this device is already part of 254 businesses, the most it can be; leave one first");
  // The portal hears that the refused join is off.
  auto left = requestsTo("/api/agent/leave");
  ASSERT_EQ(left.size(), 1u);
  int64_t lostSite = rx ? 1002 : 1001;
  EXPECT_EQ(left[0].body, sprintf(R"({"secret":"secret-%d","siteId":%d})", lostSite, lostSite));
  EXPECT_EQ(engine->Snapshot().size(), 254u);
  EXPECT_THAT(savedState(), Not(HasSubstr(sprintf("\"siteId\": %d", lostSite))));
}

TEST_F(JoinTest, BusinessesWithTheSameFileNamePartKeepEachOthersShortcuts) {
  // "A/B" and "A B" both give the name part "A B".
  auto slash = ours("Slash", 1), space = ours("Space", 2);
  slash.BusinessName = "A/B";
  slash.Config.ServerName = "North PC";
  space.BusinessName = "A B";
  space.Config.ServerName = "South PC";
  space.Slot = 1;
  start({slash, space});
  ASSERT_TRUE(waitPhase("slash-1", "online"));
  ASSERT_TRUE(waitPhase("space-2", "online"));
  // Each one's setup leaves the other's shortcut alone.
  ASSERT_TRUE(eventually([&] {
    return std::filesystem::exists(desktop / "North PC - A B.rdp") &&
           std::filesystem::exists(desktop / "South PC - A B.rdp") && !view("slash-1")->Status.SetupRunning &&
           !view("space-2")->Status.SetupRunning;
  }));
  engine->RerunSetup("");
  ASSERT_TRUE(eventually([&] { return !view("slash-1")->Status.SetupRunning && !view("space-2")->Status.SetupRunning; }));
  EXPECT_TRUE(std::filesystem::exists(desktop / "North PC - A B.rdp"));
  EXPECT_TRUE(std::filesystem::exists(desktop / "South PC - A B.rdp"));

  // Leaving one removes only its own.
  portal->on("/api/agent/leave", Reply{});
  ASSERT_TRUE(engine->Leave(Context::background(), "slash-1").has_value());
  EXPECT_FALSE(std::filesystem::exists(desktop / "North PC - A B.rdp"));
  // The other membership's setup runs again after a leave and writes its
  // shortcut anew, so a read may meet it half written for a moment.
  EXPECT_TRUE(eventually([&] {
    return testing::readText(desktop / "South PC - A B.rdp").starts_with("full address:s:127.0.0.3:13389\r\n");
  }));
}

}  // namespace
}  // namespace tv
