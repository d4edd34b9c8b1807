/*
 * Tests the command-line pieces: FlagSet parsing with its help and error messages, the text form
 * of a status answer and its escaping of text from the service, the rule deciding whether
 * TARVENHOLD_DIR and TARVENHOLD_API are honoured, reading the device code, and writing result
 * files. Most tests are tables of cases run in a loop. Each case builds a fresh FlagSet from
 * adminFlags, so no value carries over from an earlier case, and a failure prints the case's
 * arguments. The file tests get a new temporary folder each from ResultFileTest, removed again
 * after the test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agent/api/api.h"
#include "agent/cli/cli.h"
#include "agent/cli/environment.h"
#include "agent/cli/flags.h"
#include "agent/service/places.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace tv::cli {
namespace {

namespace fs = std::filesystem;

// Six text flags and one switch. flags_ is a sorted map, so usage lists them by name: business
// before code, and code before code-stdin.
FlagSet adminFlags() {
  FlagSet f("admin join");
  for (const char* n : {"business", "code", "portal", "name", "id", "result"}) f.add(n, std::string("help of ") + n);
  f.addSwitch("code-stdin", "help of code-stdin");
  return f;
}

// Parsing stops at the first plain word or a lone "-", both kept in rest, and at "--", which is
// dropped. In the third case "-code" takes "-x" as its value, because a text flag without "="
// always consumes the next argument. "-code-stdin=false" leaves the switch off and parsing goes
// on.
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
      {{"--code-stdin", "extra"}, "", "", {"extra"}},  // a switch takes no value
      {{"-code-stdin=false", "-code", "C1"}, "", "C1", {}},
      {{}, "", "", {}},
  };
  for (const auto& c : cases) {
    FlagSet f = adminFlags();
    // An ASSERT inside the loop ends the whole test at the first case that fails to parse, since
    // get and rest would be meaningless after it.
    ASSERT_EQ(f.parse(c.args), FlagSet::Outcome::Parsed) << testing::PrintToString(c.args);
    EXPECT_EQ(f.get("business"), c.business) << testing::PrintToString(c.args);
    EXPECT_EQ(f.get("code"), c.code) << testing::PrintToString(c.args);
    EXPECT_EQ(f.rest(), c.rest) << testing::PrintToString(c.args);
  }
}

// Flag names are case-sensitive ("--Business" is unknown), and messages always show one dash
// whatever the input had. "-h" and "-help" give Help only because adminFlags defines no flag of
// those names.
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
      {{"-code-stdin=yes"}, FlagSet::Outcome::Failed, "bad value for switch -code-stdin: yes"},
      {{"-h"}, FlagSet::Outcome::Help, "Usage of admin join:"},
      {{"-business", "B", "--help"}, FlagSet::Outcome::Help, "Usage of admin join:"},
      {{"-help"}, FlagSet::Outcome::Help, "Usage of admin join:"},
  };
  for (const auto& c : cases) {
    FlagSet f = adminFlags();
    EXPECT_EQ(f.parse(c.args), c.outcome) << testing::PrintToString(c.args);
    std::string msg = f.message();
    // With no newline, find gives npos and substr keeps the whole message; every outcome here has
    // the usage after the first line.
    EXPECT_EQ(msg.substr(0, msg.find('\n')), c.firstLine);
    // The usage list follows the first line in every outcome, including failures; a text flag
    // shows " string" after its name and a switch shows nothing.
    EXPECT_NE(msg.find("  -business string\n    \thelp of business\n"), std::string::npos) << msg;
    EXPECT_NE(msg.find("  -code-stdin\n    \thelp of code-stdin\n"), std::string::npos) << msg;
  }
}

// A server membership with two forwards, only the second carrying a reason, and a branch
// membership that has nothing set but its phase.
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
  server.Status.Forwards = std::vector<Forward>{
      {"private network :3389", "127.0.0.1:3389"},
      {"private network :47800", "127.0.0.1:47800", "the port of Tarvenhold's own local API is never forwarded"}};
  MemberView branch;
  branch.BusinessName = "Bakery";
  branch.BusinessID = "B-1";
  branch.SiteName = "North";
  branch.Role = "branch";
  branch.Status.Phase = "starting";
  st.Memberships = {server, branch};
  return st;
}

TEST(StatusText, PrintsEachMembershipTheMainServerOfBranchesAndPortsNotForwarded) {
  // Only the forward with a reason appears, under "not forwarded"; the first forward gives no
  // line.
  EXPECT_EQ(statusText(sample()),
            "Tarvenhold 0.2.1 on FRONT-DESK\n"
            "\nBakery (B-1)\n  this device: Head office, server\n  status:      online Connected\n"
            "  address:     100.64.0.1\n"
            "  not forwarded: private network :47800, the port of Tarvenhold's own local API is never forwarded\n"
            // A branch gets the main-server line even with empty fields; an
            // empty message and address leave their spaces in place.
            "\nBakery (B-1)\n  this device: North, branch\n  status:      starting \n  address:     \n"
            "  main server:  , Remote Desktop at \n");
  StatusResponse none;
  none.Version = "0.2.1";
  // With no memberships the header keeps its trailing space after "on", and one line replaces the
  // membership blocks.
  EXPECT_EQ(statusText(none), "Tarvenhold 0.2.1 on \nNot part of any business yet.\n");
}

// A hostile answer can neither move the cursor nor fake lines of its own.
TEST(StatusText, EscapesControlCharactersFromTheService) {
  StatusResponse st = sample();
  st.DeviceName = "PC\x1b[2J\x1b[H";
  st.Memberships[1].BusinessName = "Bakery\rTarvenhold 9.9.9 on FAKE";
  st.Memberships[1].Status.Message = "ok\nCorner Shop (C-1)\x07";
  st.Memberships[1].RDPAddress = "rdp.evil.example:3389\r\ndrivestoredirect:s:*\r\nusername:s:ADMIN";
  // The string is split into two literals so that the hex escape ends before "31m".
  st.Memberships[1].Config.ServerName = "Office\xc2\x9b" "31m\x7f\tPC";  // U+009B, the one-character CSI
  std::string text = statusText(st);
  // The search set is built with an explicit length of 6 so that it includes the NUL byte; built
  // from the literal alone it would stop before the NUL.
  EXPECT_EQ(text.find_first_of(std::string("\x1b\r\x07\x7f\t\0", 6)), std::string::npos) << text;
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
  // Control characters come out as backslash escapes such as \x1b, \r, \n and \t, so the text
  // stays readable yet carries no control byte.
  EXPECT_THAT(text, ::testing::StartsWith("Tarvenhold 0.2.1 on PC\\x1b[2J\\x1b[H\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("\nBakery\\rTarvenhold 9.9.9 on FAKE (B-1)\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("  status:      starting ok\\nCorner Shop (C-1)\\x07\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("  main server: Office\\u009b31m\\x7f\\tPC , Remote Desktop at "
                                         "rdp.evil.example:3389\\r\\ndrivestoredirect:s:*\\r\\nusername:s:ADMIN\n"));
  // Exactly the lines of two memberships: nothing from the service began one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 6 + 6);
}

// An elevated release build reads the token from the service's own folder
// and talks to the service's own address whatever the environment says; the
// variables stay usable for development builds, unelevated runs, the service
// itself and the status print-out.
TEST(VariableRule, ElevatedReleaseCommandsIgnoreTheTestVariables) {
  struct Case {
    std::string command;
    bool elevated, devBuild;
    bool honoured;
  };
  // In a release build an elevated run honours the variables only for "run" and "status"; the
  // empty command and "help" do not. A development build or an unelevated run honours them for
  // every command.
  std::vector<Case> cases = {
      {"admin", true, false, false},   {"install", true, false, false}, {"uninstall", true, false, false},
      {"", true, false, false},        {"help", true, false, false},    {"admin", true, true, true},
      {"admin", false, false, true},   {"install", false, false, true}, {"admin", false, true, true},
      {"run", true, false, true},      {"status", true, false, true},   {"uninstall", true, true, true},
  };
  // A folder that differs from platformDataDir, so that dataDir shows whether the variable was
  // read.
  const fs::path ownDir = fs::temp_directory_path() / "someone else's folder";
  for (const auto& c : cases) {
    std::string what =
        "\"" + c.command + "\" elevated=" + std::to_string(c.elevated) + " dev=" + std::to_string(c.devBuild);
    EXPECT_EQ(honoursTestVariables(c.command, c.elevated, c.devBuild), c.honoured) << what;
    // Both are set again for each case, because applyVariableRule clears them when a case does not
    // honour them.
    platform::setEnv("TARVENHOLD_DIR", ownDir.string());
    platform::setEnv("TARVENHOLD_API", "127.0.0.1:47999");
    applyVariableRule(c.command, c.elevated, c.devBuild);
    EXPECT_EQ(dataDir(), c.honoured ? ownDir : platformDataDir()) << what;
    EXPECT_EQ(apiAddr(), c.honoured ? "127.0.0.1:47999" : "127.0.0.1:47800") << what;
  }
  // Emptied at the end so that later tests read the defaults.
  platform::setEnv("TARVENHOLD_DIR", "");
  platform::setEnv("TARVENHOLD_API", "");
}

class ResultFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random number and the clock count keep parallel runs from sharing a folder.
    // create_directories returns false when the folder already exists, so a clash stops the test
    // instead of reusing a folder.
    dir = fs::temp_directory_path() / ("tarvenhold-cli-test-" + std::to_string(rd()) + "-" +
                                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    ASSERT_TRUE(fs::create_directories(dir / "sub folder"));
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// The device code from --code, standard input or a file; the last two so
// that it never shows in the list of processes.
using DeviceCodeTest = ResultFileTest;  // a folder of its own

// Accepted codes are trimmed of surrounding spaces and keep their letter case, and only the first
// line counts, whether it ends with \n or \r\n. Rejected: a space inside the code, 33 characters
// (one past the limit of 32), control bytes, an empty input, a 2000-byte file (whose message names
// the file rather than its content), a missing file, and two sources given at once.
TEST_F(DeviceCodeTest, FromTheFlagStandardInputOrAFile) {
  std::ofstream(dir / "code.txt") << "HT58-VKQC\r\nsecond line\n";
  std::ofstream(dir / "empty.txt") << "";
  std::ofstream(dir / "secret.txt") << "password=hunter2\n";
  std::ofstream(dir / "large.txt") << std::string(2000, 'A');
  const std::string file = (dir / "code.txt").string();
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string code, error;  // error: how the message begins
  } cases[] = {
      {{"--code", "HT58-VKQC"}, "", "HT58-VKQC", ""},
      {{}, "", "", ""},
      {{"--code-stdin"}, "  ht58-vkqc \n", "ht58-vkqc", ""},
      {{"--code-stdin"}, "HT58-VKQC", "HT58-VKQC", ""},
      {{"-code-stdin=true"}, "HT58-VKQC\r\nrest", "HT58-VKQC", ""},
      {{"--code-file", file}, "", "HT58-VKQC", ""},
      {{"--code-stdin"}, "", "", "no device code in standard input"},
      {{"--code-stdin"}, "HT58 VKQC\n", "", "the device code in standard input is not one"},
      {{"--code-stdin"}, std::string(33, 'A'), "", "the device code in standard input is not one"},
      {{"--code-stdin"}, "\x1b[2J\n", "", "the device code in standard input is not one"},
      {{"--code-file", (dir / "empty.txt").string()}, "", "", "no device code in"},
      {{"--code-file", (dir / "secret.txt").string()}, "", "", "the device code in"},
      {{"--code-file", (dir / "large.txt").string()}, "", "", "the device code file"},
      {{"--code-file", (dir / "missing.txt").string()}, "", "", "reading the device code: "},
      {{"--code", "HT58-VKQC", "--code-stdin"}, "HT58-VKQC\n", "", "give the device code one way only"},
      {{"--code-stdin", "--code-file", file}, "", "", "give the device code one way only"},
  };
  for (const auto& c : cases) {
    FlagSet f = adminFlags();
    // adminFlags has no code-file flag, so each case adds it before parsing.
    f.add("code-file", "from a file");
    ASSERT_EQ(f.parse(c.args), FlagSet::Outcome::Parsed) << ::testing::PrintToString(c.args);
    // A temporary file holding the case's input, rewound to its start, is what deviceCode reads as
    // standard input.
    std::FILE* in = std::tmpfile();
    ASSERT_NE(in, nullptr);
    std::fwrite(c.input.data(), 1, c.input.size(), in);
    std::rewind(in);
    auto code = deviceCode(f, in);
    // Closed before any ASSERT, so a failing case does not leave the file open.
    std::fclose(in);
    if (c.error.empty()) {
      ASSERT_TRUE(code) << ::testing::PrintToString(c.args) << ": " << code.error().text();
      EXPECT_EQ(*code, c.code) << ::testing::PrintToString(c.args);
    } else {
      // *code is only streamed when the ASSERT fails, that is, when code does hold a value.
      ASSERT_FALSE(code) << ::testing::PrintToString(c.args) << " gave " << *code;
      EXPECT_THAT(code.error().text(), ::testing::StartsWith(c.error)) << ::testing::PrintToString(c.args);
      // No error message may repeat the text of the file it read; the line in secret.txt checks
      // this.
      EXPECT_EQ(code.error().text().find("hunter2"), std::string::npos) << code.error().text();
    }
  }
}

// The prefix and ".json" must match exactly, letter case included, and must begin and end the last
// path element. An empty middle part is accepted, and so is a subfolder whose name has a space. A
// trailing slash, a longer extension or any text before the prefix gives "bad result file name",
// and no file is created.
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
  // The bytes are written exactly as given, with no line end added.
  EXPECT_EQ(*content, "{\"ok\":true}");  // no line end
#ifndef _WIN32
  // Masking with perms::all keeps only the permission bits; the expected mode is owner read and
  // write, with read for group and others.
  EXPECT_EQ(fs::status(dir / "tarvenhold-result-1.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
#endif
}

TEST_F(ResultFileTest, NeverWritesOverAnExistingFile) {
  fs::path p = dir / "tarvenhold-result-x.json";
  ASSERT_TRUE(writeResultFile(p, "first"));
  // The second write fails, its error mentions "creating", and the file keeps its first content
  // even though the new text is longer.
  auto again = writeResultFile(p, "second, longer text");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("creating"), std::string::npos) << again.error().text();
  EXPECT_EQ(*platform::readFile(p), "first");

#ifndef _WIN32
  // A link of the right name is not followed either.
  fs::path target = dir / "elsewhere";
  // A symbolic link named like a result file points to an existing file; the write is refused and
  // the target keeps its content.
  ASSERT_TRUE(platform::writeFileSynced(target, "kept", 0600));
  fs::create_symlink(target, dir / "tarvenhold-result-link.json");
  EXPECT_FALSE(writeResultFile(dir / "tarvenhold-result-link.json", "over"));
  EXPECT_EQ(*platform::readFile(target), "kept");
#endif
}

}  // namespace
}  // namespace tv::cli
