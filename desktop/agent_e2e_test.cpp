// The bridge against a real agent ("tarvenhold-agent run", named by
// TARVENHOLD_TEST_AGENT) and the scripted HTTPS portal, inside a private
// network namespace where 127.0.0.1:47800 is this test's own. Administrator
// steps run the agent directly, as this test is root there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <thread>

#include "agent/portal/testing/test_portal.h"
#include "desktop/bridge.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace tv::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the real agent's "run" on a thread and a scripted HTTPS portal. Its environment variables
// point the agent's data, run and config folders into a private temporary folder. SetUp then polls
// the bridge for up to 30 s until the service answers.
class AgentE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto agentVar = platform::getEnv("TARVENHOLD_TEST_AGENT");
    // A fatal failure in SetUp makes the test framework skip the test body.
    ASSERT_TRUE(agentVar) << "TARVENHOLD_TEST_AGENT names the agent";
    agent = *agentVar;
    std::random_device rd;
    dir = fs::temp_directory_path() / ("tarvenhold-desktop-e2e-" + std::to_string(rd()) + std::to_string(rd()));
    for (const char* sub : {"data", "run", "config", "bin"}) fs::create_directories(dir / sub);
    fs::permissions(dir / "run", fs::perms::owner_all);
    // A stand-in Remote Desktop client that notes its arguments.
    std::ofstream(dir / "bin" / "remmina") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (dir / "client.tmp").string()
                                           << "\"\nmv \"" << (dir / "client.tmp").string() << "\" \""
                                           << (dir / "client.args").string() << "\"\n";
    // The client script writes its arguments to a temporary file and renames it, so a poller never
    // reads it half written.
    fs::permissions(dir / "bin" / "remmina", fs::perms::owner_all);

    auto started = testportal::TestPortal::start();
    ASSERT_TRUE(started) << started.error().text();
    portal = std::move(*started);
    portal->trustInThisProcess();
    // The join reply gives business CORNER1 named Corner Shop and one server on port 3389;
    // loginServer is built from an unused local port.
    OJson join = {{"siteId", 7},           {"siteName", "Till 1"},          {"role", "branch"},
                  {"hostname", "till-1"}, {"businessId", "CORNER1"},       {"businessName", "Corner Shop"},
                  {"loginServer", "http://127.0.0.1:" + std::to_string(testportal::unusedPort())},
                  {"authKey", "tskey-test"}, {"agentSecret", "secret"},
                  {"config", {{"ports", {3389}}, {"serverAddress", "100.64.0.1"}, {"serverName", "Front PC"},
                              {"serverOnline", true}}}};
    portal->on("/api/agent/join", testportal::Reply{200, dumpJson(join, false)});
    portal->on("/api/agent/leave", testportal::Reply{200, "{}"});
    portal->on("/api/agent/heartbeat", testportal::Reply{200, R"({"config":{"ports":[3389],"serverAddress":"100.64.0.1","serverName":"Front PC","serverOnline":true}})"});

    platform::setEnv("TARVENHOLD_DIR", (dir / "data").string());
    platform::setEnv("TARVENHOLD_API", "");
    // The spaces around the URL are there because Join trims this variable.
    platform::setEnv("TARVENHOLD_PORTAL", " " + portal->url() + " ");
    platform::setEnv("XDG_RUNTIME_DIR", (dir / "run").string());
    platform::setEnv("XDG_CONFIG_HOME", (dir / "config").string());
    platform::setEnv("PATH", (dir / "bin").string() + ":" + platform::getEnv("PATH").value_or("/usr/bin:/bin"));

    auto c = withCancel(Context::background());
    stopAgent = c.cancel;
    // runProcess stops when this context is cancelled; its result, including the agent's output,
    // is kept for failure messages.
    runner = std::thread([this, ctx = c.ctx] { agentRun = platform::runProcess(ctx, agent, {"run"}); });

    BridgeOptions o;
    o.system.agentPath = [this] { return agent; };
    bridge = std::make_unique<Bridge>(o);
    // Returns as soon as State reports the service running; FAIL after the loop marks the timeout.
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (bridge->State().ServiceRunning) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the agent never answered";
  }
  void TearDown() override {
    // Cancelling first ends the agent, without which join would wait for it indefinitely.
    if (stopAgent) stopAgent();
    if (runner.joinable()) runner.join();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Looks up a membership by id in a fresh State, relying on Service being present.
  std::optional<Membership> find(const std::string& id) {
    auto s = bridge->State();
    for (const auto& m : s.Service->Memberships) {
      if (m.ID == id) return m;
    }
    return std::nullopt;
  }

  fs::path agent, dir;
  std::unique_ptr<testportal::TestPortal> portal;
  CancelFn stopAgent;
  std::thread runner;
  platform::ProcessResult agentRun;
  std::unique_ptr<Bridge> bridge;
};

