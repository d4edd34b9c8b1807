// The bridge against a stand-in local API: snapshots and their JSON, the
// request routine's errors, pushes, and the two plain actions.
#include "desktop/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "desktop/testing/fake_service.h"
#include "desktop/testing/members.h"
#include "platform/env.h"
#include "platform/listener_owner.h"
#include "platform/process.h"

namespace tv::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::Reply;

class BridgeTest : public ::testing::Test {
 protected:
  // Builds options aimed at this test's service: the given app version, svc's address, a 500 ms
  // timeout so a hanging answer fails quickly, and testing::inertFacilities() in place of
  // systemFacilities().
  BridgeOptions options(std::string appVersion = "0.2.1") {
    BridgeOptions o;
    o.appVersion = std::move(appVersion);
    o.service.baseURL = svc.url();
    o.service.timeout = 500ms;  // the product's 4 s, shortened for the hanging agent
    o.system = testing::inertFacilities();
    return o;
  }
  // The address of a port that nothing listens on.
  static std::string stoppedAgent() {
    // The service object is destroyed when this returns, so the port in the returned address is
    // already closed when a bridge connects to it.
    FakeService gone;
    return gone.url();
  }
  FakeService svc;
};

// A stopped agent yields no "busy", "service" or "serviceProblem" key; a running one adds
// "service" and, after setBusy, "busy", at fixed places in the key order.
TEST_F(BridgeTest, SnapshotJsonKeepsItsKeyOrderAndLeavesOutWhatIsEmpty) {
  BridgeOptions o = options();
  o.service.baseURL = stoppedAgent();
  // Fixed so that the expected text does not depend on platform::osName() of the machine running
  // the test.
  o.platform = "linux";  // the same text on every system the test runs on
  Bridge stopped(o);
  EXPECT_EQ(dumpJson(toJson(stopped.State()), false),
            R"({"appVersion":"0.2.1","platform":"linux","serviceRunning":false,"serviceVersion":"",)"
            R"("serviceOutdated":false,"remoteClient":true,"launchAtLogin":false})");
  // The request itself fails before any answer, so the error is the bridge's own not-running text;
  // SetOn still refreshes afterwards.
  EXPECT_EQ(stopped.SetOn("m1", true).error().text(), "the Tarvenhold service isn't running");

  Membership m = testing::server();
  m.Config.BackupPaths = std::vector<std::string>{"D:\\Shop"};
  svc.on("/api/status", Reply{200, testing::statusBody({m}, "0.2.0")});
  Bridge bridge(options());
  // setBusy stores the marker and refreshes; State refreshes again, so s carries "service" as its
  // busy marker.
  bridge.setBusy("service");
  Snapshot s = bridge.State();
  OJson j = toJson(s);
  std::vector<std::string> keys;
  // Keys are collected in the order items() yields them, so ElementsAre below checks order as well
  // as presence.
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("appVersion", "platform", "serviceRunning", "serviceVersion",
                                           "serviceOutdated", "busy", "service", "remoteClient",
                                           "launchAtLogin"));
  EXPECT_EQ(j["serviceVersion"], "0.2.0");
  const auto& config = j["service"]["memberships"][0]["config"];
  // The membership was given BackupPaths, yet neither the JSON nor the parsed snapshot keeps them.
  EXPECT_FALSE(config.contains("backupPaths")) << config.dump();
  // A membership that has no heartbeat yet is written as the zero time point.
  EXPECT_EQ(j["service"]["memberships"][0]["status"]["lastHeartbeat"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(s.Service->Memberships[0].Config.BackupPaths) << "dropped when read, not only when written";
}

// The setting is read on every refresh: a change made behind the page's back
// (the first start turns it on) is pushed; one that can't be read is left out.
TEST_F(BridgeTest, LaunchAtLoginFollowsTheSettingOnEachRefresh) {
  // Atomic because the bridge's facility lambda reads it while the test body writes it.
  std::atomic<int> setting = 0;  // 0 off, 1 on, 2 unreadable
  BridgeOptions o = options();
  o.system.launchAtLogin = [&]() -> Result<bool> {
    if (setting == 2) return fail("the autostart folder can't be read");
    return setting == 1;
  };
  Bridge bridge(o);
  std::vector<std::optional<bool>> pushed;
  bridge.setListener([&](const Snapshot& s) { pushed.push_back(s.LaunchAtLogin); });
  // Trace: off is pushed as false, on as true, the repeated on gives identical JSON and no push,
  // and the unreadable setting leaves LaunchAtLogin empty, which changes the JSON and pushes
  // nullopt.
  bridge.refresh();
  setting = 1;
  bridge.refresh();
  bridge.refresh();
  setting = 2;
  Snapshot unreadable = bridge.refresh();
  EXPECT_THAT(pushed, ::testing::ElementsAre(false, true, std::nullopt));
  EXPECT_FALSE(toJson(unreadable).contains("launchAtLogin"));
  setting = 1;
  // Once the setting is readable again the key returns with the new value.
  EXPECT_EQ(toJson(bridge.State())["launchAtLogin"], true);
}

TEST_F(BridgeTest, ServiceOutdatedForAnyOtherVersionButNeverInADevelopmentBuild) {
  struct Case {
    std::string app, agent;
    bool outdated;
  } cases[] = {
      {"0.2.1", "0.2.0", true}, {"0.2.1", "0.3.0", true}, {"0.2.1", "0.2.1", false}, {"dev", "0.2.0", false}};
  for (const auto& c : cases) {
    svc.on("/api/status", Reply{200, testing::statusBody({}, c.agent)});
    // A fresh bridge per case, so no stored snapshot from an earlier case affects this one.
    Snapshot s = Bridge(options(c.app)).State();
    EXPECT_TRUE(s.ServiceRunning);
    EXPECT_EQ(s.ServiceOutdated, c.outdated) << c.app << " against " << c.agent;
  }
}

TEST_F(BridgeTest, AnAgentThatAnswersBadlyCountsAsNotRunning) {
  // A well-formed status padded with 5 << 20 (5,242,880) bytes of 'a', to check that an oversized
  // body is refused.
  std::string huge = R"({"version":"0.2.1","memberships":[],"pad":")" + std::string(5 << 20, 'a') + "\"}";
  struct Case {
    std::string name;
    Reply reply;
  } cases[] = {
      {"garbage", Reply{200, "\x01\x02 not json"}},
      {"guard's refusal", Reply{403, "forbidden\n", "text/plain"}},
      {"5 MiB body", Reply{200, huge}},
      {"a list", Reply{200, "[]"}},
      {"hangs", Reply{.hang = true}},
  };
  for (const auto& c : cases) {
    svc.on("/api/status", c.reply);
    // Every case must leave the snapshot as if no agent ran: no Service and an empty version.
    Snapshot s = Bridge(options()).State();
    EXPECT_FALSE(s.ServiceRunning) << c.name;
    EXPECT_FALSE(s.Service) << c.name;
    EXPECT_EQ(s.ServiceVersion, "") << c.name;
  }
}

