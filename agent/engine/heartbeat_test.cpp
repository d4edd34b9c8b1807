#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/engine/portal_harness.h"
#include "build_config.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::readText;
using ::testing::HasSubstr;
using ::testing::Not;
using testportal::Reply;

constexpr const char* kBeat = "/api/agent/heartbeat";

// A heartbeat answer with the configuration given as JSON.
std::string beatAnswer(const std::string& config, bool left = false) {
  return R"({"config": )" + config + R"(, "left": )" + (left ? "true" : "false") + "}";
}

class HeartbeatTest : public testing::PortalHarness {
 protected:
  uint16_t portalPort() { return static_cast<uint16_t>(std::stoi(portal->url().substr(portal->url().rfind(':') + 1))); }
  Json beat(size_t i) {
    auto sent = requestsTo(kBeat);
    return sent.size() > i ? Json::parse(sent[i].body) : Json();
  }
  bool waitBeats(size_t n) {
    return eventually([&] { return portal->count(kBeat) >= n; });
  }
  // Moves the clock to the next tick and waits for its beat to be answered.
  void tick(size_t beatsSoFar) {
    ASSERT_TRUE(eventually([&] { return sleepingUntilTick(); }));
    clock.advance(*clock.nextDue() - clock.now());
    ASSERT_TRUE(waitBeats(beatsSoFar + 1));
  }
  // Between beats the one timer left is the tick's; during a beat the probe's
  // and the request's deadlines (6 and 20 seconds) are there too.
  bool sleepingUntilTick() {
    auto due = clock.nextDue();
    return clock.pendingTimers() == 1 && due && *due - clock.now() > Duration(20s);
  }
  // A configuration like the stored one, with changes.
  static std::string config(const std::string& ports = "[3389]", const std::string& server = "100.64.0.9",
                            const std::string& name = "Front PC", const std::string& backups = "null",
                            const std::string& machines = "null", bool online = false) {
    return R"({"ports": )" + ports + R"(, "backupPaths": )" + backups + R"(, "serverAddress": ")" + server +
           R"(", "serverName": ")" + name + R"(", "serverOnline": )" + (online ? "true" : "false") +
           R"(, "machines": )" + machines + "}";
  }
  // A main server whose setup is a stand-in script: each run appends its
  // configuration file to runs.txt in the data directory and, when `hold`,
  // waits until a file "go" appears there (and takes it away).
  Membership serverWithStandInSetup(bool hold) {
    SetupOptions o = posixShellSetup();
    o.script = std::string("d=$(dirname \"$2\")\ncat \"$2\" >> \"$d/runs.txt\"\necho >> \"$d/runs.txt\"\n") +
               (hold ? "while [ ! -e \"$d/go\" ]; do sleep 0.005; done\nrm \"$d/go\"\n" : "") +
               "echo 'TARVENHOLD_CHECKS [{\"name\":\"Remote Desktop\",\"ok\":true}]'\n";
    setup = o;
    auto m = ours("Acme", 1, "server");
    m.BusinessName = "Acme Dental";
    m.Config = *fromJsonText<Config>(config());
    return m;
  }
  // Heartbeats are answered with the configuration last given here.
  void answerWith(std::string cfg) {
    {
      std::lock_guard lock(answerMu_);
      answer_ = std::move(cfg);
    }
    portal->on(kBeat, [this](const testportal::Request&) {
      std::lock_guard lock(answerMu_);
      return Reply{.body = beatAnswer(answer_)};
    });
  }
  // The configurations the stand-in setup ran with, one per run.
  std::vector<std::string> setupRuns() {
    std::vector<std::string> runs;
    std::string all = readText(dir.path() / "data" / "runs.txt");
    if (all.starts_with("<missing")) return runs;
    for (size_t at = 0, end; (end = all.find("}\n", at)) != std::string::npos; at = end + 2) {
      runs.push_back(all.substr(at, end + 1 - at));
    }
    return runs;
  }
  std::mutex answerMu_;
  std::string answer_;

  Membership branchOfPortal() {
    auto m = ours("Acme", 1);
    m.BusinessName = "Acme Dental";
    m.Config = *fromJsonText<Config>(config());
    return m;
  }
};