TEST_F(AgentE2ETest, RefreshPushesOnlyChanges) {
  std::vector<Snapshot> pushed;
  bridge->setListener([&](const Snapshot& s) { pushed.push_back(s); });
  // setBusy pushes one snapshot with Busy "service". The two refreshes that follow find nothing
  // changed and push nothing, and clearing Busy pushes a second.
  bridge->setBusy("service");
  bridge->refresh();
  bridge->refresh();
  ASSERT_EQ(pushed.size(), 1u) << "an unchanged agent";
  EXPECT_TRUE(pushed[0].ServiceRunning);
  EXPECT_EQ(pushed[0].Busy, "service");
  bridge->setBusy("");
  EXPECT_EQ(pushed.size(), 2u);
}

TEST_F(AgentE2ETest, JoinSwitchOpenAndLeaveThroughTheRealAgent) {
  // The portal must receive the normalised code and the upper-cased business ID, so the request
  // body is checked for both.
  auto joined = bridge->Join(" corner1 ", "ht58 vkqc", "Till 1");
  ASSERT_TRUE(joined) << joined.error().text() << "\n" << agentRun.output;
  EXPECT_EQ(joined->BusinessName, "Corner Shop");
  EXPECT_TRUE(fs::is_empty(dir / "run")) << "the result file stays";
  auto joins = portal->requests();
  ASSERT_FALSE(joins.empty());
  EXPECT_THAT(joins[0].body, ::testing::HasSubstr("\"HT58-VKQC\""));
  EXPECT_THAT(joins[0].body, ::testing::HasSubstr("\"CORNER1\""));
  const std::string id = joined->ID;
  ASSERT_TRUE(find(id));

  ASSERT_TRUE(bridge->SetOn(id, false));
  EXPECT_TRUE(find(id)->Paused);
  ASSERT_TRUE(bridge->SetOn(id, true));
  EXPECT_FALSE(find(id)->Paused);
  ASSERT_TRUE(bridge->RunSetup(id));
  EXPECT_EQ(bridge->SetOn("no-such-id", true).error().text().empty(), false);

  ASSERT_TRUE(bridge->OpenServer(id));
  // The connection file lands under the config folder named by XDG_CONFIG_HOME. Its first line
  // holds the local address and port the bridge wrote, and the whole file has eleven lines.
  fs::path file = dir / "config" / "Tarvenhold" / "Connections" / "Corner Shop - Front PC.rdp";
  auto content = platform::readFile(file);
  ASSERT_TRUE(content);
  EXPECT_TRUE(content->starts_with("full address:s:127.0.0.2:13389\r\n")) << *content;
  EXPECT_EQ(std::count(content->begin(), content->end(), '\n'), 11);
  std::optional<std::string> args;
  // The client is started without being awaited, so its argument file is polled for up to 10 s.
  for (auto end = std::chrono::steady_clock::now() + 10s; !args && std::chrono::steady_clock::now() < end;) {
    if (auto a = platform::readFile(dir / "client.args")) args = *a;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(args, "-c\n" + file.string() + "\n");

  std::vector<std::string> busy;
  bridge->setListener([&](const Snapshot& s) { busy.push_back(s.Busy); });
  auto left = bridge->Leave(id);
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_FALSE(find(id)) << "gone after leaving";
  ASSERT_FALSE(busy.empty());
  EXPECT_EQ(busy.front(), "leave:" + id);
  EXPECT_EQ(busy.back(), "");
  // Leaving made exactly one request to the portal's leave endpoint.
  EXPECT_EQ(portal->count("/api/agent/leave"), 1u);
  EXPECT_TRUE(fs::is_empty(dir / "run"));
}

}  // namespace
}  // namespace tv::desktop
