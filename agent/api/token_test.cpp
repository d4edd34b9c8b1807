#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "agent/api/api.h"
#include "base/text.h"
#include "agent/engine/test_util.h"
#include "platform/env.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::TempDir;
using testing::writeText;

bool isLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(ApiAddrTest, ComesFromTheEnvironmentWhenSet) {
  platform::setEnv("TARVENHOLD_API", "");
  EXPECT_EQ(apiAddr(), "127.0.0.1:47800");
  platform::setEnv("TARVENHOLD_API", "127.0.0.1:5000");
  EXPECT_EQ(apiAddr(), "127.0.0.1:5000");
  platform::setEnv("TARVENHOLD_API", "");
}

TEST(AdminTokenTest, FreshTokenIsWrittenWithOwnerOnlyRights) {
  TempDir dir;
  fs::path data = dir.path() / "a" / "b";
  auto token = ensureAdminToken(data);
  ASSERT_TRUE(token.has_value()) << token.error().text();
  EXPECT_EQ(token->size(), 64u);
  EXPECT_TRUE(isLowerHex(*token));
  EXPECT_EQ(readText(data / "admin.token"), *token);  // no line end
  EXPECT_EQ(fs::status(data / "admin.token").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(data / "admin.token.new"));
  EXPECT_EQ(readAdminToken(data).value(), *token);

  // Every start makes a new one.
  auto again = ensureAdminToken(data);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *token);
  EXPECT_EQ(readAdminToken(data).value(), *again);
}

// A token file found in the folder, however good it looks, may have been put
// there by another account before the folder was protected, or copied: it is
// never taken over, and its loose rights don't carry over to the new one.
TEST(AdminTokenTest, FileFoundInTheFolderIsNeverTakenOver) {
  for (std::string planted : {std::string(64, 'a'), "  " + std::string(32, 'Z') + " \r\n", std::string(31, 'k'),
                              std::string()}) {
    TempDir dir;
    writeText(dir.path() / "admin.token", planted);
    fs::permissions(dir.path() / "admin.token", fs::perms::all);
    auto token = ensureAdminToken(dir.path());
    ASSERT_TRUE(token.has_value()) << token.error().text();
    EXPECT_EQ(token->size(), 64u) << planted;
    EXPECT_NE(*token, trimSpace(planted));
    EXPECT_EQ(readText(dir.path() / "admin.token"), *token);
    EXPECT_EQ(fs::status(dir.path() / "admin.token").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(AdminTokenTest, FailuresAreGivenBack) {
  TempDir dir;
  // A token path that can be neither read nor replaced.
  fs::create_directories(dir.path() / "admin.token" / "inside");
  EXPECT_FALSE(ensureAdminToken(dir.path()).has_value());
  auto read = readAdminToken(dir.path());
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().text(), "");

  // A data directory under a file can't be made.
  writeText(dir.path() / "file", "x");
  EXPECT_FALSE(ensureAdminToken(dir.path() / "file" / "data").has_value());
}

TEST(AdminTokenTest, ReadingNeverCreatesAndTrims) {
  TempDir dir;
  auto missing = readAdminToken(dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  EXPECT_FALSE(fs::exists(dir.path() / "admin.token"));

  writeText(dir.path() / "admin.token", " short\n");
  EXPECT_EQ(readAdminToken(dir.path()).value(), "short");
  writeText(dir.path() / "admin.token", "");
  EXPECT_EQ(readAdminToken(dir.path()).value(), "");
}

TEST(AdminTokenTest, UnreadableFileNeedsAnAdministrator) {
  TempDir dir;
  writeText(dir.path() / "admin.token", std::string(64, 'a'));
  fs::permissions(dir.path() / "admin.token", fs::perms::none);
  if (std::ifstream(dir.path() / "admin.token").is_open()) {
    GTEST_SKIP() << "this user reads any file (root); the directory case above covers the failure";
  }
  auto r = readAdminToken(dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "administrator permission is needed");
}

}  // namespace
}  // namespace tv