TEST_F(HeartbeatTest, OnlineBranchReportsAndProbesTheFirstPort) {
  auto m = branchOfPortal();
  m.Slot = 62;
  m.Config.Ports = std::vector<int64_t>{3389, 443};
  net->serve("100.64.0.9", 3389, portalPort());  // something listens at the main server's 3389
  portal->on(kBeat, Reply{.body = beatAnswer(config("[3389, 443]"))});
  start({m});
  ASSERT_TRUE(waitBeats(1));  // sent at once

  Json first = beat(0);
  EXPECT_EQ(requestsTo(kBeat)[0].body,
            R"({"siteId":1,"secret":"secret","ip":"100.64.0.1","version":")" + std::string(build::kVersion) +
                R"(","os":"windows","online":true,"paused":false,"serverReachable":true})");
  EXPECT_EQ(requestsTo(kBeat)[0].header("User-Agent"), "TarvenholdAgent/" + std::string(build::kVersion));
  ASSERT_TRUE(eventually([&] {
    auto v = view("acme-1");
    return v->Status.ServerReachable == true && !v->Status.LastHeartbeat.isZero();
  }));

  // The main server stops listening: the next beat says so.
  net->blackHole("100.64.0.9", 3389);
  ASSERT_TRUE(eventually([&] { return sleepingUntilTick(); }));
  clock.advance(*clock.nextDue() - clock.now());
  // The probe waits up to 6 seconds on the clock.
  ASSERT_TRUE(eventually([&] {
    clock.advance(1s);
    return portal->count(kBeat) >= 2;
  }));
  EXPECT_EQ(beat(1)["serverReachable"], false);
}

