// Setup runs driven through the engine: one at a time per membership, never in
// the way of the heartbeat, failures shown as the "Setup" check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/engine/portal_harness.h"
#include "agent/setup/server_setup.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::readText;
using testportal::Reply;

constexpr const char* kBeat = "/api/agent/heartbeat";
constexpr const char* kSameConfig =
    R"({"config": {"ports": null, "backupPaths": null, "serverAddress": "", "serverName": "", "serverOnline": false,
        "machines": null}, "left": false})";

class SetupRunTest : public testing::PortalHarness {
 protected:
  fs::path data() { return dir.path() / "data"; }
  // Each run of this script adds a line to server-setup.sh.runs.
  SetupOptions shell(const std::string& body) {
    SetupOptions o = posixShellSetup();
    o.script = "echo run >> \"$0.runs\"\n" + body;
    o.productFolder = dir.path() / "product";
    return o;
  }
  size_t runs() {
    std::string text = readText(data() / "server-setup.sh.runs");
    return text.starts_with("<missing") ? 0 : static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  void startWith(std::vector<Membership> ms, SetupOptions setup) {
    testing::saveState(data(), std::move(ms));
    EngineOptions o;
    o.clock = &clock;
    o.makeNode = net->factory();
    o.portal = std::make_shared<portal::Client>(platform::newHttpClient(std::chrono::seconds(5)), "0.2.1");
    o.setup = std::move(setup);
    engine = newEngine(data(), log.logf(), o);
    ASSERT_TRUE(engine->Start().has_value());
  }
  Status status(std::string_view id) { return view(id)->Status; }
  Json beat(size_t i) { return Json::parse(requestsTo(kBeat).at(i).body); }
  // Moves the clock to the next heartbeat and waits until it has been sent.
  void tick() {
    size_t before = portal->count(kBeat);
    // Between beats the one timer is the tick's; during one, the request's
    // 20-second deadline is there too.
    ASSERT_TRUE(eventually([&] {
      auto due = clock.nextDue();
      return clock.pendingTimers() == 1 && due && *due - clock.now() > Duration(20s);
    }));
    clock.advance(*clock.nextDue() - clock.now());
    ASSERT_TRUE(eventually([&] { return portal->count(kBeat) > before; }));
  }
};

TEST_F(SetupRunTest, OneRunAtATimeAndTheHeartbeatGoesOn) {
  portal->on(kBeat, Reply{.body = kSameConfig});
  startWith({ours("Acme", 1, "server")},
            shell("while [ ! -e \"$0.release\" ]; do sleep 0.01; done\n"
                  "echo 'TARVENHOLD_CHECKS [{\"name\":\"Windows edition\",\"ok\":true,\"info\":\"\"}]'\n"));
  // The run started when the node came up.
  ASSERT_TRUE(eventually([&] { return runs() == 1 && status("acme-1").SetupRunning; }));
  ASSERT_TRUE(eventually([&] { return portal->count(kBeat) == 1; }));

  // Requests while it runs queue one more run, however many there are. Their
  // tasks end at once; the pause lets them get that far before the first run
  // is let go.
  engine->RerunSetup("acme-1");
  engine->RerunSetup("");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(status("acme-1").SetupRunning);
  // A script that takes its time holds up no heartbeat.
  tick();
  EXPECT_TRUE(status("acme-1").SetupRunning);

  testing::writeText(data() / "server-setup.sh.release", "");
  ASSERT_TRUE(eventually([&] { return !status("acme-1").SetupRunning; }));
  EXPECT_EQ(status("acme-1").Checks, (std::vector<Check>{{"Windows edition", true, ""}}));
  EXPECT_EQ(runs(), 2u);
  EXPECT_TRUE(log.has("server setup finished (67 bytes of output)"));

  // The portal hears of the checks with the next beat.
  tick();
  EXPECT_EQ(beat(2)["checks"], Json::parse(R"([{"name":"Windows edition","ok":true}])"));

  // Once it is over, a new request runs again.
  engine->RerunSetup("acme-1");
  EXPECT_TRUE(eventually([&] { return runs() == 3 && !status("acme-1").SetupRunning; }));
}

TEST_F(SetupRunTest, AFailedRunIsTheSetupCheckAndALogLine) {
  portal->on(kBeat, Reply{.body = kSameConfig});
  SetupOptions o = shell("echo 'TARVENHOLD_CHECKS []'\n");
  o.productFiles = true;
  testing::writeText(dir.path() / "product", "a file where the product folder should be");
  startWith({ours("Acme", 1, "server")}, o);

  ASSERT_TRUE(eventually([&] { return portal->count(kBeat) == 1; }));
  std::string why = "mkdir " + (dir.path() / "product").string() + ": not a directory";
  ASSERT_TRUE(eventually([&] { return status("acme-1").Checks.has_value(); }));
  EXPECT_EQ(status("acme-1").Checks, (std::vector<Check>{{"Setup", false, why}}));
  EXPECT_TRUE(log.has("[acme-1] setup: " + why));
  EXPECT_EQ(runs(), 0u);
  tick();
  EXPECT_EQ(beat(1)["checks"], Json::parse(R"([{"name":"Setup","ok":false,"info":")" + why + R"("}])"));
  EXPECT_EQ(status("acme-1").Phase, "online");
}

TEST_F(SetupRunTest, ARequestForEveryMembershipRunsEachOnesStep) {
  portal->on(kBeat, Reply{.status = 503});
  Membership branch = ours("Branch", 2);
  branch.BusinessName = "Acme Dental";
  branch.Slot = 1;
  branch.Config.ServerName = "Front PC";
  startWith({ours("Acme", 1, "server"), branch}, shell("echo 'TARVENHOLD_CHECKS []'\n"));
  fs::path shortcut = desktop / "Front PC - Acme Dental.rdp";
  ASSERT_TRUE(eventually([&] {
    return runs() == 1 && !status("acme-1").SetupRunning && fs::exists(shortcut) && !status("branch-2").SetupRunning;
  }));
  EXPECT_EQ(status("acme-1").Checks, std::vector<Check>{});

  fs::remove(shortcut);
  engine->RerunSetup("");
  EXPECT_TRUE(eventually([&] { return runs() == 2 && fs::exists(shortcut); }));
}

}  // namespace
}  // namespace tv
