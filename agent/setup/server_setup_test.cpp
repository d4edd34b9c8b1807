#include "agent/setup/server_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "agent/engine/test_util.h"
#include "agent/setup/carried_scripts.h"
#include "base/format.h"
#include "base/json.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::readText;
using ::testing::EndsWith;
using ::testing::StartsWith;

int modeOf(const fs::path& p) { return static_cast<int>(fs::status(p).permissions() & fs::perms::mask); }

std::string sourceScript(const std::string& name) { return readText(fs::path(TV_SCRIPTS_DIR) / name); }

Membership mainServer() {
  Membership m = testing::member("acme", 1, "server");
  m.PortalURL = "https://portal.example";
  m.AgentSecret = "s3cret";
  m.Hostname = "front-pc";
  m.Config.Ports = std::vector<int64_t>{3389, 8443};
  m.Config.BackupPaths = std::vector<std::string>{"C:\\Data", "D:\\Shared files"};
  return m;
}

class ServerSetupTest : public ::testing::Test {
 protected:
  fs::path product() { return dir.path() / "product"; }
  fs::path data() { return dir.path() / "data"; }
  // The POSIX layout running a stand-in script with /bin/sh.
  SetupOptions shell(std::string script) {
    SetupOptions o = posixShellSetup();
    o.script = std::move(script);
    o.productFolder = product();
    o.dataDir = data();
    return o;
  }
  // A stand-in interpreter that writes its arguments, one a line, to args.txt
  // beside it and reports one check.
  fs::path fakeInterpreter() {
    fs::path p = dir.path() / "fake-interpreter";
    EXPECT_TRUE(platform::writeFileSynced(p,
                                          "#!/bin/sh\n"
                                          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args.txt\"\n"
                                          "echo 'TARVENHOLD_CHECKS [{\"name\":\"Windows edition\",\"ok\":true,\"info\":\"\"}]'\n",
                                          0755)
                    .has_value());
    return p;
  }
  // The Windows layout, run by the stand-in interpreter.
  SetupOptions windowsLayout() {
    SetupOptions o = powershellSetup();
    o.interpreter = fakeInterpreter();
    o.productFolder = product();
    o.dataDir = data();
    return o;
  }
  Result<List<Check>> run(const SetupOptions& o, const Context& ctx = Context::background()) {
    return setupServer(ctx, mainServer(), log.logf(), o);
  }

  testing::TempDir dir;
  testing::LogLines log;
};

TEST_F(ServerSetupTest, ScriptOutcomes) {
  std::string thousand;  // 1,000 bytes of output without a checks line
  for (int i = 100; i < 200; ++i) thousand += sprintf("line %d.\n", i);
  ASSERT_EQ(thousand.size(), 1000u);
  struct Case {
    const char* name;
    std::string script;
    List<Check> checks;        // the result, when it is not an error
    std::string error;         // the error's beginning, when there is one
    std::string errorEnd = {};  // and its end
  };
  std::vector<Case> cases{
      {"several checks lines, CRLF, blanks: the last one counts",
       "printf 'hello\\r\\nTARVENHOLD_CHECKS [{\"name\":\"old\",\"ok\":false,\"info\":\"\"}]\\r\\n"
       "  TARVENHOLD_CHECKS [{\"name\":\"Windows edition\",\"ok\":true,\"info\":\"Pro\"},"
       "{\"name\":\"Setup\",\"ok\":false,\"info\":\"no group\"}]  \\r\\n'\n",
       std::vector<Check>{{"Windows edition", true, "Pro"}, {"Setup", false, "no group"}}},
      {"checks count even when the script then fails",
       "echo 'TARVENHOLD_CHECKS [{\"name\":\"a\",\"ok\":true}]'\nexit 4\n", std::vector<Check>{{"a", true, ""}}},
      {"prints nothing", ":\n", std::nullopt, "setup did not finish (exit status 0): ", "(exit status 0): "},
      {"fails with both output streams collected", "echo one\necho two >&2\necho three\nexit 3\n", std::nullopt,
       "setup did not finish (exit status 3): one\ntwo\nthree", "three"},
      {"broken checks line", "echo 'TARVENHOLD_CHECKS [{\"name\":'\n", std::nullopt, "reading setup results: "},
      {"checks line after a line longer than 1 MiB",
       "head -c 1048577 /dev/zero | tr '\\0' x\necho\necho 'TARVENHOLD_CHECKS []'\n", std::nullopt,
       "setup did not finish (exit status 0): xxx", "x\nTARVENHOLD_CHECKS []"},
      {"long output keeps its last 400 bytes",
       "i=100\nwhile [ $i -lt 200 ]; do echo \"line $i.\"; i=$((i+1)); done\nexit 2\n", std::nullopt,
       "setup did not finish (exit status 2): " + thousand.substr(599, 400), "line 199."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(shell(c.script));
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.checks);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().text(), StartsWith(c.error));
      EXPECT_THAT(got.error().text(), EndsWith(c.errorEnd));
    }
  }
  EXPECT_TRUE(log.has("server setup finished (0 bytes of output)"));
  EXPECT_TRUE(log.has("server setup finished (1000 bytes of output)"));
  EXPECT_TRUE(log.has("server setup finished (14 bytes of output)"));
}