TEST_F(HeartbeatTest, NoProbeWithoutSomethingToProbe) {
  struct Case {
    const char* name;
    std::string role;
    std::string config;
  };
  std::vector<Case> cases{
      {"main server", "server", config()},
      {"no ports", "branch", config("[]")},
      {"no server address", "branch", config("[3389]", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ours("Acme", 1, c.role);
    m.Config = *fromJsonText<Config>(c.config);
    portal->on(kBeat, Reply{.body = beatAnswer(c.config)});
    size_t before = portal->count(kBeat);
    start({m});
    ASSERT_TRUE(waitBeats(before + 1));
    EXPECT_FALSE(beat(before).contains("serverReachable"));
    EXPECT_FALSE(view("acme-1")->Status.ServerReachable.has_value());
    engine.reset();
  }
}

TEST_F(HeartbeatTest, PausedMembershipBeatsEveryThirtySecondsAndOnlyStoresChanges) {
  auto m = branchOfPortal();
  m.Paused = true;
  portal->on(kBeat, Reply{.body = beatAnswer(config("[3389, 8080]", "100.64.0.10", "New PC"))});
  start({m});
  ASSERT_TRUE(waitBeats(1));
  Json first = beat(0);
  EXPECT_EQ(first["online"], false);
  EXPECT_EQ(first["paused"], true);
  EXPECT_EQ(first["ip"], "");
  EXPECT_FALSE(first.contains("serverReachable"));
  EXPECT_FALSE(first.contains("checks"));

  ASSERT_TRUE(eventually([&] { return savedState().find("New PC") != std::string::npos; }));
  tick(1);
  tick(2);
  EXPECT_EQ(portal->count(kBeat), 3u);
  EXPECT_TRUE(net->made().empty());
  for (const auto& l : log.lines()) EXPECT_THAT(l, Not(HasSubstr("configuration updated")));
  EXPECT_TRUE(std::filesystem::is_empty(desktop));  // no setup run while switched off
}

TEST_F(HeartbeatTest, WhatEachChangeTriggers) {
  auto m = branchOfPortal();
  m.Slot = 61;  // an address of its own: other tests listen on their slots at the same time
  net->serve("100.64.0.9", 3389, portalPort());
  std::string current = config();
  std::mutex mu;
  portal->on(kBeat, [&](const testportal::Request&) {
    std::lock_guard lock(mu);
    return Reply{.body = beatAnswer(current)};
  });
  start({m});
  ASSERT_TRUE(waitBeats(1));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(desktop / "Front PC - Acme Dental.rdp"); }));
  size_t beats = 1;
  auto answerNext = [&](std::string next) {
    {
      std::lock_guard lock(mu);
      current = std::move(next);
    }
    size_t lines = log.lines().size();
    tick(beats++);
    // Let the beat's work finish: the next tick's timer is set after it.
    EXPECT_TRUE(eventually([&] { return sleepingUntilTick() && !view("acme-1")->Status.SetupRunning; }));
    auto all = log.lines();
    return std::vector<std::string>(all.begin() + static_cast<long>(lines), all.end());
  };
  auto forwards = [&] {
    auto v = view("acme-1");
    return v->Status.Forwards ? v->Status.Forwards->size() : 0u;
  };
  ASSERT_TRUE(eventually([&] { return forwards() == 1; }));

  // Only the machine list and the online flag: saved, nothing else.
  auto lines = answerNext(config("[3389]", "100.64.0.9", "Front PC", "null", R"([{"name": "PC", "you": true}])", true));
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_THAT(savedState(), HasSubstr("\"you\": true"));

  // The same answer again: no work.
  lines = answerNext(config("[3389]", "100.64.0.9", "Front PC", "null", R"([{"name": "PC", "you": true}])", true));
  EXPECT_TRUE(lines.empty());

  // Ports: logged and forwards applied again, no setup run.
  std::filesystem::remove(desktop / "Front PC - Acme Dental.rdp");
  lines = answerNext(config("[3389, 8080]", "100.64.0.9", "Front PC", "null", R"([{"name": "PC", "you": true}])", true));
  EXPECT_EQ(lines, (std::vector<std::string>{"[acme-1] configuration updated by the portal"}));
  EXPECT_EQ(forwards(), 2u);
  EXPECT_FALSE(std::filesystem::exists(desktop / "Front PC - Acme Dental.rdp"));

  // Server name: logged and a setup run writes the shortcut under the new name.
  lines = answerNext(config("[3389, 8080]", "100.64.0.9", "New PC", "null", R"([{"name": "PC", "you": true}])", true));
  EXPECT_EQ(lines, (std::vector<std::string>{"[acme-1] configuration updated by the portal"}));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(desktop / "New PC - Acme Dental.rdp"); }));
}

TEST_F(HeartbeatTest, FailuresAreLoggedAndKeepTheLastSuccess) {
  auto m = ours("Acme", 1, "server");
  portal->on(kBeat, Reply{.body = beatAnswer(config())});
  start({m});
  ASSERT_TRUE(eventually([&] { return !view("acme-1")->Status.LastHeartbeat.isZero(); }));
  Time last = view("acme-1")->Status.LastHeartbeat;

  portal->on(kBeat, Reply{.status = 500, .body = R"({"error": "database is down"})"});
  tick(1);
  ASSERT_TRUE(eventually([&] { return log.has("[acme-1] heartbeat: database is down"); }));
  portal->on(kBeat, Reply{.status = 502, .body = "<html>bad gateway</html>"});
  tick(2);
  ASSERT_TRUE(eventually([&] { return log.has("[acme-1] heartbeat: portal answered 502"); }));
  EXPECT_EQ(view("acme-1")->Status.LastHeartbeat, last);
  EXPECT_EQ(view("acme-1")->Status.Phase, "online");
}

