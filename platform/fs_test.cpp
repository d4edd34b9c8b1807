#include "platform/fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace tv::platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder of its own for each test, removed afterwards.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir = fs::temp_directory_path() /
          ("tarvenhold-fs-test-" + std::to_string(rd()) + "-" + std::to_string(stamp));
    ASSERT_TRUE(fs::create_directory(dir));
  }
  void TearDown() override {
    std::error_code ec;
    // Folders a test made read-only must become writable again to be removed.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(dir, ec);
  }

  static std::string contents(const fs::path& p) {
    auto r = readFile(p);
    return r ? *r : "<" + r.error().text() + ">";
  }

  fs::path dir;
};

#ifndef _WIN32
// Folder permissions do not bind root: checks of them run as an ordinary
// user while this is in scope (the saved user id lets root come back).
class AsOrdinaryUser {
 public:
  AsOrdinaryUser() {
    if (::geteuid() != 0) return;
    if (::setegid(65534) != 0) return;
    if (::seteuid(65534) != 0) {
      if (::setegid(0) != 0) std::abort();  // the test can't go on as neither user
      return;
    }
    dropped_ = true;
  }
  ~AsOrdinaryUser() {
    if (!dropped_) return;
    if (::seteuid(0) != 0 || ::setegid(0) != 0) std::abort();  // the rest of the tests would run as nobody
  }
  AsOrdinaryUser(const AsOrdinaryUser&) = delete;
  AsOrdinaryUser& operator=(const AsOrdinaryUser&) = delete;

 private:
  bool dropped_ = false;
};
#endif

TEST_F(FsTest, ReadingAMissingFileIsNotFound) {
  for (fs::path p : {dir / "state.json", dir / "no-such-folder" / "state.json"}) {
    auto r = readFile(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound) << r.error().text();
    EXPECT_NE(r.error().text().find(p.string()), std::string::npos) << r.error().text();
    // The kind stays visible through a step's words.
    EXPECT_TRUE(Error::wrap("reading saved state", r.error()).is(ErrorKind::NotFound));
  }
}

TEST_F(FsTest, ReadingAFolderIsAnErrorButNotNotFound) {
  auto r = readFile(dir);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().kind(), ErrorKind::NotFound);
}

