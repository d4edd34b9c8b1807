#include "platform/protect.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/fs.h"

namespace tv::platform {
namespace {

namespace fs = std::filesystem;

int modeOf(const fs::path& p) { return static_cast<int>(fs::status(p).permissions() & fs::perms::mask); }

TEST(ProtectDir, MakesOrTightensAFolderForTheSystemOnly) {
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / ("tarvenhold-protect-test-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);

  // New, with a missing parent.
  fs::path fresh = dir / "ProgramData" / "Tarvenhold";
  ASSERT_TRUE(protectDir(fresh).has_value());
  EXPECT_EQ(modeOf(fresh), 0700);
  EXPECT_EQ(modeOf(fresh.parent_path()), 0700);

  // Existing and open to everyone: tightened again.
  fs::path open = dir / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms(0777));
  ASSERT_TRUE(writeFileSynced(open / "inside", "x", 0600).has_value());
  ASSERT_TRUE(protectDir(open).has_value());
  EXPECT_EQ(modeOf(open), 0700);
  EXPECT_TRUE(fs::exists(open / "inside"));

  // A file in its place.
  ASSERT_TRUE(writeFileSynced(dir / "file", "x", 0600).has_value());
  auto r = protectDir(dir / "file");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "mkdir " + (dir / "file").string() + ": not a directory");

  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tv::platform