TEST_F(HeartbeatTest, RemovalByThePortalLeavesTheBusiness) {
  struct Case {
    const char* name;
    bool paused;
    Reply reply;
    bool logged;
  };
  std::vector<Case> cases{
      {"410 online", false, Reply{.status = 410, .body = R"({"error": "gone"})"}, true},
      {"410 paused", true, Reply{.status = 410}, true},
      {"left online", false, Reply{.body = beatAnswer(config(), true)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = branchOfPortal();
    m.Paused = c.paused;
    portal->on(kBeat, c.reply);
    portal->on("/api/agent/leave", Reply{});
    size_t leaves = portal->count("/api/agent/leave");
    size_t lines = log.lines().size();
    start({m});
    ASSERT_TRUE(eventually([&] { return engine->Snapshot().empty(); }));
    EXPECT_EQ(portal->count("/api/agent/leave"), leaves + 1);
    EXPECT_TRUE(eventually([&] { return log.lines().back() == "left Acme Dental"; }));
    auto all = log.lines();
    std::vector<std::string> mine(all.begin() + static_cast<long>(lines), all.end());
    EXPECT_EQ(std::count(mine.begin(), mine.end(), "[acme-1] the portal removed this device"), c.logged ? 1 : 0);
    EXPECT_THAT(savedState(), Not(HasSubstr("acme-1")));
    engine.reset();
  }
}

TEST_F(HeartbeatTest, WhatEachChangeTriggersRowByRow) {
  auto m = serverWithStandInSetup(false);
  answerWith(config());
  start({m});
  // The rows' 8080 is a port this main server's administrator allows.
  testing::writeText(dir.path() / "data" / kSettingsFile, R"({"allowedPorts": [8080]})");
  ASSERT_TRUE(waitBeats(1));
  ASSERT_TRUE(eventually([&] { return setupRuns().size() == 1 && !view("acme-1")->Status.SetupRunning; }));
  ASSERT_TRUE(eventually([&] { return sleepingUntilTick(); }));

  const std::string machines = R"([{"name": "PC", "you": true}])";
  struct Row {
    const char* change;
    std::string config;  // the answer; each row changes the one before
    std::string saved;   // what the saved state then holds
    bool logged, forwards, setup;
  };
  std::vector<Row> rows{
      {"machines only", config("[3389]", "100.64.0.9", "Front PC", "null", machines), "\"you\": true", false, false,
       false},
      {"server online only", config("[3389]", "100.64.0.9", "Front PC", "null", machines, true),
       "\"serverOnline\": true", false, false, false},
      {"nothing", config("[3389]", "100.64.0.9", "Front PC", "null", machines, true), "\"serverOnline\": true", false,
       false, false},
      {"ports", config("[3389, 8080]", "100.64.0.9", "Front PC", "null", machines, true), "8080", true, true, false},
      {"server address", config("[3389, 8080]", "100.64.0.10", "Front PC", "null", machines, true), "100.64.0.10",
       true, true, true},
      {"server name", config("[3389, 8080]", "100.64.0.10", "New PC", "null", machines, true), "New PC", true, false,
       true},
      {"backup paths", config("[3389, 8080]", "100.64.0.10", "New PC", R"(["/srv/data"])", machines, true),
       "/srv/data", true, false, true},
  };
  size_t beats = 1, runs = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.change);
    answerWith(row.config);
    size_t lines = log.lines().size();
    int listens = net->listenCalls();
    tick(beats++);
    // The beat's own work is done once the next tick's timer is set.
    ASSERT_TRUE(eventually([&] { return sleepingUntilTick(); }));
    EXPECT_THAT(savedState(), HasSubstr(row.saved));
    auto all = log.lines();
    std::vector<std::string> mine(all.begin() + static_cast<long>(lines), all.end());
    // A setup run that the change starts logs from its own task, whenever it
    // ends: only the beat's own lines are this row's.
    std::erase_if(mine, [](const std::string& line) { return line.starts_with("server setup "); });
    EXPECT_EQ(mine, row.logged ? std::vector<std::string>{"[acme-1] configuration updated by the portal"}
                               : std::vector<std::string>{});
    EXPECT_EQ(net->listenCalls() > listens, row.forwards);
    if (row.setup) ++runs;
    ASSERT_TRUE(eventually([&] { return setupRuns().size() >= runs && !view("acme-1")->Status.SetupRunning; }));
    EXPECT_EQ(setupRuns().size(), runs);
  }
  // The last run saw the newest configuration.
  EXPECT_THAT(setupRuns().back(), HasSubstr("/srv/data"));
}

