// The systemd side of the service facility, pointed at a temporary folder
// and a stand-in systemctl that records its calls.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <random>

#include "platform/fs.h"
#include "platform/posix/systemd.h"

namespace tv::platform {
namespace {

namespace fs = std::filesystem;

class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("tarvenhold-systemd-test-" + std::to_string(rd()) + "-" +
                                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir / "run");
    opts.unitDir = dir / "units";
    opts.runtimeDir = dir / "run";
    opts.systemctl = dir / "systemctl";
    fakeSystemctl(0);
    settings.name = "TarvenholdAgent";
    settings.displayName = "Tarvenhold";
    settings.description = "Connects this device.";
    settings.program = "/usr/local/lib/tarvenhold/tarvenhold-agent";
    settings.arguments = {"run"};
  }
  void TearDown() override { fs::remove_all(dir); }

  // A systemctl that appends its arguments to "calls" and exits with code.
  void fakeSystemctl(int code) {
    std::ofstream(opts.systemctl) << "#!/bin/sh\necho \"$*\" >> '" << (dir / "calls").string() << "'\n"
                                  << "[ " << code << " = 0 ] || echo 'Failed: unit is masked.' >&2\nexit " << code
                                  << "\n";
    fs::permissions(opts.systemctl, fs::perms::owner_all);
  }
  std::string calls() {
    auto r = readFile(dir / "calls");
    return r ? *r : "";
  }

  fs::path dir;
  SystemdOptions opts;
  ServiceSettings settings;
};

TEST_F(SystemdTest, InstallWritesAndEnablesTheUnitOnce) {
  auto svc = newSystemdService(settings, nullptr, opts);
  ASSERT_TRUE(svc->install());
  fs::path unit = opts.unitDir / "tarvenhold-agent.service";
  auto text = readFile(unit);
  ASSERT_TRUE(text);
  for (const char* line : {"Description=Tarvenhold\n", "ExecStart=\"/usr/local/lib/tarvenhold/tarvenhold-agent\" \"run\"\n",
                           "Restart=on-failure\n", "RestartSec=10\n", "WantedBy=multi-user.target\n"}) {
    EXPECT_NE(text->find(line), std::string::npos) << line << " in\n" << *text;
  }
  EXPECT_EQ(fs::status(unit).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(calls(), "daemon-reload\nenable tarvenhold-agent.service\n");

  auto again = svc->install();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("already exists"), std::string::npos);

  ASSERT_TRUE(svc->start());
  ASSERT_TRUE(svc->stop());
  EXPECT_TRUE(calls().ends_with("start tarvenhold-agent.service\nstop tarvenhold-agent.service\n")) << calls();
}

TEST_F(SystemdTest, UninstallRemovesTheUnitAndSaysNotInstalledAfterwards) {
  auto svc = newSystemdService(settings, nullptr, opts);
  ASSERT_TRUE(svc->install());
  ASSERT_TRUE(svc->uninstall());
  EXPECT_FALSE(fs::exists(opts.unitDir / "tarvenhold-agent.service"));
  EXPECT_TRUE(calls().ends_with("disable tarvenhold-agent.service\ndaemon-reload\n")) << calls();
  auto again = svc->uninstall();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("not installed"), std::string::npos) << again.error().text();
}

TEST_F(SystemdTest, WithoutSystemdInstallFailsClearlyAndChangesNothing) {
  fs::remove(opts.runtimeDir);
  auto svc = newSystemdService(settings, nullptr, opts);
  for (auto r : {svc->available(), svc->install(), svc->start(), svc->stop()}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("systemd is not running on this machine")) << r.error().text();
  }
  EXPECT_FALSE(fs::exists(opts.unitDir));
  EXPECT_EQ(calls(), "");
  // A unit left behind can still be removed.
  ASSERT_TRUE(makeDirs(opts.unitDir, 0755));
  ASSERT_TRUE(writeFileSynced(opts.unitDir / "tarvenhold-agent.service", "[Unit]\n", 0644));
  EXPECT_TRUE(svc->uninstall());
  EXPECT_FALSE(fs::exists(opts.unitDir / "tarvenhold-agent.service"));
}

TEST_F(SystemdTest, ASystemctlFailureCarriesItsMessage) {
  fakeSystemctl(1);
  auto svc = newSystemdService(settings, nullptr, opts);
  auto r = svc->start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "systemctl start tarvenhold-agent.service: Failed: unit is masked.");
}

TEST(SystemdUnit, QuotesThePathAndKeepsValuesOnOneLine) {
  ServiceSettings s;
  s.name = "TarvenholdAgent";
  s.displayName = "Tar\nvenhold";
  s.program = "/opt/my \"tools\"/100%/$HOME/agent";
  s.arguments = {"run"};
  std::string text = unitText(s);
  EXPECT_NE(text.find("ExecStart=\"/opt/my \\\"tools\\\"/100%%/$$HOME/agent\" \"run\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Description=Tar venhold\n"), std::string::npos) << text;
  EXPECT_EQ(unitName("TarvenholdAgent"), "tarvenhold-agent.service");
}

}  // namespace
}  // namespace tv::platform