TEST_F(ServerSetupTest, AnInterpreterThatCannotStart) {
  SetupOptions o = shell(":\n");
  o.interpreter = dir.path() / "no-such-shell";
  auto got = run(o);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "setup did not finish (starting " + o.interpreter.string() +
                                    ": No such file or directory): ");
  EXPECT_TRUE(log.has("server setup finished (0 bytes of output)"));
}

TEST_F(ServerSetupTest, AScriptThatHangsIsKilledWithWhatItStartedAfterFifteenMinutes) {
  ManualClock clock;
  SetupOptions o = shell("echo waiting\nsleep 1000 &\necho $! > \"$0.child\"\nwait\n");
  o.clock = &clock;
  EXPECT_EQ(o.timeLimit, Duration(15min));
  auto running = std::async(std::launch::async, [&] { return run(o); });
  fs::path childFile = data() / "server-setup.sh.child";
  ASSERT_TRUE(eventually([&] { return readText(childFile).ends_with("\n"); }));
  std::string child = "/proc/" + readText(childFile).substr(0, readText(childFile).size() - 1);
  ASSERT_TRUE(fs::exists(child));

  clock.advance(15min - 1s);
  EXPECT_EQ(running.wait_for(20ms), std::future_status::timeout);
  clock.advance(1s);
  auto got = running.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "setup did not finish (killed: context deadline exceeded): waiting");
  // The script's own child went with it (gone, or a zombie nobody reaped).
  EXPECT_TRUE(eventually([&] {
    std::string stat = readText(child + "/stat");
    return stat.starts_with("<missing") || stat.find(") Z ") != std::string::npos;
  }));
}

TEST_F(ServerSetupTest, StoppingTheRunnerKillsTheScript) {
  SetupOptions o = shell("echo started\ntouch \"$0.started\"\nexec sleep 1000\n");
  auto [ctx, cancel] = withCancel(Context::background());
  auto running = std::async(std::launch::async, [&, ctx = ctx] { return run(o, ctx); });
  ASSERT_TRUE(eventually([&] { return fs::exists(data() / "server-setup.sh.started"); }));
  cancel();
  auto got = running.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "setup did not finish (killed: context canceled): started");
}

TEST_F(ServerSetupTest, WindowsLayoutWritesEveryFileWithItsBytesAndMode) {
  // An earlier run's files, looser than they should be, and an administrator's settings.
  ASSERT_TRUE(platform::makeDirs(product(), 0755).has_value());
  fs::permissions(product(), fs::perms(0755));
  ASSERT_TRUE(platform::writeFileSynced(product() / "backup.ps1", "old", 0666).has_value());
  ASSERT_TRUE(platform::writeFileSynced(product() / "agent.json",
                                        "\xEF\xBB\xBF{\"keepDays\": 30, \"siteId\": 7, \"agentSecret\": \"old\"}", 0644)
                  .has_value());
  fs::permissions(product() / "backup.ps1", fs::perms(0666));
  fs::permissions(product() / "agent.json", fs::perms(0644));

  auto got = run(windowsLayout());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, (std::vector<Check>{{"Windows edition", true, ""}}));

  EXPECT_EQ(modeOf(product()), 0700);
  struct File {
    fs::path path;
    std::string bytes;
    int mode;
  };
  std::vector<File> files{
      {product() / "backup.ps1", sourceScript("backup.ps1"), 0644},
      {product() / "Add-BranchUser.ps1", sourceScript("Add-BranchUser.ps1"), 0644},
      {product() / "agent.json",
       "{\n"
       "  \"agentSecret\": \"s3cret\",\n"
       "  \"backupDir\": \"C:\\\\TarvenholdBackups\",\n"
       "  \"backupPaths\": [\n"
       "    \"C:\\\\Data\",\n"
       "    \"D:\\\\Shared files\"\n"
       "  ],\n"
       "  \"hostname\": \"front-pc\",\n"
       "  \"keepDays\": 30,\n"
       "  \"kind\": \"server\",\n"
       "  \"portalUrl\": \"https://portal.example\",\n"
       "  \"rcloneRemote\": \"\",\n"
       "  \"siteId\": 1\n"
       "}",
       0600},
      {data() / "server-setup.json", R"({"backupPaths":["C:\\Data","D:\\Shared files"],"ports":[3389,8443]})", 0600},
      {data() / "server-setup.ps1", "\xEF\xBB\xBF" + sourceScript("server-setup.ps1"), 0600},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.path.string());
    EXPECT_TRUE(readText(f.path) == f.bytes);
    EXPECT_EQ(modeOf(f.path), f.mode);
  }
  EXPECT_EQ(readText(dir.path() / "args.txt"),
            "-NoProfile\n-NonInteractive\n-ExecutionPolicy\nBypass\n-File\n" + (data() / "server-setup.ps1").string() +
                "\n-ConfigPath\n" + (data() / "server-setup.json").string() + "\n");
}

