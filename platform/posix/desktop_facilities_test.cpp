// The desktop app's facilities on POSIX, with stand-in programs on the search
// path in place of the browser, the Remote Desktop clients and the agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "platform/admin_run.h"
#include "platform/autostart.h"
#include "platform/browser.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/remote_desktop.h"
#include "platform/user_folders.h"

namespace tv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary folder, and environment variables put back afterwards.
class DesktopFacilitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("tarvenhold-desktop-facilities-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir / "bin");
  }
  void TearDown() override {
    for (auto& [name, value] : saved) setEnv(name.c_str(), value.value_or(""));
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void env(const std::string& name, const std::string& value) {
    if (!saved.contains(name)) saved[name] = getEnv(name.c_str());
    setEnv(name.c_str(), value);
  }
  // A stand-in program that writes its arguments, one a line, to NAME.args.
  void standIn(const std::string& name, const std::string& more = "") {
    fs::path p = dir / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (dir / (name + ".args")).string()
                     << ".tmp\"\n/bin/mv \"" << (dir / (name + ".args")).string() << ".tmp\" \"" << (dir / (name + ".args")).string()
                     << "\"\n" << more;
    fs::permissions(p, fs::perms::owner_all);
  }
  // The arguments a stand-in was started with, once it has run.
  std::string argsOf(const std::string& name) {
    fs::path p = dir / (name + ".args");
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (auto text = readFile(p)) return *text;
      std::this_thread::sleep_for(5ms);
    }
    return "(never started)";
  }
  fs::path dir;
  std::map<std::string, std::optional<std::string>> saved;
};

TEST(AutostartTextTest, ExecNamesTheProgramBackWhateverItsName) {
  for (std::string program : {"/usr/bin/tarvenhold", "/opt/My Apps/Tarvenhold", "/tmp/a\"b$c\\d%e`f", "/tmp/tab\there"}) {
    std::string exec = desktopExec(program, {"--background"});
    EXPECT_EQ(desktopExecProgram(exec), program) << exec;
    EXPECT_TRUE(exec.ends_with(" --background")) << exec;
  }
  EXPECT_EQ(desktopExec("/opt/My Apps/t", {"--background"}), "\"/opt/My Apps/t\" --background");
  // A backslash inside quotes is four in the file, a percent two.
  EXPECT_EQ(desktopExec("/a b\\c%", {}), "\"/a b\\\\\\\\c%%\"");
  EXPECT_EQ(desktopExecProgram("\"/never closed --background"), std::nullopt);
}

TEST(AutostartTextTest, ProgramOfAWindowsCommandLine) {
  struct Case {
    std::string cmd, program;
  } cases[] = {
      {R"("C:\Program Files\Tarvenhold\Tarvenhold.exe" --background)", R"(C:\Program Files\Tarvenhold\Tarvenhold.exe)"},
      {R"(C:\Tarvenhold\Tarvenhold.exe --background)", R"(C:\Tarvenhold\Tarvenhold.exe)"},
      {R"(  C:\T.exe)", R"(C:\T.exe)"},
  };
  for (const auto& c : cases) EXPECT_EQ(commandLineProgram(c.cmd), c.program) << c.cmd;
}

TEST_F(DesktopFacilitiesTest, LaunchAtLoginIsAnAutostartEntryOfThisProgram) {
  env("XDG_CONFIG_HOME", (dir / "config").string());
  LoginEntry entry{"tarvenhold", "Tarvenhold", "Connects this device."};
  fs::path self = dir / "My Apps" / "Tarvenhold";
  fs::create_directories(self.parent_path());
  std::ofstream(self) << "";

  EXPECT_EQ(launchAtLoginEnabled(entry, self), false);
  ASSERT_TRUE(enableLaunchAtLogin(entry, self, {"--background"}));
  fs::path file = dir / "config" / "autostart" / "tarvenhold.desktop";
  auto text = readFile(file);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, ::testing::HasSubstr("\nExec=\"" + self.string() + "\" --background\n"));
  EXPECT_EQ(launchAtLoginEnabled(entry, self), true);
  EXPECT_EQ(launchAtLoginEnabled(entry, dir / "another program"), false);

  // An entry the user hid, or one that starts another program, is off.
  std::ofstream(file, std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(launchAtLoginEnabled(entry, self), false);
  std::ofstream(file) << "[Desktop Entry]\nExec=/usr/bin/something-else --background\n";
  EXPECT_EQ(launchAtLoginEnabled(entry, self), false);

  ASSERT_TRUE(disableLaunchAtLogin(entry));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(disableLaunchAtLogin(entry)) << "removing what isn't there is no error";
}

