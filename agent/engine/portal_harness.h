// An engine wired to a test portal over real HTTPS, with a fake overlay
// network and a driven clock.
#pragma once

#include <future>

#include "agent/engine/engine.h"
#include "agent/engine/test_util.h"
#include "agent/portal/portal.h"
#include "agent/portal/testing/test_portal.h"
#include "platform/env.h"
#include "platform/http_client.h"

namespace tv::testing {

class PortalHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testportal::TestPortal::start();
    ASSERT_TRUE(started.has_value()) << started.error().text();
    portal = std::move(*started);
    portal->trustInThisProcess();
    desktop = dir.path() / "Public" / "Desktop";
    std::filesystem::create_directories(desktop);
    platform::setEnv("PUBLIC", (dir.path() / "Public").string());
  }
  void TearDown() override {
    engine.reset();
    platform::setEnv("PUBLIC", "");
  }

  void makeEngine() {
    EngineOptions o;
    o.clock = &clock;
    o.makeNode = net->factory();
    // The portal client as the service makes it (the agent's own version), with a shorter limit.
    o.portal = std::make_shared<portal::Client>(platform::newHttpClient(std::chrono::seconds(5)));
    if (setup) o.setup = *setup;
    engine = newEngine(dir.path() / "data", log.logf(), o);
  }
  void start(std::vector<Membership> ms = {}) {
    if (!ms.empty()) saveState(dir.path() / "data", std::move(ms));
    makeEngine();
    ASSERT_TRUE(engine->Start().has_value());
  }
  // A membership of this portal.
  Membership ours(std::string business, int64_t site, std::string role = "branch") {
    Membership m = member(std::move(business), site, std::move(role));
    m.PortalURL = portal->url();
    return m;
  }
  std::optional<MemberView> view(std::string_view id) {
    for (auto& v : engine->Snapshot()) {
      if (v.ID == id) return v;
    }
    return std::nullopt;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (auto& v : engine->Snapshot()) out.push_back(v.ID);
    return out;
  }
  bool waitPhase(std::string_view id, std::string_view phase) {
    return eventually([&] {
      auto v = view(id);
      return v && v->Status.Phase == phase;
    });
  }
  std::vector<testportal::Request> requestsTo(std::string_view path) {
    std::vector<testportal::Request> out;
    for (auto& r : portal->requests()) {
      if (r.target == path) out.push_back(r);
    }
    return out;
  }
  std::string savedState() { return readText(dir.path() / "data" / "state.json"); }
  // Runs f on another thread while the test moves the clock.
  template <class F>
  auto async(F f) {
    return std::async(std::launch::async, std::move(f));
  }

  TempDir dir;
  std::filesystem::path desktop;
  LogLines log;
  ManualClock clock;
  std::shared_ptr<overlay::testing::FakeNetwork> net = std::make_shared<overlay::testing::FakeNetwork>();
  std::unique_ptr<testportal::TestPortal> portal;
  std::optional<SetupOptions> setup;  // how a main server's setup runs, when not the default
  std::unique_ptr<Engine> engine;
};

// A join answer for the test portal.
inline std::string joinAnswer(std::string business, int64_t site, std::string role, std::string name = "") {
  OJson j = OJson::object();
  j["siteId"] = site;
  j["siteName"] = "Site " + std::to_string(site);
  j["role"] = role;
  j["hostname"] = "host-" + std::to_string(site);
  j["businessId"] = business;
  j["businessName"] = name.empty() ? business + " Ltd" : name;
  j["loginServer"] = "https://control.test";
  j["authKey"] = "tskey-" + std::to_string(site);
  j["agentSecret"] = "secret-" + std::to_string(site);
  j["config"] = OJson::parse(R"({"ports": [3389], "backupPaths": [], "serverAddress": "", "serverName": "Front PC",
                               "serverOnline": false, "machines": null})");
  return dumpJson(j, false);
}

}  // namespace tv::testing
