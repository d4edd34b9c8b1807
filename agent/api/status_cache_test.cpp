/*
 * Tests StatusCache against a real engine over paused memberships, a manual clock and a host-name
 * function that counts its calls. Each test builds the engine with start, makes a cache over it,
 * and compares the shared pointers that body() returns to tell a kept body from a remade one,
 * parsing the JSON with read to check what a body shows. The cases cover sharing one body until
 * something shown changes, reading the computer's name at most once a second, and showing the
 * latest join still running.
 */
#include "agent/api/status_cache.h"

#include <gtest/gtest.h>

#include "agent/engine/engine.h"
#include "agent/engine/test_util.h"
#include "build_config.h"
#include "platform/host.h"

namespace tv::api {
namespace {

using namespace std::chrono_literals;

class StatusCacheTest : public ::testing::Test {
 protected:
  // An engine over paused memberships: their runners change nothing after
  // they have settled.
  void start(std::vector<Membership> ms) {
    // Every membership is paused so that its runner settles; otherwise the snapshot could change
    // between two body() calls for reasons the test does not drive, and the pointer comparisons
    // would fail by chance.
    for (auto& m : ms) m.Paused = true;
    testing::saveState(dir.path(), std::move(ms));
    EngineOptions o;
    o.clock = &clock;
    o.makeNode = net->factory();
    engine = newEngine(dir.path(), log.logf(), o);
    ASSERT_TRUE(engine->Start().has_value());
    // Waits until each membership reports "paused", since a status still changing after start
    // would make body() remake the body.
    ASSERT_TRUE(testing::eventually([&] {
      for (const auto& v : engine->Snapshot()) {
        if (v.Status.Phase != "paused") return false;
      }
      return true;
    }));
  }
  // A body that does not parse fails the test with its text and yields an empty response, so the
  // checks after it fail rather than crash.
  StatusResponse read(const std::shared_ptr<const std::string>& body) {
    auto r = fromJsonText<StatusResponse>(*body);
    EXPECT_TRUE(r.has_value()) << *body;
    return r.value_or(StatusResponse{});
  }

  testing::TempDir dir;
  testing::LogLines log;
  ManualClock clock;
  std::shared_ptr<overlay::testing::FakeNetwork> net = std::make_shared<overlay::testing::FakeNetwork>();
  std::unique_ptr<Engine> engine;
  int nameReads = 0;
  std::string name = "Front desk PC";
  // Counting the calls lets the tests check the once-a-second rule; name can be changed between
  // calls to see a new one read.
  std::function<std::string()> hostName = [this] {
    ++nameReads;
    return name;
  };
};

TEST_F(StatusCacheTest, OneBodyIsSharedUntilWhatItShowsChanges) {
  start({testing::member("acme", 1), testing::member("beta", 2, "server")});
  StatusCache cache(*engine, hostName, clock);
  auto first = cache.body();
  const std::string firstText = *first;
  StatusResponse shown = read(first);
  EXPECT_EQ(shown.Version, build::kVersion);
  EXPECT_EQ(shown.OS, platform::osName());
  EXPECT_EQ(shown.DeviceName, name);
  EXPECT_EQ(shown.Memberships, engine->Snapshot());
  EXPECT_EQ(first->back(), '\n');

  EXPECT_EQ(cache.body(), first);
  // The engine's lock is taken, but nothing that shows changes.
  ASSERT_TRUE(engine->SetPaused("acme-1", true).has_value());
  EXPECT_EQ(cache.body(), first);

  ASSERT_TRUE(engine->SetPaused("acme-1", false).has_value());
  auto next = cache.body();
  EXPECT_NE(next, first);
  // The earlier body is still held through first, and a remade body is a new object rather than a
  // change to the old one.
  EXPECT_EQ(*first, firstText) << "a body being sent never changes under it";
  StatusResponse now = read(next);
  ASSERT_EQ(now.Memberships.size(), 2u);
  EXPECT_FALSE(now.Memberships[0].Paused);
  EXPECT_TRUE(now.Memberships[1].Paused);
}

TEST_F(StatusCacheTest, ComputerNameIsReadAtMostOnceASecond) {
  start({});
  StatusCache cache(*engine, hostName, clock);
  auto first = cache.body();
  for (int i = 0; i < 5; ++i) (void)cache.body();
  // 999 ms is under a second, so the name is not read again; 1 ms more makes exactly one second,
  // which the cache counts as due.
  clock.advance(999ms);
  EXPECT_EQ(cache.body(), first);
  EXPECT_EQ(nameReads, 1);

  name = "Renamed PC";
  clock.advance(1ms);
  auto renamed = cache.body();
  EXPECT_EQ(nameReads, 2);
  EXPECT_EQ(read(renamed).DeviceName, "Renamed PC");
  EXPECT_TRUE(read(renamed).Memberships.empty());

  // Read again, the same name keeps the body.
  clock.advance(1s);
  // The name is read a third time but equals the one shown, and the memberships are the same, so
  // the kept body comes back.
  EXPECT_EQ(cache.body(), renamed);
  EXPECT_EQ(nameReads, 3);
}

// Overlapping joins: the latest one still running is shown, and each start
// or end makes a new body.
TEST_F(StatusCacheTest, JoinsUnderWayShowTheLatestStillRunning) {
  start({testing::member("acme", 1)});
  StatusCache cache(*engine, hostName, clock);
  auto idle = cache.body();
  EXPECT_EQ(idle->find("joining"), std::string::npos);
  // Traced on the stack of joins: [ACME] shows ACME, [ACME, BETA] shows BETA, [ACME, BETA, ACME]
  // shows ACME; ending ACME drops the latest ACME to leave [ACME, BETA], ending BETA leaves
  // [ACME], ending ACME leaves none and "".
  struct Step {
    bool start;
    std::string id, shown;
  } steps[] = {
      {true, "ACME", "ACME"}, {true, "BETA", "BETA"}, {true, "ACME", "ACME"},
      {false, "ACME", "BETA"}, {false, "BETA", "ACME"}, {false, "ACME", ""},
  };
  auto last = idle;
  for (const auto& s : steps) {
    if (s.start) {
      cache.joinStarted(s.id);
    } else {
      cache.joinEnded(s.id);
    }
    auto body = cache.body();
    EXPECT_EQ(read(body).Joining, s.shown) << (s.start ? "start " : "end ") << s.id;
    // Consecutive steps always show different joins, so every step must make a new body.
    EXPECT_NE(body, last) << (s.start ? "start " : "end ") << s.id;
    EXPECT_EQ(read(body).Memberships.size(), 1u);
    last = body;
  }
  // With no join left, the remade body has the same text as the first one, though it is a
  // different object.
  EXPECT_EQ(*last, *idle);
}

}  // namespace
}  // namespace tv::api
