#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <future>
#include <regex>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "agent/engine/portal_harness.h"
#include "base/format.h"
#include "build_config.h"
#include "agent/engine/test_util.h"
#include "agent/service/install.h"
#include "agent/service/logger.h"
#include "agent/service/places.h"
#include "agent/service/program.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::LogLines;
using testing::readText;
using testing::TempDir;

std::vector<std::string> fileLines(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(readText(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Logger, RotatesOnlyWhenTheLogIsLargerThanFiveMebibytes) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  for (Case c : {Case{kLogRotateSize, false}, Case{kLogRotateSize + 1, true}, Case{0, false}}) {
    TempDir dir;
    fs::path log = dir.path() / "agent.log", old = dir.path() / "agent.log.old";
    testing::writeText(old, "older generation");
    testing::writeText(log, std::string(c.size, 'x'));
    newLogger(dir.path())->write("started");
    EXPECT_EQ(fs::exists(old) && readText(old) != "older generation", c.rotated) << c.size;
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(old), c.size);
      EXPECT_EQ(fileLines(log).size(), 1u);
    } else {
      EXPECT_EQ(readText(old), "older generation");
      EXPECT_EQ(fs::file_size(log), c.size + logStamp(SysTime{}).size() + std::string("started\n").size());
    }
  }
}

TEST(Logger, WritesWholeStampedLinesFromManyThreads) {
  TempDir dir;
  fs::path data = dir.path() / "new" / "data";
  auto log = newLogger(data);
#ifndef _WIN32
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(data / "agent.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  Logf logf = log->logf();
  std::vector<std::thread> threads;
  // Lines of different shapes, so that none is held back as one alike.
  auto letters = [](int i) { return std::string{char('a' + i / 26 % 26), char('a' + i % 26)}; };
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        logf("[m%d] heartbeat: line %s of a longer text %s", t, letters(i), std::string(100, 'y'));
      }
    });
  }
  for (auto& th : threads) th.join();
  logf.line("ends with a line end\n");

  auto lines = fileLines(data / "agent.log");
  ASSERT_EQ(lines.size(), 8u * 200 + 1);
  std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\[m\d\] heartbeat: line [a-z]{2} of a longer text y{100}|ends with a line end))");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, shape)) << l;
}

// The lines of the file without their date and time.
std::vector<std::string> logTexts(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& l : fileLines(p)) out.push_back(l.substr(logStamp(SysTime{}).size()));
  return out;
}

TEST(Logger, HoldsBackLinesAlikeAndSumsThemUpWhenTheirMinuteEnds) {
  TempDir dir;
  ManualClock clock;
  auto log = newLogger(dir.path(), clock);
  ::testing::internal::CaptureStderr();
  // A flood of failed dials that differ only in numbers, amid other lines.
  for (int i = 0; i < 30; ++i) {
    log->write(sprintf("[acme-1] forward to 127.0.0.2:13389 from 127.0.0.1:%d: refused", 50000 + i));
    if (i % 10 == 0) log->write(sprintf("[acme-2] forward to 127.0.0.3:13389 from 127.0.0.1:%d: refused", i));
    if (i == 15) log->write("[acme-1] heartbeat: portal unreachable");
    clock.advance(std::chrono::seconds(1));
  }
  std::vector<std::string> want;
  for (int i = 0; i < kLogBurst; ++i) {
    want.push_back(sprintf("[acme-1] forward to 127.0.0.2:13389 from 127.0.0.1:%d: refused", 50000 + i));
    if (i % 10 == 0) want.push_back(sprintf("[acme-2] forward to 127.0.0.3:13389 from 127.0.0.1:%d: refused", i));
  }
  want.push_back("[acme-2] forward to 127.0.0.3:13389 from 127.0.0.1:10: refused");
  want.push_back("[acme-1] heartbeat: portal unreachable");
  want.push_back("[acme-2] forward to 127.0.0.3:13389 from 127.0.0.1:20: refused");
  EXPECT_EQ(logTexts(dir.path() / "agent.log"), want);

  // The minute of the first line ends: the next line of any kind brings the
  // sum of what was held back, then itself.
  clock.advance(kLogWindow);
  log->write("[acme-1] forward to 127.0.0.2:13389 from 127.0.0.1:60000: refused");
  want.push_back("[acme-1] forward to 127.0.0.2:13389 from 127.0.0.1:50029: refused (and 19 more like it)");
  want.push_back("[acme-1] forward to 127.0.0.2:13389 from 127.0.0.1:60000: refused");
  EXPECT_EQ(logTexts(dir.path() / "agent.log"), want);
  // A line held back alone comes out as it was, at the latest when the log ends.
  for (int i = 1; i <= kLogBurst + 1; ++i) {
    log->write(sprintf("[acme-1] session ended: try %d", i));
    want.push_back(sprintf("[acme-1] session ended: try %d", i));
  }
  log.reset();
  auto got = logTexts(dir.path() / "agent.log");
  EXPECT_EQ(got, want);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), static_cast<long>(got.size()));
}

