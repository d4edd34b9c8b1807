/*
 * Tests StateStore against real files in a fresh temporary folder. Each test writes "state.json"
 * by hand or through Save, then loads it with the same store or a new one. It checks the State
 * returned, the files left on disk and, where memberships are dropped, the lines sent to the
 * store's log. The cases cover a missing file, the current and the older layout, the exact saved
 * text and permissions, a failed save, broken files moved aside, an unreadable file and slot
 * checks.
 */
#include "agent/engine/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "agent/engine/test_util.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using testing::member;
using testing::readText;
using testing::writeText;

// An absent Memberships and an empty list both give an empty result, so tests using this cannot
// tell the two apart.
std::vector<std::string> ids(const State& st) {
  std::vector<std::string> out;
  if (st.Memberships) {
    for (const auto& m : *st.Memberships) out.push_back(m->ID);
  }
  return out;
}

TEST(StateStore, AbsentFileGivesAnEmptyStateAndWritesNothing) {
  testing::TempDir dir;
  StateStore store(dir.path() / "data");
  auto st = store.Load();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // Load returns a default-constructed State here, so version 2 must be that type's default.
  EXPECT_EQ(st->Version, 2);
  EXPECT_TRUE(ids(*st).empty());
  // Load never creates the data folder: makeDirs is only reached through saveLocked.
  EXPECT_FALSE(fs::exists(dir.path() / "data"));
}

TEST(StateStore, CurrentLayoutDropsInvalidMembershipsAndKeepsOrder) {
  testing::TempDir dir;
  // Keys in other letter case and unknown keys are read as usual.
  writeText(dir.path() / "state.json", R"({
    "VERSION": 5,
    "future": {"anything": [1, 2]},
    "memberships": [
      {"id": "c-3", "siteId": 3, "loginServer": "https://c", "BusinessName": "Cee", "slot": 4},
      {"id": "no-login-4", "siteId": 4},
      {"id": "zero-site-0", "siteId": 0, "loginServer": "https://z"},
      {"id": "", "siteId": 5, "loginServer": "https://e"},
      null,
      {"id": "a-1", "siteId": 1, "loginServer": "https://a", "config": {"ports": [3389, 445], "machines": null}}
    ]})");
  // No logf is given, so the four incomplete entries and the null one are dropped without any log
  // line.
  StateStore store(dir.path());
  auto st = store.Load();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // Survivors keep their file order because erase_if removes in place without reordering the rest.
  EXPECT_EQ(ids(*st), (std::vector<std::string>{"c-3", "a-1"}));
  // A nonzero version takes decode's current-layout branch, which never sets convert, so nothing
  // is written back.
  EXPECT_EQ(st->Version, 5);  // what was read stays until the next save
  EXPECT_EQ((*st->Memberships)[0]->BusinessName, "Cee");
  EXPECT_EQ((*st->Memberships)[0]->Slot, 4);
  EXPECT_EQ((*st->Memberships)[1]->Config.Ports, (std::vector<int64_t>{3389, 445}));
  EXPECT_FALSE((*st->Memberships)[1]->Config.Machines.has_value());
}

