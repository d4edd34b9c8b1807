#include "agent/setup/shortcuts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "agent/engine/test_util.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

Membership branch(std::string business, std::string server, int64_t slot = 0) {
  Membership m = testing::member("acme", 1);
  m.BusinessName = std::move(business);
  m.Config.ServerName = std::move(server);
  m.Slot = slot;
  return m;
}

std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(BranchShortcut, FileNameAndContents) {
  auto files = branchShortcutNames(branch("Acme Dental", "Front Office PC"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->first, "Front Office PC - Acme Dental.rdp");
  EXPECT_EQ(files.begin()->second,
            "full address:s:127.0.0.2:13389\r\n"
            "prompt for credentials:i:1\r\n"
            "authentication level:i:0\r\n"
            "enablecredsspsupport:i:1\r\n"
            "redirectprinters:i:1\r\n"
            "redirectclipboard:i:1\r\n"
            "drivestoredirect:s:\r\n"
            "audiomode:i:2\r\n"
            "screen mode id:i:2\r\n"
            "autoreconnection enabled:i:1\r\n"
            "networkautodetect:i:1\r\n"
            "bandwidthautodetect:i:1\r\n");

  struct Case {
    std::string business, server;
    int64_t slot;
    std::string name, firstLine;
  };
  std::vector<Case> cases{
      {"Acme Dental", "", 0, "Main server - Acme Dental.rdp", "full address:s:127.0.0.2:13389"},
      {"A/B: Shop?", "PC\t1", 4, "PC 1 - A B Shop.rdp", "full address:s:127.0.0.6:13389"},
      {"<>:\"/\\|?* ", "Head  Office\r\n", -1, "Head Office - Tarvenhold.rdp", "full address:s:127.0.0.2:13389"},
  };
  for (const auto& c : cases) {
    auto f = branchShortcutNames(branch(c.business, c.server, c.slot));
    EXPECT_EQ(f.begin()->first, c.name);
    EXPECT_THAT(f.begin()->second, ::testing::StartsWith(c.firstLine + "\r\n"));
  }
}

// Every setting of a connection file is one line: a control character inside
// one refuses the file.
TEST(BranchShortcut, SettingsWithControlCharactersAreRefused) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {"", true},
      {"full address:s:127.0.0.2:13389\r\nprompt for credentials:i:1\r\n", true},
      {"username:s:Caf\xc3\xa9 \xe2\x80\x94 Till\r\n", true},
      {"full address:s:127.0.0.2:13389\r", false},
      {"full address:s:x\ndrivestoredirect:s:*\r\n", false},
      {"username:s:\x1b[2J\r\n", false},
      {"username:s:a\tb\r\n", false},
      {"username:s:a\x7f\r\n", false},
      {"username:s:\xc2\x9b" "2J\r\n", false},  // U+009B, the one-character CSI
  };
  for (const auto& c : cases) EXPECT_EQ(checkRdpFileBody(c.body).has_value(), c.ok) << ::testing::PrintToString(c.body);

  // Names from the portal reach only the file name, as spaces where they held
  // control characters, and the file is written.
  testing::TempDir dir;
  testing::LogLines log;
  auto files = branchShortcutNames(branch("Shop\r\nusername:s:ADMIN", "PC\x1b[2J"));
  ASSERT_TRUE(checkRdpFileBody(files.begin()->second));
  ASSERT_TRUE(setupBranchIn(dir.path(), branch("Shop\r\nusername:s:ADMIN", "PC\x1b[2J"), log.logf()).has_value());
  EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"PC [2J - Shop username s ADMIN.rdp"});
  EXPECT_TRUE(log.lines().empty());
}

TEST(BranchShortcut, SetupReplacesTheOldServerNameAndLeavesOtherBusinesses) {
  testing::TempDir dir;
  testing::LogLines log;
  testing::writeText(dir.path() / "Old PC - Acme Dental.rdp", "old");
  testing::writeText(dir.path() / "Old PC - Other Business.rdp", "other");
  testing::writeText(dir.path() / "notes.txt", "keep");
  // Read-only from before: replaced all the same.
  testing::writeText(dir.path() / "New PC - Acme Dental.rdp", "stale");
  fs::permissions(dir.path() / "New PC - Acme Dental.rdp", fs::perms::owner_read);

  auto checks = setupBranchIn(dir.path(), branch("Acme Dental", "New PC"), log.logf());
  ASSERT_TRUE(checks.has_value());
  ASSERT_TRUE(checks->has_value());
  EXPECT_TRUE((*checks)->empty());
  EXPECT_EQ(filesIn(dir.path()),
            (std::set<std::string>{"New PC - Acme Dental.rdp", "Old PC - Other Business.rdp", "notes.txt"}));
  EXPECT_THAT(testing::readText(dir.path() / "New PC - Acme Dental.rdp"),
              ::testing::StartsWith("full address:s:127.0.0.2:13389\r\n"));
  EXPECT_TRUE(log.lines().empty());

  // Leaving removes only this business's shortcut.
  removeBranchShortcutsIn(dir.path(), branch("Acme Dental", "New PC"));
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"Old PC - Other Business.rdp", "notes.txt"}));
  removeBranchShortcutsIn(dir.path(), branch("Acme Dental", "New PC"));  // already gone: no complaint
}

TEST(BranchShortcut, NameCharactersAreNotWildcards) {
  testing::TempDir dir;
  testing::LogLines log;
  testing::writeText(dir.path() / "Old - Shop [North.rdp", "old");
  testing::writeText(dir.path() / "Old - Shop N.rdp", "not ours");
  ASSERT_TRUE(setupBranchIn(dir.path(), branch("Shop [North", "New"), log.logf()).has_value());
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"New - Shop [North.rdp", "Old - Shop N.rdp"}));
}

TEST(BranchShortcut, ProblemsAreLoggedNotReported) {
  testing::TempDir dir;
  testing::LogLines log;
  // The desktop folder is missing: the write fails, the step still succeeds.
  auto checks = setupBranchIn(dir.path() / "missing", branch("Acme", "PC"), log.logf());
  ASSERT_TRUE(checks.has_value());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], ::testing::StartsWith("desktop shortcut PC - Acme.rdp: "));

  // Without a shared desktop nothing is written, and that is said once.
  testing::LogLines quiet;
  ASSERT_TRUE(setupBranchIn(std::nullopt, branch("Acme", "PC"), quiet.logf()).has_value());
  ASSERT_TRUE(setupBranchIn(std::nullopt, branch("Acme", "PC"), quiet.logf()).has_value());
  EXPECT_EQ(quiet.lines().size(), 1u);
}

}  // namespace
}  // namespace tv