TEST(Logger, MovesTheLogAsideWhenItGrowsPastTheLimitWhileRunning) {
  TempDir dir;
  fs::path file = dir.path() / "agent.log", old = dir.path() / "agent.log.old";
  testing::writeText(file, std::string(kLogRotateSize - 10, 'x'));
  auto log = newLogger(dir.path());
  log->write("first line, the one that crosses the limit");  // appended: the file was not past it
  EXPECT_FALSE(fs::exists(old));
  log->write("second line");
  ASSERT_TRUE(fs::exists(old));
  EXPECT_EQ(fs::file_size(old), kLogRotateSize - 10 + logStamp(SysTime{}).size() + 43);
  EXPECT_EQ(logTexts(file), std::vector<std::string>{"second line"});
#ifndef _WIN32
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  // However much is written, two generations at most stay, each near the limit.
  std::string big(64 * 1024, 'y');
  for (int i = 0; i < 200; ++i) log->write(sprintf("%s %s", big.substr(i % 26), std::string(1, char('a' + i % 26))));
  EXPECT_LE(fs::file_size(file), kLogRotateSize + big.size() + 64);
  EXPECT_LE(fs::file_size(old), kLogRotateSize + big.size() + 64);
}

TEST(Logger, StampIsTheLocalDateAndTime) {
  // 2024-02-29 23:59:58 UTC, shown in the zone's local time.
  SysTime t = std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) + std::chrono::hours(23) +
              std::chrono::minutes(59) + std::chrono::seconds(58) + std::chrono::milliseconds(999);
  std::string s = logStamp(t);
  ASSERT_TRUE(std::regex_match(s, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << s;
  // Minutes and seconds survive any whole-hour or half-hour zone.
  EXPECT_TRUE(s.ends_with(":59:58 ") || s.ends_with(":29:58 ")) << s;
}

TEST(Logger, GoesOnToStandardErrorWhenTheFileCannotBeOpened) {
  TempDir dir;
  fs::create_directories(dir.path() / "agent.log");  // a folder where the file should be
  auto log = newLogger(dir.path());
  ::testing::internal::CaptureStderr();
  log->write("still logged");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.ends_with(" still logged\n")) << err;
}

#ifndef _WIN32
TEST(Logger, LeavesTheStampToTheJournalWhenStandardErrorIsIt) {
  // GoogleTest's capture puts a file of its own at standard error; the
  // variable names that file, another one, or nothing usable.
  struct Case {
    const char* name;
    std::function<std::string(const struct stat&)> journal;
    bool journalIsStderr;
  };
  auto devIno = [](unsigned long long dev, unsigned long long ino) {
    return std::to_string(dev) + ":" + std::to_string(ino);
  };
  const std::vector<Case> cases = {
      {"standard error", [&](const struct stat& st) { return devIno(st.st_dev, st.st_ino); }, true},
      {"another file", [&](const struct stat& st) { return devIno(st.st_dev, st.st_ino + 1); }, false},
      {"another device", [&](const struct stat& st) { return devIno(st.st_dev + 1, st.st_ino); }, false},
      {"unset", [](const struct stat&) { return std::string(); }, false},
      {"trailing text", [&](const struct stat& st) { return devIno(st.st_dev, st.st_ino) + "x"; }, false},
      {"inode alone", [](const struct stat& st) { return std::to_string(st.st_ino); }, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ::testing::internal::CaptureStderr();
    struct stat st{};
    ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
    platform::setEnv("JOURNAL_STREAM", c.journal(st));
    EXPECT_EQ(stderrIsJournal(), c.journalIsStderr) << c.name;
    auto log = newLogger(dir.path());
    platform::setEnv("JOURNAL_STREAM", "");
    log->write("[acme-1] online");
    std::string err = ::testing::internal::GetCapturedStderr();
    // The file keeps its stamps either way.
    std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[acme-1\] online\n)");
    EXPECT_TRUE(std::regex_match(readText(dir.path() / "agent.log"), stamped)) << c.name;
    if (c.journalIsStderr) {
      EXPECT_EQ(err, "[acme-1] online\n") << c.name;
    } else {
      EXPECT_TRUE(std::regex_match(err, stamped)) << c.name << ": " << err;
    }
  }
}
#endif