// Checks that the single-record file becomes one membership, that its "node" folder moves under
// "nodes", and that the file is rewritten.
TEST(StateStore, OlderLayoutIsConvertedAndItsNodeFolderMoved) {
  testing::TempDir dir;
  writeText(dir.path() / "state.json", R"({
    "id": "ignored", "slot": 7, "businessId": "Acme", "businessName": "Acme Dental",
    "siteId": 42, "siteName": "Front", "role": "server", "hostname": "front",
    "agentSecret": "s3", "loginServer": "https://control", "portalUrl": "https://portal",
    "joinedAt": "2025-01-02T03:04:05.5+01:00", "config": {"ports": [3389]}})");
  fs::create_directories(dir.path() / "node" / "inner");
  writeText(dir.path() / "node" / "inner" / "key", "identity");

  StateStore store(dir.path());
  auto st = store.Load();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // The stored "id" is discarded and rebuilt by membershipID from businessId "Acme" and siteId 42.
  ASSERT_EQ(ids(*st), (std::vector<std::string>{"acme-42"}));
  const Membership& m = *(*st->Memberships)[0];
  // The stored slot 7 is overwritten with 0 for a converted record.
  EXPECT_EQ(m.Slot, 0);
  EXPECT_EQ(m.BusinessName, "Acme Dental");
  EXPECT_EQ(m.AgentSecret, "s3");
  EXPECT_EQ(formatRFC3339(m.JoinedAt), "2025-01-02T03:04:05.5+01:00");

  // The whole folder, nested files included, is renamed to nodes/<new ID>.
  EXPECT_FALSE(fs::exists(dir.path() / "node"));
  EXPECT_EQ(readText(dir.path() / "nodes" / "acme-42" / "inner" / "key"), "identity");

  // Rewritten at once in the current layout.
  auto again = StateStore(dir.path()).Load();
  // A second store proves the first Load already saved: the rewritten file is read in the current
  // layout and needs no conversion.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(ids(*again), (std::vector<std::string>{"acme-42"}));
  EXPECT_THAT(readText(dir.path() / "state.json"), ::testing::StartsWith("{\n  \"version\": 2,\n  \"memberships\": [\n"));
}