// Whatever someone put under a file's name before (a link to another file, a
// second name of another file) is replaced, never written through.
TEST_F(ServerSetupTest, FilesPlantedUnderTheNamesAreReplacedNotWrittenThrough) {
  ASSERT_TRUE(platform::makeDirs(product(), 0700).has_value());
  ASSERT_TRUE(platform::makeDirs(data(), 0700).has_value());
  fs::path victim = dir.path() / "victim";
  testing::writeText(victim, "not yours");
  fs::create_symlink(victim, product() / "backup.ps1");
  fs::create_hard_link(victim, product() / "agent.json");
  fs::create_symlink(victim, data() / "server-setup.json");

  auto got = run(windowsLayout());
  ASSERT_TRUE(got.has_value()) << got.error().text();

  EXPECT_EQ(readText(victim), "not yours");
  for (fs::path p : {product() / "backup.ps1", product() / "agent.json", data() / "server-setup.json"}) {
    SCOPED_TRACE(p.string());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
    EXPECT_EQ(fs::hard_link_count(p), 1u);
    EXPECT_EQ(modeOf(p), p.filename() == "backup.ps1" ? 0644 : 0600);
  }
  EXPECT_TRUE(readText(product() / "backup.ps1") == sourceScript("backup.ps1"));
  EXPECT_THAT(readText(product() / "agent.json"), ::testing::HasSubstr("\"agentSecret\": \"s3cret\""));
  // No fresh file is left beside them.
  for (fs::path folder : {product(), data()}) {
    for (const auto& e : fs::directory_iterator(folder)) {
      EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();
    }
  }
}

TEST_F(ServerSetupTest, PosixLayoutRunsTheCarriedShellScript) {
  SetupOptions o = defaultSetupOptions();
  EXPECT_EQ(o.interpreter, "/bin/sh");
  EXPECT_TRUE(o.interpreterArgs.empty());
  o.interpreter = fakeInterpreter();
  o.productFolder = product();
  o.dataDir = data();
  Membership m = mainServer();
  m.Config = Config{};  // lists never filled are written as null
  auto got = setupServer(Context::background(), m, log.logf(), o);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(readText(data() / "server-setup.sh") == sourceScript("server-setup.sh"));
  EXPECT_EQ(modeOf(data() / "server-setup.sh"), 0700);
  EXPECT_EQ(readText(data() / "server-setup.json"), R"({"backupPaths":null,"ports":null})");
  // Linux has no nightly backup: the agent secret is not copied out.
  EXPECT_FALSE(fs::exists(product()));
  EXPECT_EQ(readText(dir.path() / "args.txt"), (data() / "server-setup.sh").string() + "\n-ConfigPath\n" +
                                                   (data() / "server-setup.json").string() + "\n");
}

TEST_F(ServerSetupTest, AProductFolderThatCannotBeMadeStopsBeforeAnyFile) {
  for (fs::path folder : {dir.path() / "taken", dir.path() / "taken" / "below"}) {
    SCOPED_TRACE(folder.string());
    testing::writeText(dir.path() / "taken", "a file where the folder should be");
    SetupOptions o = shell("echo should not run\n");
    o.productFiles = true;
    o.productFolder = folder;
    auto got = run(o);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "mkdir " + (dir.path() / "taken").string() + ": not a directory");
    EXPECT_FALSE(fs::exists(data() / "server-setup.json"));
  }
  EXPECT_TRUE(log.lines().empty());  // nothing ran
}