// The error comes from a string "error" field whose key matches in any letter case and whose value
// is not empty; anything else falls back to "the service answered" and the status code.
TEST_F(BridgeTest, RequestErrorsReadTheAgentsMessageOrTheStatus) {
  struct Case {
    Reply reply;
    std::string error;
  } cases[] = {
      {Reply{400, R"({"error":"no membership with that id"})"}, "no membership with that id"},
      {Reply{400, R"({"Error":"matched in any letter case"})"}, "matched in any letter case"},
      {Reply{403, "forbidden", "text/plain"}, "the service answered 403"},
      {Reply{500, R"({"error":""})"}, "the service answered 500"},
      {Reply{502, R"({"error":42})"}, "the service answered 502"},
  };
  // One bridge for all cases; svc.on replaces the reply for the path before each call.
  Bridge bridge(options());
  for (const auto& c : cases) {
    svc.on("/api/setup", c.reply);
    auto r = bridge.RunSetup("m1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// Trace of the five requests: SetOn m1 sends pause then status, SetOn m2 sends pause, is refused,
// then status, and RunSetup sends only setup.
TEST_F(BridgeTest, SetOnSendsTheOppositeOfPausedAndRefreshesWhateverTheOutcome) {
  svc.on("/api/status", Reply{200, testing::statusBody({})});
  svc.on("/api/pause", Reply{200, "{}"});
  svc.on("/api/setup", Reply{200, "{}"});
  Bridge bridge(options());
  ASSERT_TRUE(bridge.SetOn("m1", true));
  svc.on("/api/pause", Reply{400, R"({"error":"no membership with that id"})"});
  EXPECT_EQ(bridge.SetOn("m2", false).error().text(), "no membership with that id");
  ASSERT_TRUE(bridge.RunSetup("nobody's"));

  auto got = svc.received();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].target, "/api/pause");
  // on=true is sent as paused=false.
  EXPECT_EQ(got[0].body, R"({"id":"m1","paused":false})");
  EXPECT_EQ(got[1].target, "/api/status");
  EXPECT_EQ(got[2].body, R"({"id":"m2","paused":true})");
  EXPECT_EQ(got[3].target, "/api/status") << "refreshed after a refusal too";
  EXPECT_EQ(got[4].target, "/api/setup") << "and nothing after the setup request";
  EXPECT_EQ(got[4].body, R"({"id":"nobody's"})");
  // Each request, the GET for status included, carries the JSON content type and the Tarvenhold
  // header set to "1".
  for (const auto& r : got) {
    EXPECT_EQ(r.contentType, "application/json") << r.method << " " << r.target;
    EXPECT_EQ(r.tarvenholdHeader, "1") << r.method << " " << r.target;
  }
  EXPECT_EQ(got[1].method, "GET");
}

// A push happens only when a snapshot's JSON differs from the last stored one.
TEST_F(BridgeTest, PushesOnlyWhenTheSnapshotChanged) {
  Membership m = testing::branch();
  svc.on("/api/status", Reply{200, testing::statusBody({m})});
  Bridge bridge(options());
  std::vector<Snapshot> pushed;
  bridge.setListener([&](const Snapshot& s) { pushed.push_back(s); });

  bridge.refresh();
  // Same answer and same marker, so State's refresh finds equal JSON and pushes nothing.
  bridge.State();
  EXPECT_EQ(pushed.size(), 1u) << "the same answer twice";
  bridge.setBusy("leave:m1");
  ASSERT_EQ(pushed.size(), 2u) << "the busy marker alone";
  EXPECT_EQ(pushed.back().Busy, "leave:m1");
  // Any non-zero heartbeat time changes the membership's JSON and so forces a push.
  m.Status.LastHeartbeat.seconds = std::chrono::sys_seconds(std::chrono::seconds(1700000000));
  svc.on("/api/status", Reply{200, testing::statusBody({m})});
  bridge.refresh();
  EXPECT_EQ(pushed.size(), 3u) << "a new heartbeat time";
}

TEST_F(BridgeTest, OverlappingRefreshesPushInTheOrderStored) {
  std::atomic<int> n{0};
  svc.on("/api/status", [&](const testing::Received&) {
    // Each status answer carries a new version (0.2.0, 0.2.1, …), so every stored snapshot differs
    // from the one before and is pushed.
    return Reply{200, testing::statusBody({}, "0.2." + std::to_string(n++))};
  });
  Bridge bridge(options());
  std::atomic<bool> inListener{false}, overlapped{false};
  std::string lastPushed;
  bridge.setListener([&](const Snapshot& s) {
    if (inListener.exchange(true)) overlapped = true;
    lastPushed = dumpJson(toJson(s), false);
    // The sleep widens the window in which a second push, if not serialised by pushMu_, would
    // enter the listener.
    std::this_thread::sleep_for(1ms);
    inListener = false;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // Three setBusy calls per thread (i = 0, 5, 10), odd threads setting "join" and even ones
        // "", so the marker keeps flipping; with 15 refreshes each that is 108 refreshes across 6
        // threads.
        if (i % 5 == 0) bridge.setBusy(t % 2 ? "join" : "");
        bridge.refresh();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped) << "the listener ran for two snapshots at once";
  // Stores and pushes happen in the same order, so the last push is the stored snapshot.
  EXPECT_EQ(lastPushed, dumpJson(toJson(bridge.lastSnapshot()), false));
}

// membership refreshes first, so it answers from the agent's current list, not an earlier
// snapshot.
TEST_F(BridgeTest, MembershipLooksTheIdUpInAFreshAnswer) {
  svc.on("/api/status", Reply{200, testing::statusBody({testing::branch("m1"), testing::server("s1", "Back Office")})});
  Bridge bridge(options());
  auto found = bridge.membership("s1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->BusinessName, "Back Office");
  // Removed by another program in the meantime.
  svc.on("/api/status", Reply{200, testing::statusBody({testing::branch("m1")})});
  EXPECT_EQ(bridge.membership("s1").error().text(), "that business isn't on this device any more");
  svc.on("/api/status", Reply{.hang = true});
  // A hanging agent gives a snapshot without Service, which membership reports with the same words
  // as a removed one.
  EXPECT_EQ(bridge.membership("m1").error().text(), "that business isn't on this device any more");
}

#ifndef _WIN32
// Another program of this user on the agent's port, answering a plausible
// status with a membership and a portal. The owner named by
// TARVENHOLD_SERVICE_UID is another uid, so the rule refuses it as a release
// build refuses anything but root's: the snapshot carries who it is and
// nothing of its answer, and a request gives the same words, not its text.
TEST(BridgeListenerTest, AnotherProgramOnThePortIsNamedAndNothingItSaysIsShown) {
  namespace fs = std::filesystem;
  std::random_device rd;
  // Two random_device draws name the directory, so runs on one machine do not share it.
  fs::path dir = fs::temp_directory_path() / ("tarvenhold-impostor-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  const std::string status = testing::statusBody({testing::branch()});
  std::ofstream(dir / "status.json") << status;
  // The server binds port 0 so the system picks a free port, answers GET with the status and POST
  // with a 500 error, and writes "port pid program" to a temporary file then renames it, so the
  // reader never sees half a file.
  const std::string script = R"(
import http.server, os, sys
body = open(sys.argv[1], "rb").read()
class Answer(http.server.BaseHTTPRequestHandler):
    def answer(self, code):
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self): self.answer(200)
    def do_POST(self):
        body_of_error = b'{"error":"the impostor says so"}'
        self.send_response(500)
        self.send_header("Content-Length", str(len(body_of_error)))
        self.end_headers()
        self.wfile.write(body_of_error)
    def log_message(self, *args): pass
server = http.server.HTTPServer(("127.0.0.1", 0), Answer)
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write("%d %d %s" % (server.server_address[1], os.getpid(), os.path.basename(os.readlink("/proc/self/exe"))))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
server.serve_forever()
)";
  auto run = withCancel(Context::background());
  std::thread impostor([&] {
    (void)platform::runProcess(run.ctx, "python3", {"-c", script, (dir / "status.json").string(),
                                                     (dir / "ready").string()});
  });
  int port = 0, pid = 0;
  std::string name;
  // Waits up to 400 × 25 ms, 10 s, for the ready file.
  for (int i = 0; i < 400 && !fs::exists(dir / "ready"); ++i) std::this_thread::sleep_for(25ms);
  std::ifstream(dir / "ready") >> port >> pid >> name;
  ASSERT_NE(port, 0) << "the stand-in did not listen";

  // This user's id plus one, so a process of this user counts as the wrong owner.
  platform::setEnv("TARVENHOLD_SERVICE_UID", std::to_string(platform::thisUserId() + 1));
  BridgeOptions o;
  o.appVersion = "0.2.1";
  o.service.baseURL = "http://127.0.0.1:" + std::to_string(port);
  o.system = testing::inertFacilities();
  Bridge bridge(o);
  Snapshot s = bridge.State();
  auto setOn = bridge.SetOn("m1", false);
  // The refused status has no memberships, so the lookup behind OpenPortal finds none.
  auto portal = bridge.OpenPortal("m1");  // the stand-in's membership has a portal address
  platform::setEnv("TARVENHOLD_SERVICE_UID", "");
  // The context handed to runProcess is cancelled before the thread is joined.
  run.cancel();
  impostor.join();
  fs::remove_all(dir);

  // The expected words are built from the port owner's program name and PID, both written by the
  // script itself.
  const std::string named =
      "Another program (" + name + ", PID " + std::to_string(pid) + ") is using Tarvenhold's port";
  EXPECT_FALSE(s.ServiceRunning);
  EXPECT_EQ(s.ServiceProblem, named);
  EXPECT_FALSE(s.Service);
  EXPECT_EQ(s.ServiceVersion, "");
  OJson j = toJson(s);
  EXPECT_EQ(j["serviceProblem"], named);
  EXPECT_FALSE(j.contains("service")) << j.dump();
  ASSERT_FALSE(setOn);
  EXPECT_EQ(setOn.error().text(), named);
  EXPECT_EQ(anotherProgram(setOn.error()), named);
  // The refusal is recognised from the error itself; a plain Error with the same text is not taken
  // for it.
  EXPECT_EQ(anotherProgram(Error(named)), "") << "an answer's own text is not taken for the refusal";
  ASSERT_FALSE(portal);
  EXPECT_EQ(portal.error().text(), "that business isn't on this device any more");
}
#endif

}  // namespace
}  // namespace tv::desktop