// Each file below is in the older layout, because it has no version, but cannot yield a valid
// membership.
TEST(StateStore, OlderLayoutWithoutAUsableMembershipBecomesEmpty) {
  struct Case {
    const char* name;
    const char* file;
  };
  Case cases[] = {
      {"no siteId", R"({"businessId": "Acme", "loginServer": "https://control"})"},
      {"siteId 0", R"({"businessId": "Acme", "siteId": 0, "loginServer": "https://control"})"},
      {"no loginServer", R"({"businessId": "Acme", "siteId": 42})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    writeText(dir.path() / "state.json", c.file);
    fs::create_directories(dir.path() / "node");
    // decode still sets convert for these, so Load saves a state whose Memberships was never set.
    auto st = StateStore(dir.path()).Load();
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_TRUE(ids(*st).empty());
    EXPECT_EQ(readText(dir.path() / "state.json"), "{\n  \"version\": 2,\n  \"memberships\": null\n}");
    EXPECT_TRUE(fs::exists(dir.path() / "node"));  // only a converted membership takes it
  }
}

// Pins the exact JSON text, the permissions and a round trip through Load.
TEST(StateStore, SaveWritesTheFileFormat) {
  testing::TempDir dir;
  Membership a = member("acme", 1);
  a.Slot = 3;
  a.AuthKey = "tskey-1";
  a.Config.Ports = std::vector<int64_t>{3389};
  a.Config.Machines = std::vector<Machine>{{.Name = "PC", .Role = "server", .Online = true, .IP = "100.64.0.1", .OS = "windows", .Joined = true}};
  // The trailing zero of the fraction does not survive: the expected text below ends in ".1234Z".
  a.JoinedAt = *parseRFC3339("2026-12-16T10:20:30.123400Z");
  Membership b = member("b", 2, "server");
  b.Paused = true;
  // A zero Time is written as "0001-01-01T00:00:00Z" and must load back equal.
  b.JoinedAt = Time{};
  State st;
  st.Version = 9;
  st.Memberships = std::vector<std::shared_ptr<Membership>>{std::make_shared<Membership>(a), std::make_shared<Membership>(b)};
  StateStore store(dir.path() / "new" / "data");
  ASSERT_TRUE(store.Save(st).has_value());
  // saveLocked stamps version 2 into the caller's State, replacing 9.
  EXPECT_EQ(st.Version, 2);

  const char* want = R"({
  "version": 2,
  "memberships": [
    {
      "id": "acme-1",
      "slot": 3,
      "portalUrl": "https://portal.test",
      "businessId": "acme",
      "businessName": "acme Ltd",
      "siteId": 1,
      "siteName": "Site 1",
      "role": "branch",
      "hostname": "host-1",
      "agentSecret": "secret",
      "loginServer": "https://control.test",
      "authKey": "tskey-1",
      "config": {
        "ports": [
          3389
        ],
        "backupPaths": null,
        "serverAddress": "",
        "serverName": "",
        "serverOnline": false,
        "machines": [
          {
            "name": "PC",
            "role": "server",
            "online": true,
            "ip": "100.64.0.1",
            "os": "windows",
            "joined": true,
            "paused": false,
            "you": false
          }
        ]
      },
      "joinedAt": "2026-12-16T10:20:30.1234Z"
    },
    {
      "id": "b-2",
      "slot": 0,
      "portalUrl": "https://portal.test",
      "businessId": "b",
      "businessName": "b Ltd",
      "siteId": 2,
      "siteName": "Site 2",
      "role": "server",
      "hostname": "host-2",
      "agentSecret": "secret",
      "loginServer": "https://control.test",
      "config": {
        "ports": null,
        "backupPaths": null,
        "serverAddress": "",
        "serverName": "",
        "serverOnline": false,
        "machines": null
      },
      "joinedAt": "0001-01-01T00:00:00Z",
      "paused": true
    }
  ]
})";
  // The expected text shows that "authKey" and "paused" appear only on the membership that sets
  // them.
  EXPECT_EQ(readText(dir.path() / "new" / "data" / "state.json"), want);
  // The temporary file is gone because replaceFile renamed it over "state.json".
  EXPECT_FALSE(fs::exists(dir.path() / "new" / "data" / "state.json.tmp"));
#ifndef _WIN32
  // The mode checks are skipped on Windows, where these POSIX permission bits do not apply. The
  // folder is expected as 0700 and the file as 0600.
  EXPECT_EQ(fs::status(dir.path() / "new" / "data").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir.path() / "new" / "data" / "state.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif

  // What was saved loads back the same.
  auto loaded = store.Load();
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(ids(*loaded), (std::vector<std::string>{"acme-1", "b-2"}));
  // A field-for-field comparison, so every field written must also be read back.
  EXPECT_EQ(*(*loaded->Memberships)[0], a);
  EXPECT_EQ(*(*loaded->Memberships)[1], b);
}

TEST(StateStore, FailedSaveLeavesTheOldFile) {
  testing::TempDir dir;
  StateStore store(dir.path());
  State st;
  st.Memberships = std::vector<std::shared_ptr<Membership>>{std::make_shared<Membership>(member("acme", 1))};
  ASSERT_TRUE(store.Save(st).has_value());
  std::string before = readText(dir.path() / "state.json");

  fs::create_directory(dir.path() / "state.json.tmp");  // the temporary file can't be written
  (*st.Memberships)[0]->BusinessName = "changed";
  auto r = store.Save(st);
  // writeFileSynced fails on the directory, and TV_CHECK returns before replaceFile, so the old
  // file is never touched.
  ASSERT_FALSE(r.has_value());
  // The error names the temporary path that could not be written.
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("state.json.tmp"));
  EXPECT_EQ(readText(dir.path() / "state.json"), before);
}

// Files in the folder whose names start with the prefix.
std::vector<std::string> filesStarting(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  // directory_iterator gives no fixed order, so sorting makes the list repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StateStore, BrokenFileIsMovedAsideBeforeAnySave) {
  // Each of these five is rejected either by parseJson or by reading values into the expected
  // types.
  const char* files[] = {"", "{\"version\": 2, \"memb", "{\"version\": 2, \"memberships\": [{\"siteId\": \"x\"}]}",
                         "{\"siteId\": 4, \"config\": []}", "\"text\""};
  for (const char* f : files) {
    SCOPED_TRACE(f);
    testing::TempDir dir;
    writeText(dir.path() / "state.json", f);
    StateStore store(dir.path());
    auto st = store.Load();
    ASSERT_FALSE(st.has_value());
    auto aside = filesStarting(dir.path(), "state.json.broken-");
    // Exactly one renamed file, and no new "state.json" is written by the failed Load.
    ASSERT_EQ(aside.size(), 1u);
    // The suffix is utcStamp's 8 date digits, a "T", 6 time digits and a "Z".
    EXPECT_TRUE(std::regex_match(aside[0], std::regex(R"(state\.json\.broken-[0-9]{8}T[0-9]{6}Z)"))) << aside[0];
    EXPECT_EQ(readText(dir.path() / aside[0]), f);
    // The message names the file; the decoding error stays its cause.
    ASSERT_NE(st.error().cause(), nullptr);
    // The outer text is "moved aside to <name>: " followed by the wrapped decoding error's own
    // text.
    EXPECT_EQ(st.error().text(), "moved aside to " + aside[0] + ": " + st.error().cause()->text());

    // The next save starts a new file and the broken one stays.
    State fresh;
    fresh.Memberships = std::vector<std::shared_ptr<Membership>>{std::make_shared<Membership>(member("new", 1))};
    // This save succeeds because Load cleared unreadable_ once the rename worked.
    ASSERT_TRUE(store.Save(fresh).has_value());
    EXPECT_EQ(readText(dir.path() / aside[0]), f);
    EXPECT_EQ(ids(*StateStore(dir.path()).Load()), (std::vector<std::string>{"new-1"}));
  }
}

// Three loads within one second share one stamp; moveAside then appends "-2" and "-3" rather than
// replacing the earlier file.
TEST(StateStore, BrokenFilesOfOneSecondAreAllKept) {
  testing::TempDir dir;
  for (const char* f : {"one", "two", "three"}) {
    writeText(dir.path() / "state.json", f);
    ASSERT_FALSE(StateStore(dir.path()).Load().has_value());
  }
  std::set<std::string> kept;
  // Only the contents are compared, so the test holds whichever suffixes the files got.
  for (const auto& name : filesStarting(dir.path(), "state.json.broken-")) kept.insert(readText(dir.path() / name));
  EXPECT_EQ(kept, (std::set<std::string>{"one", "two", "three"}));
}

TEST(StateStore, FileThatCannotBeReadIsNeverWrittenOver) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "state.json" / "inside");  // reading it fails, but not as "not found"
  StateStore store(dir.path());
  // The failed read is not NotFound, so Load keeps the error in unreadable_ and leaves the path
  // alone.
  ASSERT_FALSE(store.Load().has_value());
  State st;
  auto saved = store.Save(st);
  // Even an empty State is refused while unreadable_ is set.
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error().text(), ::testing::StartsWith("state.json could not be read, so it is kept as it is: "));
  EXPECT_TRUE(fs::is_directory(dir.path() / "state.json" / "inside"));
  // The refusal comes before makeDirs and the write, so no temporary file appears.
  EXPECT_FALSE(fs::exists(dir.path() / "state.json.tmp"));
}