TEST(CopySelf, ReplacesTheTargetAndKeepsOneOlderGeneration) {
  TempDir dir;
  fs::path src = dir.path() / "src" / "tarvenhold-agent";
  fs::path target = dir.path() / "program files" / "Tarvenhold" / "tarvenhold-agent";
  fs::create_directories(src.parent_path());
  testing::writeText(src, "version 1");

  ASSERT_TRUE(copySelf(src, target));
  EXPECT_EQ(readText(target), "version 1");
  EXPECT_FALSE(fs::exists(target.string() + ".old"));
  EXPECT_FALSE(fs::exists(target.string() + ".new"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
#endif

  testing::writeText(src, "version 2");
  ASSERT_TRUE(copySelf(src, target));
  testing::writeText(src, "version 3");
  ASSERT_TRUE(copySelf(src, target));
  EXPECT_EQ(readText(target), "version 3");
  EXPECT_EQ(readText(target.string() + ".old"), "version 2");  // the older one was deleted first

  // From the installed file itself: nothing is copied, nothing renamed.
  ASSERT_TRUE(copySelf(target, target));
  EXPECT_EQ(readText(target), "version 3");
  EXPECT_EQ(readText(target.string() + ".old"), "version 2");
}

TEST(CopySelf, AMissingSourceLeavesTheTargetAlone) {
  TempDir dir;
  fs::path target = dir.path() / "tarvenhold-agent";
  testing::writeText(target, "installed");
  EXPECT_FALSE(copySelf(dir.path() / "missing", target));
  EXPECT_EQ(readText(target), "installed");
  EXPECT_FALSE(fs::exists(target.string() + ".old"));
  EXPECT_FALSE(sameFile(dir.path() / "missing", dir.path() / "missing"));
  EXPECT_TRUE(sameFile(target, dir.path() / "." / "tarvenhold-agent"));
}

TEST(CleanupLegacy, QuotesTheShortcutAsAPowerShellLiteral) {
  EXPECT_EQ(legacyShortcutCommand(R"(C:\Users\Public\O'Brien's\Desktop\Tarvenhold.lnk)"),
            R"($s=(New-Object -ComObject WScript.Shell).CreateShortcut('C:\Users\Public\O''Brien''s\Desktop\Tarvenhold.lnk'); )"
            R"(if ($s.TargetPath -like '*tarvenhold-agent.exe') { Remove-Item -LiteralPath 'C:\Users\Public\O''Brien''s\Desktop\Tarvenhold.lnk' -Force })");
}

TEST(Places, DataDirFollowsTheEnvironment) {
  platform::setEnv("TARVENHOLD_DIR", "/tmp/some where");
  EXPECT_EQ(dataDir(), fs::path("/tmp/some where"));
  platform::setEnv("TARVENHOLD_DIR", "");
  EXPECT_EQ(dataDir(), platformDataDir());
  EXPECT_EQ(platformDataDir().filename(), "agent");
}

// A port on loopback that nobody listens on (as far as can be known).
int freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The running service over a real engine, local API and test portal.
class ProgramTest : public testing::PortalHarness {
 protected:
  void SetUp() override {
    PortalHarness::SetUp();
    port = freePort();
    platform::setEnv("TARVENHOLD_API", "127.0.0.1:" + std::to_string(port));
    freshEngine();
  }
  void freshEngine() {
    EngineOptions o;
    o.makeNode = net->factory();
    o.portal = std::make_shared<portal::Client>(platform::newHttpClient(std::chrono::seconds(5)), "0.2.1");
    engine = newEngine(data(), log.logf(), o);
  }
  void TearDown() override {
    program.reset();
    platform::setEnv("TARVENHOLD_API", "");
    PortalHarness::TearDown();
  }
  fs::path data() { return dir.path() / "data"; }
  void startProgram(ProgramOptions opts = {}) {
    program = std::make_unique<Program>(data(), *engine, log.logf(), std::move(opts));
    ASSERT_TRUE(program->start());
  }
  bool answering() {
    Json j;
    return apiCall("GET", "/api/status", "", nullptr, &j, std::chrono::seconds(2)).has_value();
  }
  std::future<Result<void>> joinInBackground() {
    std::string token = readText(data() / "admin.token");
    std::string url = portal->url();
    return std::async(std::launch::async, [token, url] {
      OJson body = {{"portal", url}, {"businessId", "Acme"}, {"code", "ABCD-EFGH"}, {"deviceName", "desk"}};
      Json answer;
      return apiCall("POST", "/api/join", token, &body, &answer, std::chrono::seconds(20));
    });
  }

  boost::asio::io_context& io() { return io_; }

  int port = 0;
  boost::asio::io_context io_;
  std::unique_ptr<Program> program;
};

TEST_F(ProgramTest, ServesAndStopsLettingARequestInProgressFinish) {
  portal->on("/api/agent/join",
             testportal::Reply{.body = testing::joinAnswer("Acme", 7, "branch"), .delay = std::chrono::milliseconds(400)});
  startProgram();
  ASSERT_TRUE(eventually([&] { return answering(); }));
  EXPECT_TRUE(log.has("Tarvenhold service " + std::string(build::kVersion) + " listening on http://127.0.0.1:" +
                      std::to_string(port)));
  EXPECT_EQ(readText(data() / "admin.token").size(), 64u);

  auto join = joinInBackground();
  ASSERT_TRUE(eventually([&] { return portal->count("/api/agent/join") == 1; }));
  ASSERT_TRUE(program->stop());
  // The join was answered in full before the server went away ...
  auto joined = join.get();
  EXPECT_TRUE(joined.has_value()) << joined.error().text();
  // ... and nothing answers afterwards; the engine has stopped its runners.
  EXPECT_FALSE(answering());
  EXPECT_NE(readText(data() / "state.json").find("Acme"), std::string::npos);
}

TEST_F(ProgramTest, StopCutsOffARequestThatOutlastsTheGrace) {
  portal->on("/api/agent/join", testportal::Reply{.never = true});
  startProgram(ProgramOptions{.stopGrace = std::chrono::milliseconds(200)});
  ASSERT_TRUE(eventually([&] { return answering(); }));
  auto join = joinInBackground();
  ASSERT_TRUE(eventually([&] { return portal->count("/api/agent/join") == 1; }));
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(program->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
  auto joined = join.get();
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().text(), "the Tarvenhold service isn't running");
}

TEST_F(ProgramTest, APortTakenByAnotherProgramIsTakenBackOnceItIsFree) {
  auto other = std::make_unique<boost::asio::ip::tcp::acceptor>(
      io(), boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  testing::saveState(data(), {ours("Acme", 3, "branch")});
  startProgram(ProgramOptions{.listenRetryFirst = std::chrono::milliseconds(5),
                              .listenRetryMost = std::chrono::milliseconds(40)});
  auto failures = [&] {
    size_t n = 0;
    for (const auto& l : log.lines()) n += l.starts_with("local API: listening on 127.0.0.1:") ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return failures() == 1; }));
  // The engine runs without its local API: the membership comes online.
  ASSERT_TRUE(eventually([&] {
    auto s = engine->Snapshot();
    return s.size() == 1 && s[0].Status.Phase == "online";
  }));
  // Many tries later the same cause is still one line.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(failures(), 1u);
  EXPECT_THAT(log.lines(), ::testing::Contains(::testing::EndsWith("(trying again until it can)")));

  // Not listening, and not saying so.
  EXPECT_EQ(log.countContaining("listening on http://"), 0u);

  other.reset();  // the other program ends
  ASSERT_TRUE(eventually([&] { return answering(); }));
  EXPECT_EQ(log.count("Tarvenhold service " + std::string(build::kVersion) + " listening on http://127.0.0.1:" +
                      std::to_string(port)),
            1u);
  EXPECT_TRUE(program->stop());
  EXPECT_FALSE(answering());
}

TEST_F(ProgramTest, ASecondServiceOnTheSamePortNeverSaysItListens) {
  startProgram();
  ASSERT_TRUE(eventually([&] { return answering(); }));
  EXPECT_EQ(log.countContaining("listening on http://"), 1u);

  // A second service of its own data directory, while the first holds the port.
  LogLines secondLog;
  EngineOptions o;
  o.makeNode = net->factory();
  o.portal = std::make_shared<portal::Client>(platform::newHttpClient(std::chrono::seconds(5)), "0.2.1");
  auto secondEngine = newEngine(dir.path() / "second", secondLog.logf(), o);
  Program second(dir.path() / "second", *secondEngine, secondLog.logf(),
                 ProgramOptions{.listenRetryFirst = std::chrono::milliseconds(5),
                                .listenRetryMost = std::chrono::milliseconds(20)});
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(eventually([&] { return secondLog.countContaining("(trying again until it can)") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // many tries
  EXPECT_EQ(secondLog.countContaining("listening on http://"), 0u);
  EXPECT_TRUE(second.stop());
  EXPECT_EQ(secondLog.countContaining("listening on http://"), 0u);
  // The first one still serves.
  EXPECT_TRUE(answering());
  EXPECT_TRUE(program->stop());
}

TEST_F(ProgramTest, StopEndsTheWaitToListenAgain) {
  boost::asio::ip::tcp::acceptor other(
      io(), boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  startProgram(ProgramOptions{.listenRetryFirst = std::chrono::hours(1)});
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : log.lines()) {
      if (l.starts_with("local API: ")) return true;
    }
    return false;
  }));
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(program->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

TEST_F(ProgramTest, StoppedBeforeServingNeverListens) {
  // Stop comes at once: whatever serve had got to, nothing may answer later.
  for (int i = 0; i < 5; ++i) {
    freshEngine();
    startProgram();
    ASSERT_TRUE(program->stop());
    program.reset();
    EXPECT_FALSE(answering());
  }
}

}  // namespace
}  // namespace tv
