#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "agent/cli/cli.h"
#include "agent/cli/flags.h"
#include "platform/fs.h"

namespace tv::cli {
namespace {

namespace fs = std::filesystem;

FlagSet adminFlags() {
  FlagSet f("admin join");
  for (const char* n : {"business", "code", "portal", "name", "id", "result"}) f.add(n, std::string("help of ") + n);
  return f;
}

TEST(FlagSet, ParsesEveryFormUntilTheFirstPlainWord) {
  struct Case {
    std::vector<std::string> args;
    std::string business, code;
    std::vector<std::string> rest;
  };
  std::vector<Case> cases = {
      {{"-business", "B1", "--code", "C1"}, "B1", "C1", {}},
      {{"-business=B1", "--code=C=1"}, "B1", "C=1", {}},
      {{"--business=", "-code", "-x"}, "", "-x", {}},  // a value may look like a flag
      {{"-business", "B1", "extra", "-code", "C1"}, "B1", "", {"extra", "-code", "C1"}},
      {{"--", "-business", "B1"}, "", "", {"-business", "B1"}},
      {{"-", "-code", "C1"}, "", "", {"-", "-code", "C1"}},
      {{}, "", "", {}},
  };
  for (const auto& c : cases) {
    FlagSet f = adminFlags();
    ASSERT_EQ(f.parse(c.args), FlagSet::Outcome::Parsed) << testing::PrintToString(c.args);
    EXPECT_EQ(f.get("business"), c.business) << testing::PrintToString(c.args);
    EXPECT_EQ(f.get("code"), c.code) << testing::PrintToString(c.args);
    EXPECT_EQ(f.rest(), c.rest) << testing::PrintToString(c.args);
  }
}

TEST(FlagSet, RefusesBadFlagsAndAnswersHelpWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string firstLine;
  };
  std::vector<Case> cases = {
      {{"-bogus", "x"}, FlagSet::Outcome::Failed, "flag provided but not defined: -bogus"},
      {{"--Business", "x"}, FlagSet::Outcome::Failed, "flag provided but not defined: -Business"},
      {{"-code", "C", "-business"}, FlagSet::Outcome::Failed, "flag needs an argument: -business"},
      {{"---business", "x"}, FlagSet::Outcome::Failed, "bad flag syntax: ---business"},
      {{"-=x"}, FlagSet::Outcome::Failed, "bad flag syntax: -=x"},
      {{"-h"}, FlagSet::Outcome::Help, "Usage of admin join:"},
      {{"-business", "B", "--help"}, FlagSet::Outcome::Help, "Usage of admin join:"},
      {{"-help"}, FlagSet::Outcome::Help, "Usage of admin join:"},
  };
  for (const auto& c : cases) {
    FlagSet f = adminFlags();
    EXPECT_EQ(f.parse(c.args), c.outcome) << testing::PrintToString(c.args);
    std::string msg = f.message();
    EXPECT_EQ(msg.substr(0, msg.find('\n')), c.firstLine);
    EXPECT_NE(msg.find("  -business string\n    \thelp of business\n"), std::string::npos) << msg;
  }
}

StatusResponse sample() {
  StatusResponse st;
  st.Version = "0.2.1";
  st.DeviceName = "FRONT-DESK";
  MemberView server;
  server.BusinessName = "Bakery";
  server.BusinessID = "B-1";
  server.SiteName = "Head office";
  server.Role = "server";
  server.Status.Phase = "online";
  server.Status.Message = "Connected";
  server.Status.IP = "100.64.0.1";
  MemberView branch;
  branch.BusinessName = "Bakery";
  branch.BusinessID = "B-1";
  branch.SiteName = "North";
  branch.Role = "branch";
  branch.Status.Phase = "starting";
  st.Memberships = {server, branch};
  return st;
}

TEST(StatusText, PrintsEachMembershipAndTheMainServerOfBranchesOnly) {
  EXPECT_EQ(statusText(sample()),
            "Tarvenhold 0.2.1 on FRONT-DESK\n"
            "\nBakery (B-1)\n  this device: Head office, server\n  status:      online Connected\n"
            "  address:     100.64.0.1\n"
            // A branch gets the main-server line even with empty fields; an
            // empty message and address leave their spaces in place.
            "\nBakery (B-1)\n  this device: North, branch\n  status:      starting \n  address:     \n"
            "  main server:  , Remote Desktop at \n");
  StatusResponse none;
  none.Version = "0.2.1";
  EXPECT_EQ(statusText(none), "Tarvenhold 0.2.1 on \nNot part of any business yet.\n");
}

class ResultFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("tarvenhold-cli-test-" + std::to_string(rd()) + "-" +
                                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    ASSERT_TRUE(fs::create_directories(dir / "sub folder"));
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(ResultFileTest, WritesOnlyNewFilesOfTheRightName) {
  struct Case {
    std::string name;
    bool written;
  };
  std::vector<Case> cases = {
      {"tarvenhold-result-1.json", true},
      {"sub folder/tarvenhold-result-.json", true},
      {"Tarvenhold-Result-2.json", false},
      {"tarvenhold-result-3.JSON", false},
      {"tarvenhold-result-4.json.txt", false},
      {"my-tarvenhold-result-5.json", false},
      {"tarvenhold-result-6.json/", false},
  };
  for (const auto& c : cases) {
    fs::path p = dir / c.name;
    auto r = writeResultFile(p, "{\"ok\":true}");
    EXPECT_EQ(r.has_value(), c.written) << c.name;
    EXPECT_EQ(fs::exists(p), c.written) << c.name;
    if (!c.written) {
      EXPECT_EQ(r.error().text(), "bad result file name") << c.name;
    }
  }
  auto content = platform::readFile(dir / "tarvenhold-result-1.json");
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "{\"ok\":true}");  // no line end
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir / "tarvenhold-result-1.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
#endif
}

TEST_F(ResultFileTest, NeverWritesOverAnExistingFile) {
  fs::path p = dir / "tarvenhold-result-x.json";
  ASSERT_TRUE(writeResultFile(p, "first"));
  auto again = writeResultFile(p, "second, longer text");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("creating"), std::string::npos) << again.error().text();
  EXPECT_EQ(*platform::readFile(p), "first");

#ifndef _WIN32
  // A link of the right name is not followed either.
  fs::path target = dir / "elsewhere";
  ASSERT_TRUE(platform::writeFileSynced(target, "kept", 0600));
  fs::create_symlink(target, dir / "tarvenhold-result-link.json");
  EXPECT_FALSE(writeResultFile(dir / "tarvenhold-result-link.json", "over"));
  EXPECT_EQ(*platform::readFile(target), "kept");
#endif
}

}  // namespace
}  // namespace tv::cli