// The log text gives the range as 0 to 253. This case checks that slot, and then first-come
// ownership, decides which entries stay.
TEST(StateStore, SlotsOutOfRangeOrTakenDropTheMembership) {
  testing::TempDir dir;
  testing::LogLines log;
  writeText(dir.path() / "state.json", R"({"version": 2, "memberships": [
      {"id": "a-1", "siteId": 1, "loginServer": "https://c", "slot": 2},
      {"id": "max-2", "siteId": 2, "loginServer": "https://c", "slot": 9223372036854775807},
      {"id": "big-3", "siteId": 3, "loginServer": "https://c", "slot": 254},
      {"id": "neg-4", "siteId": 4, "loginServer": "https://c", "slot": -1},
      {"id": "twin-5", "siteId": 5, "loginServer": "https://c", "slot": 2},
      {"id": "top-6", "siteId": 6, "loginServer": "https://c", "slot": 253},
      {"id": "zero-7", "siteId": 7, "loginServer": "https://c"}
    ]})");
  auto st = StateStore(dir.path(), log.logf()).Load();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // "top-6" sits exactly on the upper bound, and "zero-7" has no slot, so it reads as 0. Both are
  // kept.
  EXPECT_EQ(ids(*st), (std::vector<std::string>{"a-1", "top-6", "zero-7"}));
  // Lines follow file order because erase_if visits entries front to back. "twin-5" loses slot 2
  // to the earlier "a-1".
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "saved state: left out max-2: slot 9223372036854775807 is out of range (0 to 253)",
                             "saved state: left out big-3: slot 254 is out of range (0 to 253)",
                             "saved state: left out neg-4: slot -1 is out of range (0 to 253)",
                             "saved state: left out twin-5: slot 2 is already a-1's",
                         }));
}

}  // namespace
}  // namespace tv
