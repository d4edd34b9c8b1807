#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/engine/engine.h"
#include "agent/engine/test_util.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using overlay::testing::FakeNetwork;
using testing::eventually;
using testing::member;

class SnapshotTest : public ::testing::Test {
 protected:
  std::unique_ptr<Engine> make() {
    EngineOptions o;
    o.clock = &clock;
    o.makeNode = net->factory();
    return newEngine(dir.path(), log.logf(), o);
  }
  testing::TempDir dir;
  testing::LogLines log;
  ManualClock clock;
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
};

std::vector<std::string> idsOf(const std::vector<MemberView>& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) out.push_back(v.ID);
  return out;
}

TEST_F(SnapshotTest, EmptyBeforeStartAndWithoutMemberships) {
  auto e = make();
  EXPECT_TRUE(e->Snapshot().empty());
  ASSERT_TRUE(e->Start().has_value());
  EXPECT_TRUE(e->Snapshot().empty());
  StatusResponse r{.Version = "0.2.1", .OS = "Windows", .DeviceName = "PC", .DefaultPortal = "https://p"};
  r.Memberships = e->Snapshot();
  EXPECT_EQ(dumpJson(toJson(r), false),
            R"({"version":"0.2.1","os":"Windows","deviceName":"PC","defaultPortal":"https://p","memberships":[]})");
}

TEST_F(SnapshotTest, OrderedByJoinTimeKeepingTheSavedOrderForTies) {
  auto at = [](int64_t s) { return Time::fromSys(SysTime(std::chrono::seconds(s))); };
  auto a = member("a", 1), b = member("b", 2), c = member("c", 3), d = member("d", 4);
  a.JoinedAt = at(300);
  b.JoinedAt = at(100);
  c.JoinedAt = at(300);
  d.JoinedAt = at(200);
  testing::saveState(dir.path(), {a, b, c, d});
  auto e = make();
  ASSERT_TRUE(e->Start().has_value());
  EXPECT_EQ(idsOf(e->Snapshot()), (std::vector<std::string>{"b-2", "d-4", "a-1", "c-3"}));
}

TEST_F(SnapshotTest, ViewHidesSecretsAndShowsBranchAddresses) {
  auto branch = member("acme", 1, "branch");
  branch.Slot = 5;
  branch.AuthKey = "tskey-secret";
  branch.Config.Ports = std::vector<int64_t>{3389};
  branch.Config.BackupPaths = std::vector<std::string>{"C:\\Data"};
  branch.Config.ServerAddress = "100.64.0.9";
  branch.Config.ServerName = "Front PC";
  branch.JoinedAt = *parseRFC3339("2026-01-02T03:04:05Z");
  auto server = member("acme", 2, "server");
  server.Config.BackupPaths = std::vector<std::string>{"D:\\Shared"};
  server.Paused = true;
  testing::saveState(dir.path(), {branch, server});
  net->setUp([](const Context& ctx, const overlay::NodeOptions&, int) {
    ctx.wait();
    return Result<void>(fail(*ctx.err()));
  });
  auto e = make();
  ASSERT_TRUE(e->Start().has_value());
  ASSERT_TRUE(eventually([&] { return net->upCalls() == 1; }));

  auto views = e->Snapshot();
  ASSERT_EQ(views.size(), 2u);
  const MemberView& b = views[0].ID == "acme-1" ? views[0] : views[1];
  const MemberView& s = views[0].ID == "acme-1" ? views[1] : views[0];
  EXPECT_EQ(b.LocalHost, "127.0.0.7");
  EXPECT_EQ(b.RDPAddress, "127.0.0.7:13389");
  EXPECT_EQ(s.LocalHost, "");
  EXPECT_EQ(s.RDPAddress, "");
  EXPECT_FALSE(s.Config.BackupPaths.has_value());

  EXPECT_EQ(dumpJson(toJson(b), false),
            "{\"id\":\"acme-1\",\"businessId\":\"acme\",\"businessName\":\"acme Ltd\",\"siteName\":\"Site 1\","
            "\"role\":\"branch\",\"hostname\":\"host-1\",\"portalUrl\":\"https://portal.test\","
            "\"joinedAt\":\"2026-01-02T03:04:05Z\",\"config\":{\"ports\":[3389],\"backupPaths\":null,"
            "\"serverAddress\":\"100.64.0.9\",\"serverName\":\"Front PC\",\"serverOnline\":false,\"machines\":null},"
            "\"localHost\":\"127.0.0.7\",\"rdpAddress\":\"127.0.0.7:13389\",\"paused\":false,"
            "\"status\":{\"phase\":\"starting\",\"message\":\"Connecting to the private network\u2026\","
            "\"lastHeartbeat\":\"0001-01-01T00:00:00Z\",\"setupRunning\":false}}");
  std::string serverJson = dumpJson(toJson(s), false);
  EXPECT_THAT(serverJson, ::testing::HasSubstr("\"paused\":true,\"status\":{\"phase\":\"paused\",\"lastHeartbeat\""));
  EXPECT_THAT(serverJson, ::testing::Not(::testing::HasSubstr("localHost")));
  EXPECT_THAT(serverJson, ::testing::Not(::testing::HasSubstr("D:")));

  // The receiver owns its copy.
  views[0].Config.Ports = std::vector<int64_t>{1};
  views[0].Status.Phase = "changed";
  EXPECT_NE(e->Snapshot()[0].Status.Phase, "changed");

  // A membership whose runner is gone shows as stopped.
  e->stop("acme-1");
  for (const auto& v : e->Snapshot()) {
    if (v.ID == "acme-1") {
      EXPECT_EQ(v.Status, (Status{.Phase = "starting", .Message = "Stopped"}));
    }
  }
}

TEST_F(SnapshotTest, ChangeCountMovesWithWhatTheSnapshotShows) {
  auto m = member("acme", 1);
  m.Paused = true;
  testing::saveState(dir.path(), {m});
  auto e = make();
  ASSERT_TRUE(e->Start().has_value());
  ASSERT_TRUE(clock.waitForTimers(1));  // the paused runner sleeps until its next beat

  uint64_t before = e->changeCount();
  auto first = e->Snapshot();
  EXPECT_EQ(e->Snapshot(), first);
  EXPECT_TRUE(e->membership("acme-1").has_value());
  EXPECT_EQ(e->changeCount(), before);  // reading changes nothing

  ASSERT_TRUE(e->SetPaused("acme-1", false).has_value());
  EXPECT_GT(e->changeCount(), before);
  EXPECT_NE(e->Snapshot(), first);
}

}  // namespace
}  // namespace tv