TEST(BackupConfig, KeepsTheAdministratorsValues) {
  struct Case {
    const char* name;
    std::optional<std::string> existing;
    std::string want;  // between the braces, after the membership's keys are set
  };
  auto expected = [](std::string backupDir, std::string keepDays, std::string rclone, std::string extra = "") {
    return "{\n  \"agentSecret\": \"s3cret\",\n  \"backupDir\": " + backupDir +
           ",\n  \"backupPaths\": [\n    \"C:\\\\Data\",\n    \"D:\\\\Shared files\"\n  ],\n" + extra +
           "  \"hostname\": \"front-pc\",\n  \"keepDays\": " + keepDays +
           ",\n  \"kind\": \"server\",\n  \"portalUrl\": \"https://portal.example\",\n  \"rcloneRemote\": " + rclone +
           ",\n  \"siteId\": 1\n}";
  };
  const std::string defaults = expected(R"("C:\\TarvenholdBackups")", "14", R"("")");
  std::vector<Case> cases{
      {"no file: defaults", std::nullopt, defaults},
      {"administrator's keys kept, the membership's replaced",
       R"({"backupDir": "E:\\Backups", "keepDays": 30, "rcloneRemote": "offsite:shop", "siteId": 99,
           "agentSecret": "old", "kind": "branch", "hostname": "x", "portalUrl": "https://old", "backupPaths": [],
           "extraNote": {"b": [1, 2], "a": true}})",
       expected(R"("E:\\Backups")", "30", R"("offsite:shop")",
                "  \"extraNote\": {\n    \"a\": true,\n    \"b\": [\n      1,\n      2\n    ]\n  },\n")},
      {"byte-order mark", "\xEF\xBB\xBF{\"keepDays\": 7}", expected(R"("C:\\TarvenholdBackups")", "7", R"("")")},
      // PowerShell refuses keys that differ only in letter case: one key each,
      // spelled as the agent spells it, with the value a person wrote.
      {"keys in other letter case: the administrator's value under the agent's key",
       R"({"keepDays": 14, "KeepDays": 30, "BACKUPDIR": "E:\\Backups", "SiteId": 99, "AgentSecret": "old",
           "rcloneremote": "offsite:shop", "extraNote": "a", "extranote": "b"})",
       expected(R"("E:\\Backups")", "30", R"("offsite:shop")", "  \"extraNote\": \"b\",\n")},
      {"not JSON", "keepDays=30", defaults},
      {"JSON but not an object", "[1, 2]", defaults},
      {"empty", "", defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (c.existing) testing::writeText(dir.path() / "agent.json", *c.existing);
    ASSERT_TRUE(writeBackupConfig(dir.path(), mainServer()).has_value());
    EXPECT_EQ(readText(dir.path() / "agent.json"), c.want);
    EXPECT_EQ(modeOf(dir.path() / "agent.json"), 0600);
  }
}

// The backup names its archives after the host name: a file name part only.
TEST(BackupConfig, WritesTheHostNameAsAFileNamePart) {
  testing::TempDir dir;
  Membership m = mainServer();
  m.Hostname = "..\\..\\Windows\\front/pc:1";
  ASSERT_TRUE(writeBackupConfig(dir.path(), m).has_value());
  auto j = parseJson(readText(dir.path() / "agent.json"));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["hostname"], ".. .. Windows front pc 1");
}

TEST(PowerShell, RunsOneCommandAndReportsFailuresWithTheOutput) {
  testing::TempDir dir;
  fs::path fake = dir.path() / "fake-powershell";
  // Prints its arguments in brackets; fails when the command says so.
  ASSERT_TRUE(platform::writeFileSynced(fake,
                                        "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n"
                                        "case \"$6\" in fail*) echo; echo 'it broke' >&2; exit 1;; esac\n",
                                        0755)
                  .has_value());
  EXPECT_TRUE(runPowerShell(Context::background(), fake, "Remove-Item 'C:\\x y.lnk'").has_value());
  auto r = runPowerShell(Context::background(), fake, "fail \"quoted\"");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "exit status 1: [-NoProfile][-NonInteractive][-ExecutionPolicy][Bypass][-Command][fail \"quoted\"]\nit broke");
}

}  // namespace
}  // namespace tv