TEST_F(FsTest, WriteThenReadGivesTheSameBytes) {
  fs::path p = dir / "state.json";
  std::string bytes("{\r\n  \"a\": 1\n}\0tail\xff", 18);
  bytes += std::string(200 * 1024, 'x');  // beyond one read buffer
  ASSERT_TRUE(writeFileSynced(p, bytes, 0600));
  EXPECT_EQ(contents(p), bytes);

  // A shorter write truncates; an empty one leaves an empty file.
  ASSERT_TRUE(writeFileSynced(p, "short", 0600));
  EXPECT_EQ(contents(p), "short");
  ASSERT_TRUE(writeFileSynced(p, "", 0600));
  EXPECT_EQ(contents(p), "");
#ifndef _WIN32
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(FsTest, WritingIntoAMissingFolderFails) {
  auto r = writeFileSynced(dir / "missing" / "state.json.tmp", "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
}

TEST_F(FsTest, ReplaceFileReplacesTheTargetAndRemovesTheSource) {
  fs::path tmp = dir / "state.json.tmp", target = dir / "state.json";
  ASSERT_TRUE(writeFileSynced(tmp, "first", 0600));
  ASSERT_TRUE(replaceFile(tmp, target));  // no target yet
  EXPECT_EQ(contents(target), "first");
  EXPECT_FALSE(fs::exists(tmp));

  ASSERT_TRUE(writeFileSynced(tmp, "second", 0600));
  ASSERT_TRUE(replaceFile(tmp, target));
  EXPECT_EQ(contents(target), "second");
  EXPECT_FALSE(fs::exists(tmp));

  // A failed replace leaves the old file as it was.
  auto r = replaceFile(dir / "gone.tmp", target);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("gone.tmp"), std::string::npos) << r.error().text();
  EXPECT_EQ(contents(target), "second");
}

TEST_F(FsTest, ReadersNeverSeeAMissingOrHalfWrittenFile) {
  fs::path tmp = dir / "state.json.tmp", target = dir / "state.json";
  const std::string a(150 * 1024, 'a'), b(150 * 1024, 'b');
  ASSERT_TRUE(writeFileSynced(target, a, 0600));

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, bad{0};
  std::string firstBad;
  std::thread reader([&] {
    while (!stop || reads == 0) {
      auto r = readFile(target);
      ++reads;
      if (!r || (*r != a && *r != b)) {
        if (bad++ == 0) firstBad = r ? "read " + std::to_string(r->size()) + " mixed bytes" : r.error().text();
      }
    }
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(writeFileSynced(tmp, i % 2 ? a : b, 0600));
    ASSERT_TRUE(replaceFile(tmp, target));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0) << firstBad;
}

TEST_F(FsTest, MakeDirsCreatesMissingParents) {
  fs::path deep = dir / "data" / "nodes" / "acme-42";
  ASSERT_TRUE(makeDirs(deep, 0700));
  EXPECT_TRUE(fs::is_directory(deep));
#ifndef _WIN32
  for (fs::path p : {dir / "data", dir / "data" / "nodes", deep}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  }
  // A folder that was there already keeps its mode.
  fs::permissions(dir / "data", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(makeDirs(dir / "data" / "other", 0700));
  EXPECT_EQ(fs::status(dir / "data").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
#endif
  // Existing folders are fine, with or without a trailing separator.
  EXPECT_TRUE(makeDirs(deep, 0700));
  EXPECT_TRUE(makeDirs(dir / "data" / "", 0700));
  EXPECT_TRUE(makeDirs(dir / "new" / "", 0700));
  EXPECT_TRUE(fs::is_directory(dir / "new"));
}

TEST_F(FsTest, MakeDirsFailsWhereAFileStands) {
  ASSERT_TRUE(writeFileSynced(dir / "state.json", "{}", 0600));
  EXPECT_FALSE(makeDirs(dir / "state.json", 0700));
  EXPECT_FALSE(makeDirs(dir / "state.json" / "nodes", 0700));
  EXPECT_EQ(contents(dir / "state.json"), "{}");
}

#ifndef _WIN32
TEST_F(FsTest, WritingIntoAReadOnlyFolderFails) {
  fs::path ro = dir / "locked";
  ASSERT_TRUE(makeDirs(ro, 0700));
  ASSERT_TRUE(writeFileSynced(dir / "ready.tmp", "new", 0600));
  ASSERT_TRUE(writeFileSynced(ro / "state.json", "old", 0600));
  // Everyone may look in, nobody may write.
  fs::permissions(dir, fs::perms::all);
  fs::permissions(dir / "ready.tmp", fs::perms::all);
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                          fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  {
    AsOrdinaryUser user;
    if (::geteuid() == 0) GTEST_SKIP() << "cannot give up root's rights to test folder permissions";

    auto w = writeFileSynced(ro / "new.json", "x", 0600);
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().kind(), ErrorKind::NotFound);
    EXPECT_NE(w.error().text().find("new.json"), std::string::npos) << w.error().text();

    EXPECT_FALSE(makeDirs(ro / "nodes" / "acme-42", 0700));
    EXPECT_FALSE(replaceFile(dir / "ready.tmp", ro / "state.json"));
  }
  EXPECT_FALSE(fs::exists(ro / "new.json"));
  EXPECT_FALSE(fs::exists(ro / "nodes"));
  EXPECT_EQ(contents(ro / "state.json"), "old");
}
#endif

// A file is replaced by a new one; whatever stood under its name before (a
// link, a second name of another file) is neither followed nor kept.
TEST_F(FsTest, WriteFileReplacingNeverWritesThroughWhatWasThere) {
  fs::path victim = dir / "victim";
  ASSERT_TRUE(writeFileSynced(victim, "not yours", 0644));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  std::vector<Case> cases{
      {"nothing there", [](const fs::path&) {}},
      {"an older file", [&](const fs::path& p) { ASSERT_TRUE(writeFileSynced(p, "older and longer", 0666)); }},
      {"a symbolic link", [&](const fs::path& p) { fs::create_symlink(victim, p); }},
      {"a dangling symbolic link", [&](const fs::path& p) { fs::create_symlink(dir / "nowhere", p); }},
      {"a hard link", [&](const fs::path& p) { fs::create_hard_link(victim, p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir / "agent.json";
    std::error_code ec;
    fs::remove(p, ec);
    c.plant(p);
    ASSERT_TRUE(writeFileReplacing(p, "fresh", 0600));
    EXPECT_EQ(contents(p), "fresh");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
    EXPECT_EQ(fs::hard_link_count(p), 1u);
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::mask, fs::perms(0600));
    EXPECT_EQ(contents(victim), "not yours");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
  }
  // Nothing but the two files stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(FsTest, WriteFileReplacingThatFailsLeavesTheFileAsItWas) {
  // A folder in the file's place: the rename fails, the fresh file goes again.
  ASSERT_TRUE(makeDirs(dir / "agent.json" / "inside", 0700));
  auto r = writeFileReplacing(dir / "agent.json", "fresh", 0600);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("agent.json"), std::string::npos) << r.error().text();
  EXPECT_TRUE(fs::is_directory(dir / "agent.json" / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_FALSE(writeFileReplacing(dir / "no-such-folder" / "agent.json", "x", 0600));
}

TEST_F(FsTest, RemoveTreeDeletesLinksButNeverWhatTheyPointAt) {
  fs::path outside = dir / "outside";
  ASSERT_TRUE(makeDirs(outside / "deep", 0700));
  ASSERT_TRUE(writeFileSynced(outside / "deep" / "keep.txt", "keep", 0600));
  fs::path tree = dir / "agent";
  ASSERT_TRUE(makeDirs(tree / "nodes" / "acme-1", 0700));
  ASSERT_TRUE(writeFileSynced(tree / "admin.token", "t", 0600));
  ASSERT_TRUE(writeFileSynced(tree / "nodes" / "acme-1" / "state", "s", 0400));
  fs::create_directory_symlink(outside, tree / "nodes" / "planted-folder-link");
  fs::create_symlink(outside / "deep" / "keep.txt", tree / "planted-file-link");

  ASSERT_TRUE(removeTree(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(contents(outside / "deep" / "keep.txt"), "keep");

  // A link in the tree's own place goes itself.
  fs::create_directory_symlink(outside, tree);
  ASSERT_TRUE(removeTree(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(contents(outside / "deep" / "keep.txt"), "keep");

  // Nothing there is nothing to do.
  EXPECT_TRUE(removeTree(dir / "no-such-folder"));
}

#ifndef _WIN32
TEST_F(FsTest, RemoveTreeGoesOnPastWhatItCannotDeleteAndSaysWhat) {
  fs::path tree = dir / "agent";
  ASSERT_TRUE(makeDirs(tree / "locked", 0700));
  ASSERT_TRUE(makeDirs(tree / "open", 0700));
  ASSERT_TRUE(writeFileSynced(tree / "locked" / "admin.token", "t", 0600));
  ASSERT_TRUE(writeFileSynced(tree / "open" / "state.json", "{}", 0600));
  ASSERT_TRUE(writeFileSynced(tree / "agent.log", "", 0600));
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    ASSERT_EQ(::lchown(it->path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  fs::permissions(tree / "locked", fs::perms(0500));
  {
    AsOrdinaryUser user;
    if (::geteuid() == 0) GTEST_SKIP() << "cannot give up root's rights to test folder permissions";
    auto r = removeTree(tree);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied) << r.error().text();
    EXPECT_NE(r.error().text().find((tree / "locked" / "admin.token").string()), std::string::npos)
        << r.error().text();
  }
  EXPECT_TRUE(fs::exists(tree / "locked" / "admin.token"));
  EXPECT_FALSE(fs::exists(tree / "open"));
  EXPECT_FALSE(fs::exists(tree / "agent.log"));
}
#endif

}  // namespace
}  // namespace tv::platform
