#include "agent/setup/carried_scripts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/fs.h"

namespace tv {
namespace {

// The program carries the scripts of the source tree, each byte unchanged
// (line ends, a missing last line end, a byte-order mark or none).
TEST(CarriedScripts, AreTheFilesOfTheSourceTreeByteForByte) {
  std::set<std::string> onDisk;
  for (const auto& entry : std::filesystem::directory_iterator(TV_SCRIPTS_DIR)) {
    if (entry.is_regular_file()) onDisk.insert(entry.path().filename().string());
  }
  std::set<std::string> carried;
  for (const auto& f : carriedScripts()) carried.insert(std::string(f.name));
  EXPECT_EQ(carried, onDisk);
  EXPECT_TRUE(carried.contains("server-setup.ps1") && carried.contains("server-setup.sh") &&
              carried.contains("backup.ps1") && carried.contains("Add-BranchUser.ps1"));

  for (const auto& name : onDisk) {
    SCOPED_TRACE(name);
    auto want = platform::readFile(std::filesystem::path(TV_SCRIPTS_DIR) / name);
    ASSERT_TRUE(want.has_value());
    std::string_view got = carriedScript(name);
    EXPECT_EQ(got.size(), want->size());
    EXPECT_TRUE(got == *want);
  }
  EXPECT_TRUE(carriedScript("no-such-script.ps1").empty());
}

}  // namespace
}  // namespace tv