TEST_F(DesktopFacilitiesTest, ScratchFolderIsTheUsersOwn) {
  env("XDG_RUNTIME_DIR", (dir / "run").string());
  fs::create_directories(dir / "run");
  EXPECT_EQ(userScratchDir(), dir / "run");

  // Without a runtime folder: a 0700 folder in the cache folder.
  env("XDG_RUNTIME_DIR", "");
  env("XDG_CACHE_HOME", (dir / "cache").string());
  auto made = userScratchDir();
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, dir / "cache" / "tarvenhold");
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted where the folder goes is refused, not followed.
  env("XDG_CACHE_HOME", (dir / "planted").string());
  fs::create_directories(dir / "planted");
  fs::create_directory_symlink(dir / "run", dir / "planted" / "tarvenhold");
  EXPECT_FALSE(userScratchDir());
}

TEST_F(DesktopFacilitiesTest, RemoteDesktopClientInOrderOfPreference) {
  env("PATH", (dir / "bin").string());
  fs::path rdp = dir / "Corner Shop - Front PC.rdp";
  EXPECT_FALSE(remoteDesktopAvailable());
  EXPECT_FALSE(openRemoteDesktop(rdp));

  // FreeRDP asks for the password on a terminal; started from a window it
  // has none, so without a terminal emulator it doesn't count.
  standIn("xfreerdp");
  EXPECT_FALSE(remoteDesktopAvailable());
  standIn("x-terminal-emulator", "shift; exec \"$@\"\n");
  ASSERT_TRUE(remoteDesktopAvailable());
  ASSERT_TRUE(openRemoteDesktop(rdp));
  EXPECT_EQ(argsOf("x-terminal-emulator"), "-e\n" + (dir / "bin" / "xfreerdp").string() + "\n" + rdp.string() + "\n");
  EXPECT_EQ(argsOf("xfreerdp"), rdp.string() + "\n");

  standIn("remmina");
  ASSERT_TRUE(openRemoteDesktop(rdp));
  EXPECT_EQ(argsOf("remmina"), "-c\n" + rdp.string() + "\n");
}

TEST_F(DesktopFacilitiesTest, BrowserOpensOnlyWebAddresses) {
  env("PATH", (dir / "bin").string());
  EXPECT_FALSE(openInBrowser("https://portal.example/")) << "no xdg-open, no gio";
  standIn("xdg-open");
  for (std::string bad : {"file:///etc/passwd", "-e", "javascript:alert(1)", "/usr/bin/xterm"}) {
    EXPECT_FALSE(openInBrowser(bad)) << bad;
  }
  ASSERT_TRUE(openInBrowser("https://portal.example/a b"));
  EXPECT_EQ(argsOf("xdg-open"), "https://portal.example/a b\n");
}

TEST_F(DesktopFacilitiesTest, AdminRunAsRootWaitsForTheProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs directly only as root";
  standIn("agent", "sleep 0.2; echo done > \"" + (dir / "finished").string() + "\"; exit 3\n");
  // The exit code is not looked at; the program has ended on return.
  ASSERT_TRUE(runAsAdmin(dir / "bin" / "agent", {"admin", "join", "--name", "Front desk", ""}));
  EXPECT_TRUE(fs::exists(dir / "finished"));
  EXPECT_EQ(argsOf("agent"), "admin\njoin\n--name\nFront desk\n\n");

  auto missing = runAsAdmin(dir / "bin" / "no-such-agent", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), kAdminNotStarted);
}

}  // namespace
}  // namespace tv::platform
