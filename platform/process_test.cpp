#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "platform/fs.h"

namespace tv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::StartsWith;

// The POSIX runner against /bin/sh; the Windows runner is compiled, not run.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("tarvenhold-process-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static ProcessResult sh(const Context& ctx, const std::string& script, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"-c", script, "sh"};
    args.insert(args.end(), more.begin(), more.end());
    return runProcess(ctx, "/bin/sh", args);
  }
  static bool eventually(const std::function<bool()>& pred) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return pred();
  }
  // The number a script wrote to the file, once it is there.
  std::string pidIn(const fs::path& file) {
    std::string text;
    EXPECT_TRUE(eventually([&] {
      auto r = readFile(file);
      text = r ? *r : "";
      return text.ends_with("\n");
    }));
    return text.substr(0, text.size() - 1);
  }
  // Gone, or a zombie that nobody reaped (as in a container without an init).
  static bool dead(const std::string& pid) {
    return eventually([&] {
      auto stat = readFile("/proc/" + pid + "/stat");
      return !stat || stat->find(") Z ") != std::string::npos;
    });
  }

  fs::path dir;
};

TEST_F(ProcessTest, OutputAndExitStatus) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> args;
    std::string output;
    std::string err;  // empty: success
  };
  std::vector<Case> cases{
      {"success", "echo hello", {}, "hello\n", ""},
      {"both streams in one buffer, in order", "echo out; echo err >&2; echo out2; exit 3", {}, "out\nerr\nout2\n",
       "exit status 3"},
      {"arguments passed as given",
       "for a in \"$@\"; do printf '[%s]' \"$a\"; done",
       {"two words", "", "quote \" and \\\\ back\\", "$HOME", "*", "caf\xC3\xA9"},
       "[two words][][quote \" and \\\\ back\\][$HOME][*][caf\xC3\xA9]", ""},
      {"nothing to read on standard input", "cat; echo done", {}, "done\n", ""},
      {"killed by a signal", "kill -TERM $$", {}, "", "signal: Terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sh(Context::background(), c.script, c.args);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.err ? r.err->text() : "", c.err);
  }
  auto r = sh(Context::background(), "exit 42");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->code(), 42);
}

TEST_F(ProcessTest, ProgramsThatCannotStart) {
  ASSERT_TRUE(writeFileSynced(dir / "not-executable", "#!/bin/sh\necho hi\n", 0644).has_value());
  struct Case {
    fs::path program;
    std::string err;
  };
  std::vector<Case> cases{
      {dir / "missing", "starting " + (dir / "missing").string() + ": No such file or directory"},
      {dir / "not-executable", "starting " + (dir / "not-executable").string() + ": Permission denied"},
      {"tarvenhold-no-such-program", "starting tarvenhold-no-such-program: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = runProcess(Context::background(), c.program, {});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->text(), c.err);
    EXPECT_EQ(r.output, "");
  }
  // A name without a folder is found on the search path.
  auto r = runProcess(Context::background(), "sh", {"-c", "echo found"});
  EXPECT_EQ(r.output, "found\n");
  EXPECT_FALSE(r.err);
}

TEST_F(ProcessTest, TheContextsEndKillsTheProgramAndWhatItStarted) {
  struct Case {
    const char* name;
    bool deadline;
  };
  for (Case c : {Case{"cancelled", false}, Case{"deadline", true}}) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Cancelable cc = c.deadline ? withTimeout(Context::background(), 15min, clock) : withCancel(Context::background());
    fs::path pidFile = dir / (std::string(c.name) + ".pid");
    // The child keeps the output open: only killing it ends the reading.
    auto running = std::async(std::launch::async, [&] {
      return sh(cc.ctx, "echo started; sleep 1000 & echo $! > \"$1\"; wait", {pidFile.string()});
    });
    std::string child = pidIn(pidFile);
    if (c.deadline) {
      clock.advance(15min);
    } else {
      cc.cancel();
    }
    auto r = running.get();
    EXPECT_EQ(r.output, "started\n");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->text(), c.deadline ? "killed: context deadline exceeded" : "killed: context canceled");
    EXPECT_TRUE(r.err->is(c.deadline ? ErrorKind::DeadlineExceeded : ErrorKind::Canceled));
    EXPECT_TRUE(dead(child));
    cc.cancel();
  }
}

TEST_F(ProcessTest, WhatTheProgramLeftRunningEndsWithIt) {
  fs::path pidFile = dir / "left.pid";
  // The left-behind child holds the output open; the run still ends.
  auto r = sh(Context::background(), "sleep 1000 & echo $! > \"$1\"; echo bye", {pidFile.string()});
  EXPECT_EQ(r.output, "bye\n");
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(dead(pidIn(pidFile)));
}

TEST_F(ProcessTest, AnEndedContextStartsNothing) {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  auto r = sh(ctx, "touch \"$1\"", {(dir / "ran").string()});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "not started: context canceled");
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST_F(ProcessTest, ManyRunsAtOnceKeepTheirOwnOutput) {
  std::vector<std::future<ProcessResult>> runs;
  for (int i = 0; i < 24; ++i) {
    runs.push_back(std::async(std::launch::async, [i] {
      return sh(Context::background(), "i=0; while [ $i -lt 200 ]; do echo \"$1\"; i=$((i+1)); done; exit $2",
                {"run-" + std::to_string(i), std::to_string(i % 3)});
    }));
  }
  for (int i = 0; i < 24; ++i) {
    auto r = runs[i].get();
    std::string line = "run-" + std::to_string(i) + "\n", want;
    for (int k = 0; k < 200; ++k) want += line;
    EXPECT_TRUE(r.output == want) << i;
    EXPECT_EQ(r.err ? r.err->text() : "", i % 3 ? "exit status " + std::to_string(i % 3) : "");
  }
}

// Each argument as a Windows program reads it back (the rules of
// CommandLineToArgvW and the C runtime).
TEST(WindowsCommandLine, QuotesWhatWouldOtherwiseSplitOrChange) {
  struct Case {
    std::string arg;
    std::string written;
  };
  std::vector<Case> cases{
      {"-NoProfile", "-NoProfile"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"C:\\ProgramData\\Tarvenhold\\agent\\server-setup.ps1", "C:\\ProgramData\\Tarvenhold\\agent\\server-setup.ps1"},
      {"C:\\Program Files\\Tarvenhold\\", "\"C:\\Program Files\\Tarvenhold\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\\\b c", "\"a\\\\b c\""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(windowsCommandLine("C:\\Windows\\powershell.exe", {c.arg}), "\"C:\\Windows\\powershell.exe\" " + c.written);
  }
  EXPECT_EQ(windowsCommandLine("C:\\Program Files\\p.exe", {"-File", "C:\\x y\\s.ps1", "-ConfigPath", "C:\\c.json"}),
            "\"C:\\Program Files\\p.exe\" -File \"C:\\x y\\s.ps1\" -ConfigPath C:\\c.json");
}

}  // namespace
}  // namespace tv::platform
