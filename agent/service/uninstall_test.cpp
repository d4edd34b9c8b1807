// Removal's folder rules: only a folder that holds the agent's files is
// deleted, links in it are never followed, and what removal leaves of the
// backup is only the archives; an earlier copy of the agent goes only when
// the service no longer runs it.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/engine/test_util.h"
#include "agent/service/install.h"
#include "agent/setup/server_setup.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::writeText;

TEST(RemoveDataDir, DeletesOnlyAFolderThatHoldsTheAgentsFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // made inside the folder
    bool deleted;
  };
  std::vector<Case> cases{
      {"the token", {"admin.token", "nodes/acme-1/state"}, true},
      {"the saved state", {"state.json"}, true},
      {"the log", {"agent.log", "agent.log.old"}, true},
      {"a folder of someone else's", {"notes.txt", "nodes/admin.token"}, false},
      {"an empty folder", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    fs::path dir = tmp.path() / "agent";
    fs::create_directories(dir);
    for (const auto& f : c.files) {
      fs::create_directories((dir / f).parent_path());
      writeText(dir / f, "x");
    }
    auto r = removeDataDir(dir);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(!fs::exists(dir), c.deleted);
  }
  testing::TempDir tmp;
  EXPECT_TRUE(removeDataDir(tmp.path() / "never-made").has_value());
}

TEST(RemoveDataDir, AnAgentFileThatIsALinkDoesNotCountAndIsNotFollowed) {
  testing::TempDir tmp;
  fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  writeText(elsewhere / "admin.token", "keep");
  fs::path dir = tmp.path() / "agent";
  fs::create_directories(dir);
  fs::create_symlink(elsewhere / "admin.token", dir / "admin.token");
  ASSERT_TRUE(removeDataDir(dir).has_value());
  EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "admin.token")));

  writeText(dir / "state.json", "{}");
  fs::create_directory_symlink(elsewhere, dir / "nodes");
  ASSERT_TRUE(removeDataDir(dir).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  EXPECT_EQ(readText(elsewhere / "admin.token"), "keep");
}

TEST(RemoveProductFiles, LeavesWhatTheAdministratorPutThereAndSaysWhereTheArchivesAre) {
  testing::TempDir tmp;
  fs::path product = tmp.path() / "Tarvenhold";
  fs::create_directories(product / "tarvenhold-backup-20250131-233000-ab12" / "01-Data");
  for (const auto& name : productFileNames()) writeText(product / name, "x");
  writeText(product / "agent.json", R"({"BackupDir": "E:\\Backups"})");
  writeText(product / "tarvenhold-backup-20250131-233000-ab12" / "01-Data" / "ledger.xlsx", "copy");
  writeText(product / "rclone.conf", "the administrator's");
  writeText(product / "backup.log", "history");

  EXPECT_EQ(backupFolder(product), std::optional<fs::path>("E:\\Backups"));
  ASSERT_TRUE(removeProductFiles(product).has_value());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(product)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"backup.log", "rclone.conf"}));
  EXPECT_EQ(backupFolder(product), std::nullopt);

  // agent.json without the key, or unreadable: the default folder.
  writeText(product / "agent.json", "{");
  EXPECT_EQ(backupFolder(product), std::optional<fs::path>("C:\\TarvenholdBackups"));
}

// The copy an older version made under ProgramFiles while the installer put
// the programs elsewhere goes; the file the service runs and the running
// program never do, nor a folder with other files in it.
TEST(RemoveStrayCopy, DeletesOnlyACopyTheServiceNoLongerRuns) {
  struct Case {
    const char* name;
    const char* self;    // relative to the temporary folder
    const char* target;  // the file the service runs
    bool deleted;
  };
  std::vector<Case> cases{
      {"run from the installer's folder", "apps/agent", "apps/agent", true},
      {"run from elsewhere", "downloads/agent", "apps/agent", true},
      {"the service runs the default copy", "apps/agent", "default/agent", false},
      {"run from the default copy itself", "default/agent", "apps/agent", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    for (const char* f : {"apps/agent", "downloads/agent", "default/agent", "default/agent.old"}) {
      fs::create_directories((tmp.path() / f).parent_path());
      writeText(tmp.path() / f, f);
    }
    fs::path stray = tmp.path() / "default" / "agent";
    auto r = removeStrayCopy(stray, tmp.path() / c.self, tmp.path() / c.target);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(!fs::exists(stray), c.deleted);
    EXPECT_EQ(!fs::exists(tmp.path() / "default"), c.deleted);  // nothing else was in it
    EXPECT_TRUE(fs::exists(tmp.path() / "apps" / "agent"));
  }
  // Another program in the folder keeps it.
  testing::TempDir tmp;
  fs::path stray = tmp.path() / "default" / "agent";
  fs::create_directories(stray.parent_path());
  writeText(stray, "old");
  writeText(tmp.path() / "default" / "app", "app");
  writeText(tmp.path() / "target", "new");
  ASSERT_TRUE(removeStrayCopy(stray, tmp.path() / "target", tmp.path() / "target").has_value());
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_EQ(readText(tmp.path() / "default" / "app"), "app");
  EXPECT_TRUE(removeStrayCopy(tmp.path() / "never-made", tmp.path() / "target", tmp.path() / "target").has_value());
}

}  // namespace
}  // namespace tv
