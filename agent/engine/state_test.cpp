#include "agent/engine/state.h"

#include <gtest/gtest.h>

#include "agent/engine/store.h"
#include "agent/engine/test_util.h"

namespace tv {
namespace {

TEST(MembershipID, MapsTheBusinessIDToASafeName) {
  struct Case {
    std::string business;
    int64_t site;
    std::string want;
  };
  std::vector<Case> cases{
      {"Acme Ltd", 42, "acme-ltd-42"},
      {"\xC3\x84" "B", 3, "-b-3"},  // a two-byte letter counts once
      {"", 7, "business-7"},
      {"a--b__c", 1, "a--b--c-1"},
      {" x ", 0, "-x--0"},
      {"\xE2\x82\xAC" "5", -2, "-5--2"},  // a three-byte sign, and a negative site
      {"\xF0\x9F\x98\x80", 9, "--9"},     // a four-byte character
      {"\xFF" "a", 1, "-a-1"},            // a byte that starts nothing counts alone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(membershipID(c.business, c.site), c.want) << c.business;
  }
}

TEST(State, FreeSlotIsTheSmallestUnused) {
  auto with = [](std::vector<int64_t> slots) {
    State st;
    std::vector<std::shared_ptr<Membership>> list;
    for (auto s : slots) {
      auto m = std::make_shared<Membership>();
      m->Slot = s;
      list.push_back(m);
    }
    st.Memberships = list;
    return st.freeSlot();
  };
  EXPECT_EQ(State{}.freeSlot(), 0);
  EXPECT_EQ(with({0, 2}), 1);
  EXPECT_EQ(with({1, 2}), 0);
  EXPECT_EQ(with({2, 0, 1}), 3);
}

TEST(State, LoopbackAddressOfASlot) {
  EXPECT_EQ(loopbackAddress(0), "127.0.0.2");
  EXPECT_EQ(loopbackAddress(5), "127.0.0.7");
  EXPECT_EQ(loopbackAddress(-3), "127.0.0.2");
  EXPECT_EQ(loopbackAddress(253), "127.0.0.255");
}

TEST(Membership, ValidNeedsSiteLoginServerAndID) {
  Membership m;
  m.ID = "a-1";
  m.SiteID = 1;
  m.LoginServer = "https://c";
  EXPECT_TRUE(m.valid());
  auto without = [&](auto change) {
    Membership c = m;
    change(c);
    return c.valid();
  };
  EXPECT_FALSE(without([](Membership& c) { c.ID.clear(); }));
  EXPECT_FALSE(without([](Membership& c) { c.SiteID = 0; }));
  EXPECT_FALSE(without([](Membership& c) { c.LoginServer.clear(); }));
  // The slot must give a loopback address: 127.0.0.2 to 127.0.0.255.
  EXPECT_FALSE(without([](Membership& c) { c.Slot = -1; }));
  EXPECT_FALSE(without([](Membership& c) { c.Slot = 254; }));
  EXPECT_TRUE(without([](Membership& c) { c.Slot = 253; }));
}

// A number that no double holds makes state.json unreadable like any other
// fault of its text: an error, never an abort of the agent.
TEST(SavedState, NumbersBeyondADoubleAreAReadingError) {
  for (std::string number : {"1e400", "-1e400"}) {
    SCOPED_TRACE(number);
    testing::TempDir dir;
    testing::writeText(dir.path() / "state.json",
                       R"({"version": 2, "memberships": [{"id": "acme-1", "siteId": )" + number + "}]}");
    auto st = StateStore(dir.path()).Load();
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().text().find("invalid JSON: number overflow parsing '" + number + "'"), std::string::npos)
        << st.error().text();
  }
}

}  // namespace
}  // namespace tv
