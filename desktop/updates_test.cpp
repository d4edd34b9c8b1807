// Version comparison, the update check against a scripted HTTPS portal, the
// first-run marker and the download of an offer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "agent/portal/testing/test_portal.h"
#include "desktop/bridge.h"
#include "desktop/testing/fake_service.h"
#include "desktop/testing/members.h"
#include "platform/fs.h"

namespace tv::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Reply;

TEST(NewerVersionTest, ComparesTheFirstThreeNumbers) {
  struct Case {
    std::string candidate, current;
    bool newer;
  } cases[] = {
      {"v0.3.0", "0.2.1", true},   {"0.2.1", "0.2.1", false},  {"0.2.1.9", "0.2.1", false},
      {"0.2.10", "0.2.9", true},   {"1", "0.9.9", true},        {"beta", "0.0.0", false},
      {"0.2.0", "0.2.1", false},   {"0.2.1", "v0.2.0", true},   {"0.3.0-rc1", "0.2.9", true},
      {"0.2.x", "0.2.0", false},   {"vv1.0.0", "0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(newerVersion(c.candidate, c.current), c.newer) << c.candidate << " against " << c.current;
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testportal::TestPortal::start();
    ASSERT_TRUE(started) << started.error().text();
    portal = std::move(*started);
    portal->trustInThisProcess();
  }
  // The agent reports one membership of the portal (or none, with the default portal).
  Bridge bridge(std::string membershipPortal, std::string defaultPortal = "https://portal.example",
                std::string platform = "windows") {
    // An empty membershipPortal leaves no membership, so checkForUpdate falls back to
    // DefaultPortal. Otherwise the membership's PortalURL takes precedence.
    std::vector<Membership> members;
    if (!membershipPortal.empty()) {
      members.push_back(testing::branch());
      members.back().PortalURL = membershipPortal;
    }
    ServiceStatus st;
    st.Version = "0.2.1";
    st.DefaultPortal = defaultPortal;
    st.Memberships = members;
    svc.on("/api/status", Reply{200, dumpJson(::tv::toJson(st), false)});
    BridgeOptions o;
    // Equals the service's version. Any value but "dev" allows a check, and an offer of "0.2.1" is
    // then not newer.
    o.appVersion = "0.2.1";
    o.platform = platform;
    o.service.baseURL = svc.url();
    o.system = testing::inertFacilities();
    // Records the address instead of opening it, so the target of DownloadUpdate can be checked.
    o.system.openURL = [this](const std::string& url) -> Result<void> {
      opened.push_back(url);
      return {};
    };
    return Bridge(o);
  }
  // The "linux" key is added only when given. Without it, a Linux bridge finds no key of its own
  // and the check ends early.
  void offer(std::string version, std::string windows, std::string linux = "") {
    OJson j = {{"version", version}, {"windows", windows}, {"mac", portal->url() + "/mac.dmg"}};
    if (!linux.empty()) j["linux"] = linux;
    portal->on("/api/app/latest", testportal::Reply{200, dumpJson(j, false)});
  }

  std::unique_ptr<testportal::TestPortal> portal;
  testing::FakeService svc;
  std::vector<std::string> opened;
};

TEST_F(UpdateCheckTest, OffersANewerVersionFromTheSamePortalOnly) {
  const std::string base = portal->url();
  struct Case {
    std::string name, portalAddress, download, version;
    bool offered;
  } cases[] = {
      {"trailing slash", base + "/", base + "/download/Tarvenhold-0.3.0.exe", "0.3.0", true},
      {"another host", base, "https://elsewhere.example/Tarvenhold-0.3.0.exe", "0.3.0", false},
      {"a longer host name", base, base + "0/Tarvenhold-0.3.0.exe", "0.3.0", false},
      {"same version", base, base + "/download/Tarvenhold-0.2.1.exe", "0.2.1", false},
  };
  for (const auto& c : cases) {
    // A fresh bridge for each case, so an offer from one case can't carry over.
    Bridge b = bridge(c.portalAddress);
    offer(c.version, c.download);
    b.checkForUpdate();
    Snapshot s = b.lastSnapshot();
    EXPECT_EQ(s.Update.has_value(), c.offered) << c.name;
    if (c.offered) {
      EXPECT_EQ(*s.Update, (Update{c.version, c.download})) << c.name;
    }
  }
  // The update check sends a GET to /api/app/latest, so every request the portal saw must be
  // exactly that.
  for (const auto& r : portal->requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/api/app/latest");
  }
}

// The offered version reaches the page and the tray: only a plain version
// number makes an offer.
TEST_F(UpdateCheckTest, OnlyAPlainVersionNumberIsOffered) {
  struct Case {
    std::string version;
    bool offered;
  } cases[] = {
      {"0.3.0", true},
      {"v0.3.0", true},
      {"1", true},
      {"0.3.0.1", true},
      {"999999999.0.0", true},
      {"0.3.0.1.2", false},
      {"1000000000.0.0", false},
      {"vv0.3.0", false},
      {"V0.3.0", false},
      {"0.3.0-rc1", false},
      {"0.3.", false},
      {".0.3", false},
      {"0..3", false},
      {"", false},
      {"v", false},
      {" 0.3.0", false},
      {"0.3.0\r\nInstall now", false},
      {"0.3.0\x1b[2J", false},
      {"0.3.0<img src=x>", false},
  };
  // One bridge for all cases: each completed check overwrites the offer, so a refused version
  // clears the previous one.
  Bridge b = bridge(portal->url());
  for (const auto& c : cases) {
    offer(c.version, portal->url() + "/Tarvenhold.exe");
    b.checkForUpdate();
    Snapshot s = b.lastSnapshot();
    EXPECT_EQ(s.Update.has_value(), c.offered) << ::testing::PrintToString(c.version);
    if (c.offered && s.Update) {
      EXPECT_EQ(s.Update->Version, c.version);
    }
  }
}

TEST_F(UpdateCheckTest, ACompletedCheckReplacesTheOfferAndAFailedOneKeepsIt) {
  Bridge b = bridge(portal->url());
  offer("0.3.0", portal->url() + "/Tarvenhold-0.3.0.exe");
  b.checkForUpdate();
  ASSERT_TRUE(b.lastSnapshot().Update);
  ASSERT_TRUE(b.DownloadUpdate());
  EXPECT_EQ(opened, std::vector<std::string>{portal->url() + "/Tarvenhold-0.3.0.exe"});

  // Each of these replies ends the check before the offer is written, so the earlier offer must
  // survive.
  for (auto reply : {testportal::Reply{500, "{}"}, testportal::Reply{200, "not json"},
                     testportal::Reply{200, R"({"version":"0.4.0","windows":")" + std::string(70000, 'x') + "\"}"}}) {
    portal->on("/api/app/latest", reply);
    b.checkForUpdate();
    ASSERT_TRUE(b.snapshot().Update) << "kept after " << reply.status << " " << reply.body.substr(0, 20);
  }
  // An equal version completes the check and stores no offer. DownloadUpdate then fails with the
  // up-to-date message.
  offer("0.2.1", portal->url() + "/Tarvenhold-0.2.1.exe");
  b.checkForUpdate();
  EXPECT_FALSE(b.lastSnapshot().Update) << "an equal version clears the offer";
  EXPECT_EQ(b.DownloadUpdate().error().text(), "Tarvenhold is up to date");
}