TEST_F(HeartbeatTest, ChangesDuringASetupRunGiveOneFollowUpWithTheNewestConfiguration) {
  auto m = serverWithStandInSetup(true);
  answerWith(config());
  start({m});
  ASSERT_TRUE(waitBeats(1));
  ASSERT_TRUE(eventually([&] { return setupRuns().size() == 1; }));  // the first run waits

  size_t beats = 1;
  for (const char* backups : {R"(["/srv/one"])", R"(["/srv/two"])"}) {
    answerWith(config("[3389]", "100.64.0.9", "Front PC", backups));
    tick(beats++);
    ASSERT_TRUE(eventually([&] { return sleepingUntilTick(); }));
  }
  auto go = [&] { testing::writeText(dir.path() / "data" / "go", ""); };
  go();
  ASSERT_TRUE(eventually([&] { return setupRuns().size() == 2; }));
  EXPECT_THAT(setupRuns()[1], HasSubstr("/srv/two"));
  EXPECT_TRUE(view("acme-1")->Status.SetupRunning);
  go();
  ASSERT_TRUE(eventually([&] { return !view("acme-1")->Status.SetupRunning; }));
  EXPECT_EQ(setupRuns().size(), 2u);  // one follow-up for both changes
  EXPECT_EQ(view("acme-1")->Status.Checks, (std::vector<Check>{{.Name = "Remote Desktop", .OK = true}}));
}

TEST_F(HeartbeatTest, RemovedMembershipsRunnerEndsAndLeavesOnce) {
  auto m = branchOfPortal();
  m.Slot = 60;
  portal->on(kBeat, Reply{.status = 410});
  portal->on("/api/agent/leave", Reply{.never = true});
  start({m});
  ASSERT_TRUE(eventually([&] { return portal->count("/api/agent/leave") == 1; }));
  ASSERT_EQ(net->made().size(), 1u);
  EXPECT_FALSE(net->made()[0].closed);  // kept for the log-out

  // While the portal is told (it has ten seconds), the runner starts nothing:
  // no session after the first wait, no node, no beat, no second leave.
  clock.advance(9s);
  EXPECT_FALSE(net->waitFor([](auto& made, int) { return made.size() > 1; }, 200ms));
  EXPECT_EQ(portal->count(kBeat), 1u);

  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return engine->Snapshot().empty(); }));
  EXPECT_EQ(portal->count("/api/agent/leave"), 1u);
  auto made = net->made();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].loggedOut);
  EXPECT_TRUE(made[0].closed);
  EXPECT_TRUE(eventually([&] { return log.has("left Acme Dental"); }));
}

TEST_F(HeartbeatTest, RunnerStoppedDuringAHeartbeat) {
  auto m = branchOfPortal();
  m.Slot = 59;
  portal->on(kBeat, Reply{.never = true});
  start({m});
  ASSERT_TRUE(waitBeats(1));

  auto stopping = async([&] { engine->stop("acme-1"); });
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(net->made()[0].closed);
  EXPECT_TRUE(eventually([&] {
    for (const auto& l : log.lines()) {
      if (l.starts_with("[acme-1] heartbeat: ")) return true;
    }
    return false;
  }));
  // Nothing more comes of it.
  clock.advance(60s);
  EXPECT_FALSE(eventually([&] { return portal->count(kBeat) > 1 || net->made().size() > 1; }, 200ms));
  EXPECT_EQ(view("acme-1")->Status, (Status{.Phase = "starting", .Message = "Stopped"}));
}

}  // namespace
}  // namespace tv
