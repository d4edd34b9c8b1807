// The desktop app's facilities on POSIX, with stand-in programs on the search
// path in place of the browser, the Remote Desktop clients and the agent.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "platform/admin_run.h"
#include "platform/autostart.h"
#include "platform/browser.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/remote_desktop.h"
#include "platform/posix/admin_run.h"
#include "platform/user_folders.h"

extern char** environ;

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
  // The desktop skips the entry once the program is gone (TryExec is a plain
  // string value: no quotes, a backslash doubled).
  EXPECT_THAT(*text, ::testing::HasSubstr("\nTryExec=" + self.string() + "\n"));
  fs::path odd = dir / "a\\b" / "Tarvenhold";
  ASSERT_TRUE(enableLaunchAtLogin(entry, odd, {}));
  EXPECT_THAT(readFile(file).value_or(""), ::testing::HasSubstr("\nTryExec=" + dir.string() + "/a\\\\b/Tarvenhold\n"));
  ASSERT_TRUE(enableLaunchAtLogin(entry, self, {"--background"}));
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

// The runtime folder counts only as this user's private folder; any other is
// passed over for the cache folder, as when it is unset.
TEST_F(DesktopFacilitiesTest, ScratchFolderPassesOverARuntimeFolderNotPrivateToThisUser) {
  env("XDG_CACHE_HOME", (dir / "cache").string());
  auto folder = [&](const std::string& name, mode_t mode) {
    fs::path p = dir / name;
    fs::create_directories(p);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  };
  fs::path own = folder("run", 0700);
  // Another user's: made and given away as root, else one of root's.
  fs::path others;
  if (::geteuid() == 0) {
    others = folder("other", 0700);
    EXPECT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  } else if (struct stat st {}; ::stat("/root", &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700) {
    others = "/root";
  }
  std::ofstream(dir / "file") << "";
  fs::create_directory_symlink(own, dir / "link");
  const fs::path cache = dir / "cache" / "tarvenhold";
  struct Case {
    std::string name, runtime;
    fs::path want;
  } cases[] = {
      {"own, 0700", own.string(), own},
      {"unset", "", cache},
      {"relative", "run", cache},
      {"missing", (dir / "gone").string(), cache},
      {"open to the group", folder("group", 0770).string(), cache},
      {"open to everyone", folder("shared", 01777).string(), cache},
      {"a file", (dir / "file").string(), cache},
      {"a link to an own folder", (dir / "link").string(), cache},
      {"another user's", others.string(), cache},
  };
  for (const auto& c : cases) {
    if (c.runtime.empty() && c.name != "unset") continue;  // no folder of another user's to be had
    env("XDG_RUNTIME_DIR", c.runtime);
    auto got = userScratchDir();
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Only a client that can run from a desktop start counts: Remmina, or FreeRDP
// inside a terminal emulator, since it asks for the password on a terminal
// and a program started from a window has none.
TEST_F(DesktopFacilitiesTest, RemoteDesktopClientOnlyWhenOneCanRunFromTheDesktop) {
  env("PATH", (dir / "bin").string());
  fs::path rdp = dir / "Corner Shop - Front PC.rdp";
  const std::string bin = (dir / "bin").string() + "/";
  struct Case {
    std::string name;
    std::vector<std::string> programs;
    std::string starts;  // the stand-in started first, "" when none can run
    std::string args;    // its arguments, one a line
  } cases[] = {
      {"none", {}, "", ""},
      {"remmina only", {"remmina"}, "remmina", "-c\n" + rdp.string() + "\n"},
      {"xfreerdp only", {"xfreerdp"}, "", ""},
      {"xfreerdp3 only", {"xfreerdp3"}, "", ""},
      {"a terminal only", {"x-terminal-emulator"}, "", ""},
      {"xfreerdp and a terminal", {"xfreerdp", "x-terminal-emulator"}, "x-terminal-emulator",
       "-e\n" + bin + "xfreerdp\n" + rdp.string() + "\n"},
      {"xfreerdp3 before xfreerdp", {"xfreerdp", "xfreerdp3", "x-terminal-emulator"}, "x-terminal-emulator",
       "-e\n" + bin + "xfreerdp3\n" + rdp.string() + "\n"},
      {"remmina before FreeRDP", {"xfreerdp", "x-terminal-emulator", "remmina"}, "remmina",
       "-c\n" + rdp.string() + "\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir / "bin");
    fs::create_directories(dir / "bin");
    for (const auto& p : c.programs) {
      fs::remove(dir / (p + ".args"));
      standIn(p, p == "x-terminal-emulator" ? "shift; exec \"$@\"\n" : "");
    }
    EXPECT_EQ(remoteDesktopAvailable(), !c.starts.empty()) << c.name;
    auto opened = openRemoteDesktop(rdp);
    EXPECT_EQ(opened.has_value(), !c.starts.empty()) << c.name;
    if (!c.starts.empty() && opened) {
      EXPECT_EQ(argsOf(c.starts), c.args) << c.name;
    }
  }
  // A file that isn't a program doesn't count.
  fs::remove_all(dir / "bin");
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "remmina") << "#!/bin/sh\n";
  EXPECT_FALSE(remoteDesktopAvailable());
  fs::create_directories(dir / "bin" / "xfreerdp");
  standIn("x-terminal-emulator");
  EXPECT_FALSE(remoteDesktopAvailable()) << "a folder named xfreerdp";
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

// pkexec's exit codes: 126 the prompt was dismissed, 127 no prompt could be
// shown (no authentication agent) or the user may not authenticate; any
// other code is the program's own and not looked at.
TEST_F(DesktopFacilitiesTest, PkexecExitCodes) {
  env("PATH", (dir / "bin").string());
  auto missing = posix::runThroughPkexec(dir / "bin" / "agent", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), kAdminNotAsked) << missing.error().text();

  standIn("agent", "exit 3\n");
  struct Case {
    std::string pkexec;  // the stand-in's script after recording its arguments
    std::optional<long> code;
  } cases[] = {
      {"exec \"$@\"\n", std::nullopt},
      {"exit 126\n", kAdminPromptDeclined},
      {"exit 127\n", kAdminNoPrompt},
      {"exit 1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    standIn("pkexec", c.pkexec);
    fs::remove(dir / "pkexec.args");
    auto r = posix::runThroughPkexec(dir / "bin" / "agent", {"admin", "join", "--name", "Front desk"});
    EXPECT_EQ(r ? std::nullopt : r.error().code(), c.code) << c.pkexec;
    EXPECT_EQ(argsOf("pkexec"), (dir / "bin" / "agent").string() + "\nadmin\njoin\n--name\nFront desk\n") << c.pkexec;
  }
}

// Started from a terminal, pkexec asks for the password there when no
// authentication agent runs, and the step would wait for ever: it runs with
// no controlling terminal and nothing on its standard input. The check runs
// this test again in a session whose controlling terminal is a fresh
// pseudo-terminal, with a stand-in pkexec that reads from /dev/tty if it can.
TEST_F(DesktopFacilitiesTest, PkexecRunsWithoutATerminalWhenStartedFromOne) {
  if (const char* inner = std::getenv("TV_TEST_ON_TERMINAL")) {
    fs::path outer(inner);
    int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0) << "this run has no controlling terminal";
    ::close(tty);
    env("PATH", (outer / "bin").string());
    auto r = posix::runThroughPkexec(outer / "bin" / "agent", {"admin"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), kAdminNoPrompt) << r.error().text();
    return;
  }
  standIn("agent");
  fs::path report = dir / "pkexec.report";
  standIn("pkexec", "if (: </dev/tty) 2>/dev/null; then echo terminal > '" + report.string() + "'; read -r password </dev/tty; exit 0; fi\n"
                    "echo \"none, stdin $(/bin/readlink /proc/self/fd/0)\" > '" + report.string() + "'\nexit 127\n");

  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string terminal = ::ptsname(master);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=DesktopFacilitiesTest.PkexecRunsWithoutATerminalWhenStartedFromOne";
  std::string output = (dir / "inner.out").string();
  std::vector<std::string> envs{"TV_TEST_ON_TERMINAL=" + dir.string()};
  for (char** e = environ; *e; ++e) envs.push_back(*e);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  char* argv[] = {self.data(), filter.data(), nullptr};

  // A session of its own that opens the terminal first: it becomes the
  // session's controlling terminal.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, terminal.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, self.c_str(), &actions, &attr, argv, cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(rc, 0) << std::strerror(rc);

  int status = 0;
  bool ended = false;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(master);
  EXPECT_TRUE(ended) << "the step waited for a password on the terminal";
  EXPECT_EQ(readFile(report).value_or("(pkexec never ran)"), "none, stdin /dev/null\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(output).value_or("");
}

}  // namespace
}  // namespace tv::platform