TEST_F(UpdateCheckTest, NoCheckWithoutAnHttpsPortal) {
  Bridge b = bridge("", "http://" + portal->url().substr(8));
  offer("0.3.0", portal->url() + "/Tarvenhold-0.3.0.exe");
  b.checkForUpdate();
  EXPECT_EQ(portal->count("/api/app/latest"), 0u);
  EXPECT_FALSE(b.snapshot().Update);
}

TEST_F(UpdateCheckTest, OnLinuxOnlyTheLinuxDownloadIsOffered) {
  Bridge b = bridge(portal->url(), "https://portal.example", "linux");
  offer("0.3.0", portal->url() + "/Tarvenhold-0.3.0.exe");
  b.checkForUpdate();
  EXPECT_FALSE(b.snapshot().Update) << "a Windows installer is no offer here";
  offer("0.3.0", portal->url() + "/Tarvenhold-0.3.0.exe", portal->url() + "/tarvenhold_0.3.0_amd64.deb");
  b.checkForUpdate();
  ASSERT_TRUE(b.snapshot().Update);
  EXPECT_EQ(b.snapshot().Update->URL, portal->url() + "/tarvenhold_0.3.0_amd64.deb");
}

TEST(FirstRunTest, OnceUntilTheMarkerGoes) {
  std::random_device rd;
  // A random folder name keeps concurrent runs from sharing one marker.
  fs::path dir = fs::temp_directory_path() / ("tarvenhold-first-run-" + std::to_string(rd()) + std::to_string(rd()));
  BridgeOptions o;
  o.appVersion = "0.2.1";
  o.system = testing::inertFacilities();
  o.system.configDir = [&]() -> Result<fs::path> { return dir; };
  Bridge b(o);
  EXPECT_TRUE(b.firstRun());
  // The marker holds the app version that wrote it.
  EXPECT_EQ(platform::readFile(dir / "Tarvenhold" / "first-run-done").value(), "0.2.1");
  EXPECT_FALSE(b.firstRun());
  fs::remove(dir / "Tarvenhold" / "first-run-done");
  // Only the marker's existence counts, so removing it makes the next call a first run again.
  EXPECT_TRUE(b.firstRun());
  fs::remove_all(dir);

  // Without a config folder, firstRun reports false and writes nothing.
  o.system.configDir = []() -> Result<fs::path> { return fail("no folder"); };
  EXPECT_FALSE(Bridge(o).firstRun());
}

}  // namespace
}  // namespace tv::desktop
