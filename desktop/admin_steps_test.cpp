// The administrator steps with a stand-in for the elevated agent: what it is
// started with, how its result file is read, and that the file never stays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "base/paths.h"
#include "desktop/bridge.h"
#include "desktop/testing/fake_service.h"
#include "desktop/testing/members.h"
#include "platform/admin_run.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace tv::desktop {
namespace {

namespace fs = std::filesystem;
using testing::FakeService;
using testing::Reply;

// Each case is traced through normaliseCode: " ht 58-vk qc " is upper-cased, loses its spaces and
// hyphen to give HT58VKQC, eight characters, so it gets a hyphen after the fourth. The two bytes
// of the accented letter are neither A to Z nor digits, so they are dropped and seven characters
// stay unhyphenated. Nine characters also stay unhyphenated, and empty input gives empty output.
TEST(NormaliseCodeTest, UpperCaseLettersAndDigitsWithAHyphenWhenThereAreEight) {
  struct Case {
    std::string typed, normal;
  } cases[] = {
      {"ht58vkqc", "HT58-VKQC"},   {" ht 58-vk qc ", "HT58-VKQC"}, {"HT58-VKQC", "HT58-VKQC"},
      {"ht58vkq", "HT58VKQ"},     {"ht58vkqc9", "HT58VKQC9"},    {"ht58vkq\xc3\xa9", "HT58VKQ"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normaliseCode(c.typed), c.normal) << c.typed;
}

// Only one ".local" suffix goes: "shop-pc.local.local" loses six characters once.
// "shop-pc.localdomain" does not end with ".local", and an empty host stays empty.
TEST(DeviceNameTest, OneTrailingDotLocalGoes) {
  EXPECT_EQ(deviceNameFrom("shop-pc.local"), "shop-pc");
  EXPECT_EQ(deviceNameFrom("shop-pc.local.local"), "shop-pc.local");
  EXPECT_EQ(deviceNameFrom("shop-pc.localdomain"), "shop-pc.localdomain");
  EXPECT_EQ(deviceNameFrom(""), "");
}

// What the stand-in agent does with its result file.
using Behaviour = std::function<Result<void>(const fs::path& resultFile)>;

// Each test gets a private temporary folder holding a scratch folder and an empty agent file. It
// also gets a fake service whose status lists one membership, "m1".
class AdminStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random draws are joined so that concurrent runs are unlikely to share a folder.
    dir = fs::temp_directory_path() / ("tarvenhold-admin-steps-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir / "scratch");
    // The file only has to exist as a regular file, because runAdmin checks that before prompting;
    // the replaced runAsAdmin never executes it.
    std::ofstream(dir / "tarvenhold-agent") << "";
    // Leave looks "m1" up in this status before it runs any step.
    svc.on("/api/status", Reply{200, testing::statusBody({testing::branch("m1")})});
  }
  void TearDown() override {
    // Join adds --portal only when this variable is non-empty after trimming, so clearing it keeps
    // one test's portal out of the next.
    platform::setEnv("TARVENHOLD_PORTAL", "");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Bridge bridge() {
    BridgeOptions o;
    o.appVersion = "0.2.1";
    o.service.baseURL = svc.url();
    o.system = testing::inertFacilities();
    o.system.agentPath = [this] { return dir / "tarvenhold-agent"; };
    o.system.scratchDir = [this]() -> Result<fs::path> { return dir / "scratch"; };
    // Every elevated run is recorded and checked to end in "--result" and a path. It is then
    // handed to whatever behaviour holds at call time, so a test may replace behaviour after
    // building the Bridge.
    o.system.runAsAdmin = [this](const fs::path& agent, const std::vector<std::string>& args) -> Result<void> {
      started.push_back(args);
      EXPECT_EQ(agent, dir / "tarvenhold-agent");
      EXPECT_GE(args.size(), 3u);
      EXPECT_EQ(args[args.size() - 2], "--result");
      return behaviour(pathFromUtf8(args.back()));
    };
    return Bridge(o);
  }
  // The content is captured by value, so the returned behaviour stays usable after the caller's
  // string is gone.
  static Behaviour writes(std::string content) {
    return [content](const fs::path& file) -> Result<void> {
      std::ofstream(file) << content;
      return {};
    };
  }
  // The code file and the result file are both made in scratch, so an empty folder means both were
  // removed.
  bool scratchEmpty() { return fs::is_empty(dir / "scratch"); }

  fs::path dir;
  FakeService svc;
  // Without a replacement every step succeeds, since parseResult accepts an answer whose ok is
  // true.
  Behaviour behaviour = writes(R"({"ok":true})");
  // Each entry is one run's full argument list, starting with "admin".
  std::vector<std::vector<std::string>> started;
};

// The code goes in a fresh file of the scratch folder, never on the command
// line, and the file is gone afterwards.
TEST_F(AdminStepsTest, JoinStartsTheAgentWithTheCleanedUpValues) {
  // The first case trims and upper-cases "  corner1 " to CORNER1 and trims the name. The second
  // has an empty name, so Join takes the host name unchanged, and its portal loses its spaces and
  // tab.
  Bridge b = bridge();
  struct Case {
    std::string business, code, name, portal;
    std::vector<std::string> args;
  } cases[] = {
      {"  corner1 ", "ht58 vkqc", "  Front desk 2 ", "",
       {"admin", "join", "--business", "CORNER1", "--code-file", "CODE", "--name", "Front desk 2"}},
      // An empty name is the host name as the system gives it, ".local" and all.
      {"c", "HT58-VKQC", "", "  https://portal.test/ \t",
       {"admin", "join", "--business", "C", "--code-file", "CODE", "--name", "shop-pc.local", "--portal",
        "https://portal.test/"}},
  };
  // The code file is removed once Join returns, so its content has to be read while the run is
  // under way.
  std::string codeSeen;
  behaviour = [&](const fs::path& resultFile) -> Result<void> {
    // runAsAdmin records the arguments before calling behaviour, so back() is the current run.
    // Index 5 is the path after admin, join, --business, its value and --code-file.
    codeSeen = platform::readFile(pathFromUtf8(started.back().at(5))).value_or("(no file)");
    return writes(R"({"ok":true})")(resultFile);
  };
  for (const auto& c : cases) {
    // Cleared per case so that started[0] is this case's only run.
    started.clear();
    platform::setEnv("TARVENHOLD_PORTAL", c.portal);
    ASSERT_TRUE(b.Join(c.business, c.code, c.name));
    ASSERT_EQ(started.size(), 1u);
    std::vector<std::string> args = started[0];
    std::string resultFile = args.back();
    // The last two arguments are "--result" and the result path, checked separately below.
    args.resize(args.size() - 2);
    fs::path codeFile = pathFromUtf8(args.at(5));
    // The code file path is random, so it is overwritten with the literal CODE before the whole
    // list is compared.
    args[5] = "CODE";
    EXPECT_EQ(args, c.args);
    // The file holds the normalised code and one newline, as written with createNewFile.
    EXPECT_EQ(codeSeen, "HT58-VKQC\n");
    // The random part of the code must appear in no argument at all.
    for (const std::string& a : started[0]) EXPECT_EQ(a.find("VKQC"), std::string::npos) << a;
    EXPECT_EQ(codeFile.parent_path(), dir / "scratch");
    // The name is the prefix, 16 lowercase hexadecimal digits and the suffix, made in the scratch
    // folder.
    EXPECT_TRUE(std::regex_match(pathToUtf8(codeFile.filename()), std::regex("tarvenhold-code-[0-9a-f]{16}\\.txt")))
        << codeFile;
    EXPECT_EQ(pathFromUtf8(resultFile).parent_path(), dir / "scratch");
    EXPECT_TRUE(std::regex_match(pathToUtf8(pathFromUtf8(resultFile).filename()),
                                 std::regex("tarvenhold-result-[0-9a-f]{16}\\.json")))
        << resultFile;
  }
  // Both files of both runs are gone.
  EXPECT_TRUE(scratchEmpty());

  // Also when the step fails or the prompt is declined.
  behaviour = [](const fs::path&) -> Result<void> { return fail(Error("x").withCode(platform::kAdminPromptDeclined)); };
  // The run fails before the result file is read, yet RemoveOnExit in Join and in runAdmin still
  // removes both files.
  EXPECT_FALSE(b.Join("C", "HT58VKQC", "x"));
  EXPECT_TRUE(scratchEmpty());
}

#ifdef __linux__
// The real elevated run, with stand-ins of pkexec and the agent on the search
// path: while the step waits, no process's command line holds the code.
TEST_F(AdminStepsTest, TheCodeIsOnNoCommandLineWhileTheStepRuns) {
  // A code of this run only, so that no other test's process is taken for it.
  std::random_device rd;
  // Eight characters are drawn from a 32-character alphabet, and rd() % 32 picks one index each
  // time.
  std::string code;
  for (int i = 0; i < 8; ++i) code += "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"[rd() % 32];
  // The same hyphen after the fourth character that normaliseCode adds, so both spellings can be
  // looked for.
  const std::string normal = code.substr(0, 4) + "-" + code.substr(4);

  fs::path bin = dir / "bin";
  fs::create_directories(bin);
  // The scripts are made owner-readable, writable and executable, so the shell can run them from
  // PATH.
  auto script = [&](const std::string& name, const std::string& body) {
    std::ofstream(bin / name) << "#!/bin/sh\n" << body;
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  // Not root: pkexec runs the program as it is. The agent notes the code it
  // read, then waits for "go" before it answers.
  script("pkexec", "exec \"$@\"\n");
  // The agent script takes the values after --code-file and --result and copies the code into
  // seen.tmp. It then renames that to seen, so the test never reads it half written. It waits up
  // to 600 × 0.05 s = 30 s for "go" before writing a success answer.
  script("agent", "while [ $# -gt 0 ]; do case \"$1\" in --code-file) code=$2; shift;; --result) result=$2; shift;; "
                  "esac; shift; done\n"
                  "cat \"$code\" > \"" + (dir / "seen.tmp").string() + "\"\n"
                  "mv \"" + (dir / "seen.tmp").string() + "\" \"" + (dir / "seen").string() + "\"\n"
                  "i=0; while [ ! -e \"" + (dir / "go").string() + "\" ] && [ $i -lt 600 ]; do\n"
                  "  sleep 0.05; i=$((i+1))\n"
                  "done\n"
                  "printf '{\"ok\":true}\\n' > \"$result\"\n");
  std::optional<std::string> path = platform::getEnv("PATH");
  // The bin folder comes first, so that looking up pkexec finds the script; the fallback covers an
  // unset PATH.
  platform::setEnv("PATH", bin.string() + ":" + path.value_or("/usr/bin:/bin"));

  BridgeOptions o;
  o.appVersion = "0.2.1";
  o.service.baseURL = svc.url();
  o.system = testing::inertFacilities();
  o.system.agentPath = [&] { return bin / "agent"; };
  o.system.scratchDir = [this]() -> Result<fs::path> { return dir / "scratch"; };
  // The real elevated run, unlike the fixture's recording one.
  o.system.runAsAdmin = platform::runAsAdmin;
  Bridge b(o);
  // Starts as a failure, so a thread that never assigns is reported as "not run".
  Result<Membership> joined = fail("not run");
  // Join blocks until the agent script sees "go", so it runs on its own thread while this one
  // inspects processes.
  std::thread step([&] { joined = b.Join("C", code, "Till 1"); });

  // Waits up to 20 s for "seen": once it exists the agent has read the code and is waiting, so its
  // process is alive during the scan.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !fs::exists(dir / "seen") && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> holding;
  bool stepSeen = false;
  // Only numeric entries of /proc are processes. Each cmdline separates arguments with NUL bytes,
  // which are turned into spaces before searching for either form of the code.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = platform::readFile(entry.path() / "cmdline");
    if (!cmdline) continue;  // ended meanwhile
    std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
    if (cmdline->find(normal) != std::string::npos || cmdline->find(code) != std::string::npos) {
      holding.push_back(pid + ": " + *cmdline);
    }
    // Proves the scan ran while the join's agent was alive; otherwise an empty holding list would
    // prove nothing.
    if (cmdline->find("--code-file") != std::string::npos) stepSeen = true;
  }
  // Releases the agent script so that Join can finish, then waits for it.
  std::ofstream(dir / "go") << "";
  step.join();
  platform::setEnv("PATH", path.value_or(""));

  EXPECT_TRUE(stepSeen) << "the stand-in agent was not running while the command lines were read";
  EXPECT_THAT(holding, ::testing::IsEmpty());
  ASSERT_TRUE(joined) << joined.error().text();
  // The agent read exactly the normalised code and newline from the code file.
  EXPECT_EQ(platform::readFile(dir / "seen").value_or("(not read)"), normal + "\n");
  EXPECT_TRUE(scratchEmpty());
}
#endif

// Both inputs are rejected before setBusy or any run. " " trims to an empty Business ID, and the
// accented code normalises to seven characters, not the nine of a hyphenated code.
TEST_F(AdminStepsTest, JoinChecksItsInputBeforeAskingForAnything) {
  Bridge b = bridge();
  EXPECT_EQ(b.Join(" ", "bad", "x").error().text(), "Enter the Business ID.");
  EXPECT_EQ(b.Join("C", "ht58vkq\xc3\xa9", "x").error().text(),
            "The device code has 8 letters and numbers, like HT58-VKQC.");
  EXPECT_TRUE(started.empty());
}

TEST_F(AdminStepsTest, JoinGivesTheNewMembershipAndMarksItselfBusyMeanwhile) {
  Bridge b = bridge();
  std::vector<std::string> busy;
  // Records Busy from each push: "join" from setBusy, then "" from ClearBusy.
  b.setListener([&](const Snapshot& s) { busy.push_back(s.Busy); });
  Membership m = testing::branch("new", "Back Office");
  // The membership is dumped on one line, because parseResult keeps only the last line of the
  // file.
  behaviour = writes(R"({"membership":)" + dumpJson(::tv::toJson(m), false) + R"(,"ok":true})");
  auto joined = b.Join("C", "HT58VKQC", "x");
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_EQ(joined->BusinessName, "Back Office");
  EXPECT_THAT(busy, ::testing::ElementsAre("join", ""));
}

// Each outcome gives its sentence (the first line) and the technical text
// as details after it.
TEST_F(AdminStepsTest, OutcomesOfTheElevatedRun) {
  // The error code chooses the cause in runAdmin's switch, and the text becomes the details.
  auto runFails = [](long code, std::string text) -> Behaviour {
    return [code, text](const fs::path&) -> Result<void> { return fail(Error(text).withCode(code)); };
  };
  // Matched with starts_with, so whatever follows "See " may vary.
  const std::string unreadable = "The administrator step gave an answer Tarvenhold couldn't read. See ";
  struct Case {
    std::string name;
    Behaviour behaviour;
    std::string sentence;  // the first line begins with it; empty: success
    std::string details;   // all after the first line end; "*": anything but nothing
  } cases[] = {
      {"ok", writes(R"({"ok":true})"), "", ""},
      {"two lines, the last ok", writes("{\"ok\":false,\"error\":\"first\"}\n{\"ok\":true}\n"), "", ""},
      {"ok false with a message", writes(R"({"ok":false,"error":"administrator permission is needed"})"),
       "Administrator permission is needed.", ""},
      {"ok false without a message", writes(R"({"ok":false})"), "The change didn't go through. Try again.", ""},
      {"portal unreachable",
       writes(R"({"ok":false,"error":"can't reach the portal: connection failed","problem":"portal-unreachable"})"),
       "Tarvenhold couldn't reach the portal. Check that this PC is online, then try again.",
       "can't reach the portal: connection failed"},
      {"portal refused",
       writes(R"({"ok":false,"error":"that device code was already used","problem":"portal-refused","portalStatus":409})"),
       "That device code was already used.", "the portal answered 409"},
      {"service unavailable",
       writes(R"({"ok":false,"error":"the Tarvenhold service isn't running","problem":"service-unavailable"})"),
       "Tarvenhold's background service isn't running or didn't answer.", "the Tarvenhold service isn't running"},
      {"a problem this app doesn't know", writes(R"({"ok":false,"error":"it broke","problem":"portal-on-fire"})"),
       "It broke.", ""},
      {"last line not JSON", writes("{\"ok\":true}\nnot json"), unreadable, "*"},
      {"ok not a boolean", writes(R"({"ok":"yes"})"), unreadable, "*"},
      {"empty", writes(""), unreadable, "*"},
      {"missing", [](const fs::path&) -> Result<void> { return {}; },
       "The administrator step ended without saying how it went. See ", "*"},
      {"declined", runFails(platform::kAdminPromptDeclined, "x"),
       "Nothing changed: the administrator prompt was cancelled.", ""},
      {"no prompt", runFails(platform::kAdminNoPrompt, "pkexec: no authentication agent"),
       "No administrator prompt could be shown. Start your desktop's administrator prompt (polkit agent), or run sudo ",
       "pkexec: no authentication agent"},
      {"not asked", runFails(platform::kAdminNotAsked, "pkexec isn't installed"),
       "Tarvenhold couldn't ask for administrator permission.", "pkexec isn't installed"},
      {"no process", runFails(platform::kAdminNotStarted, "no process"), "The administrator step didn't start.",
       "no process"},
      {"wait failed", runFails(platform::kAdminWaitFailed, "waiting for the administrator step: gone"),
       "Tarvenhold lost track of the administrator step.", "waiting for the administrator step: gone"},
  };
  // One Bridge serves every case, which also checks that Busy and the scratch folder are back to
  // empty after each step.
  Bridge b = bridge();
  for (const auto& c : cases) {
    behaviour = c.behaviour;
    // RepairService runs the "install" step through the same runAdmin path.
    auto r = b.RepairService();
    if (c.sentence.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      const std::string& text = r.error().text();
      size_t nl = text.find('\n');
      // Everything before the first newline is the sentence; the rest, or nothing when there is no
      // newline, is the details.
      std::string first = text.substr(0, nl), details = nl == std::string::npos ? "" : text.substr(nl + 1);
      EXPECT_TRUE(first.starts_with(c.sentence)) << c.name << ": " << text;
      EXPECT_TRUE(first.ends_with('.')) << c.name << ": " << text;
      if (c.details == "*") {
        EXPECT_FALSE(details.empty()) << c.name;
      } else {
        EXPECT_EQ(details, c.details) << c.name;
      }
    }
    // The result file must be removed in every outcome, failures included.
    EXPECT_TRUE(scratchEmpty()) << c.name << ": the result file stayed";
    EXPECT_EQ(b.lastSnapshot().Busy, "") << c.name;
  }
  // Every case reaches runAsAdmin exactly once, since all failures here arise at or after the run.
  ASSERT_EQ(started.size(), std::size(cases));
  EXPECT_EQ(started[0][1], "install");
  // The first two runs used different result file names.
  EXPECT_NE(started[0].back(), started[1].back()) << "a fresh name each time";
}

// Without a prompt, the sentence names the step as a command to type: the
// code is typed in, never written out.
TEST_F(AdminStepsTest, WithoutAPromptTheJoinIsNamedAsACommand) {
  Bridge b = bridge();
  behaviour = [](const fs::path&) -> Result<void> { return fail(Error("x").withCode(platform::kAdminNoPrompt)); };
  // The business is upper-cased and the name quoted in the suggested command. The code is to be
  // typed on standard input, so neither it nor any file path appears.
  auto r = b.Join("corner", "ht58vkqc", "Till 1");
  ASSERT_FALSE(r);
  std::string first = r.error().text().substr(0, r.error().text().find('\n'));
  EXPECT_THAT(first, ::testing::HasSubstr(" admin join --business CORNER --code-stdin --name 'Till 1' in a terminal, "
                                          "then type the device code."));
  EXPECT_EQ(r.error().text().find("VKQC"), std::string::npos);
  EXPECT_EQ(r.error().text().find("tarvenhold-code-"), std::string::npos);
  EXPECT_EQ(r.error().text().find("--result"), std::string::npos);
}

// While the step runs the app refreshes, so the service's join under way
// reaches the page before the step ends; the last snapshot has none.
TEST_F(AdminStepsTest, AJoinUnderWayIsPushedWhileTheStepRuns) {
  // Read on each status request; atomic because refreshes come from RefreshWhileRunning's thread.
  std::atomic<bool> joining = false;
  svc.on("/api/status", [&](const testing::Received&) {
    ServiceStatus st = *readServiceStatus(*parseJson(testing::statusBody({testing::branch("m1")})));
    if (joining) st.Joining = "CORNER";
    return Reply{200, dumpJson(::tv::toJson(st), false)};
  });
  Bridge b = bridge();
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> pushed;  // "joining" and whether the step had ended
  std::atomic<bool> stepEnded = false;
  std::atomic<int> joiningPushes = 0;
  // The listener runs on both the refresh thread and the test thread. The mutex guards pushed, and
  // joiningPushes is atomic so that behaviour can poll it without the lock.
  b.setListener([&](const Snapshot& s) {
    std::string j = s.Service ? s.Service->Joining : "";
    if (!j.empty()) ++joiningPushes;
    std::lock_guard lock(mu);
    pushed.emplace_back(j, stepEnded.load());
  });
  // Sets joining and then waits up to 5 s for a push that shows it, so the step ends only after a
  // refresh has carried it.
  behaviour = [&](const fs::path& file) -> Result<void> {
    // The service takes up the join; the step waits until the page has seen it.
    joining = true;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         joiningPushes == 0 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    joining = false;
    stepEnded = true;
    return writes(R"({"ok":true})")(file);
  };
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(b.Join("corner", "HT58VKQC", "x"));
  // With refreshes every 300 ms the wait ends well within this bound; without them behaviour would
  // wait the full 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << "refreshes came too seldom";

  std::lock_guard lock(mu);
  ASSERT_FALSE(pushed.empty());
  bool seenWhileRunning = false;
  // At least one push must show CORNER while stepEnded was still false.
  for (const auto& [j, ended] : pushed) seenWhileRunning = seenWhileRunning || (j == "CORNER" && !ended);
  EXPECT_TRUE(seenWhileRunning);
  // Join's own refresh after the step sees joining false again, so the last push shows no join.
  EXPECT_EQ(pushed.back().first, "");
  EXPECT_EQ(b.lastSnapshot().Service->Joining, "");
}

TEST_F(AdminStepsTest, LeaveOfAGoneMembershipAsksForNothing) {
  Bridge b = bridge();
  // "gone" is not in the status, so membership fails before setBusy or any prompt.
  EXPECT_EQ(b.Leave("gone").error().text(), "that business isn't on this device any more");
  EXPECT_TRUE(started.empty());

  std::vector<std::string> busy;
  b.setListener([&](const Snapshot& s) { busy.push_back(s.Busy); });
  ASSERT_TRUE(b.Leave("m1"));
  ASSERT_EQ(started.size(), 1u);
  // Only the first four arguments are compared; "--result" and its random path follow.
  EXPECT_EQ(std::vector<std::string>(started[0].begin(), started[0].begin() + 4),
            (std::vector<std::string>{"admin", "leave", "--id", "m1"}));
  // The busy marker is the leave prefix followed by the membership id.
  EXPECT_THAT(busy, ::testing::ElementsAre("leave:m1", ""));
}

TEST_F(AdminStepsTest, AMissingAgentIsReportedBeforeAnyPrompt) {
  // runAdmin checks for a regular file at agentPath before running anything, so this step fails
  // with the missing-agent cause.
  fs::remove(dir / "tarvenhold-agent");
  Bridge b = bridge();
  std::string text = b.RepairService().error().text();
  EXPECT_TRUE(text.starts_with("Part of Tarvenhold is missing. Reinstall ")) << text;
  EXPECT_THAT(text, ::testing::HasSubstr("tarvenhold-agent")) << "the details name the missing file";
  EXPECT_TRUE(started.empty());
}

}  // namespace
}  // namespace tv::desktop
