/*
 * Tests for the engine that runs one overlay node per saved membership. Each test writes a state
 * file into a temporary directory, starts an engine wired to a manual clock and a fake network,
 * and then watches the engine through Snapshot(), the captured log lines, the nodes the fake made
 * and the pending timers. Together the tests cover start-up, retries with growing waits, the
 * start-up deadline, refused keys, broken state files, slot checks, pausing, failed saves,
 * stopping and removed memberships.
 */
#include "agent/engine/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/engine/test_util.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using overlay::testing::FakeNetwork;
using testing::eventually;
using testing::member;
using testing::saveState;
using ::testing::HasSubstr;

// Each test gets its own temporary directory, log, manual clock and fake network, so no timer or
// node carries over from one test to the next.
class EngineTest : public ::testing::Test {
 protected:
  // The engine reads time only from the manual clock, so waits pass only when a test calls
  // advance(). It gets nodes only from the fake network's factory.
  void makeEngine() {
    EngineOptions o;
    o.clock = &clock;
    o.makeNode = net->factory();
    engine = newEngine(dir.path(), log.logf(), o);
  }
  void start() {
    makeEngine();
    ASSERT_TRUE(engine->Start().has_value());
  }
  // Returns a copy taken from one Snapshot() call, so later checks on it don't see the runner
  // change.
  std::optional<MemberView> view(std::string_view id) {
    for (auto& v : engine->Snapshot()) {
      if (v.ID == id) return v;
    }
    return std::nullopt;
  }
  // Polls with eventually() because runners change their status on their own threads.
  bool waitPhase(std::string_view id, std::string_view phase) {
    return eventually([&] {
      auto v = view(id);
      return v && v->Status.Phase == phase;
    });
  }
  // Counts the log lines that start with the prefix. The bool from starts_with adds 0 or 1.
  size_t count(std::string_view prefix) {
    size_t n = 0;
    for (const auto& l : log.lines()) n += l.starts_with(prefix);
    return n;
  }

  testing::TempDir dir;
  testing::LogLines log;
  ManualClock clock;
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
  std::unique_ptr<Engine> engine;  // declared last: stopped before the rest goes
};

TEST_F(EngineTest, NodeComesUpAndTheSpentAuthKeyLeavesTheFile) {
  auto m = member("acme", 1);
  m.AuthKey = "tskey-once";
  saveState(dir.path(), {m});
  Event release;
  // The fake's start-up blocks until release is set, so the test can read the runner's "starting"
  // status before the node comes up.
  net->setUp([&](const Context&, const overlay::NodeOptions&, int) {
    release.wait();
    return Result<void>{};
  });
  start();

  // While the node comes up the runner says so.
  ASSERT_TRUE(net->waitFor([](auto&, int calls) { return calls == 1; }));
  auto v = view("acme-1");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Status.Phase, "starting");
  EXPECT_EQ(v->Status.Message, "Connecting to the private network\u2026");

  release.set();
  ASSERT_TRUE(waitPhase("acme-1", "online"));
  v = view("acme-1");
  EXPECT_EQ(v->Status.Message, "");
  EXPECT_EQ(v->Status.IP, "100.64.0.1");
  EXPECT_TRUE(eventually([&] { return log.has("[acme-1] online as host-1 at 100.64.0.1"); }));

  // The node's state lives under nodes/<membership ID> in the engine's directory.
  auto made = net->made();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].options.stateDir, (dir.path() / "nodes" / "acme-1").string());
  EXPECT_EQ(made[0].options.hostname, "host-1");
  EXPECT_EQ(made[0].options.authKey, "tskey-once");
  EXPECT_EQ(made[0].options.controlURL, "https://control.test");

  // The node's messages for the user reach the log under the membership's ID.
  made[0].options.userLog("using DERP relay");
  EXPECT_TRUE(log.has("[acme-1] using DERP relay"));

  // Once the node is up, the key has been spent. The saved file must no longer hold it, under its
  // field name or as its value.
  std::string saved = testing::readText(dir.path() / "state.json");
  EXPECT_THAT(saved, Not(HasSubstr("authKey")));
  EXPECT_THAT(saved, Not(HasSubstr("tskey-once")));
}

TEST_F(EngineTest, FailedStartsAreRetriedAfterGrowingWaits) {
  saveState(dir.path(), {member("acme", 1)});
  // Every start-up fails at once, so each attempt ends a session and schedules the next one.
  net->setUp([](const Context&, const overlay::NodeOptions&, int) { return Result<void>(fail("no route to the coordination server")); });
  start();

  std::vector<Duration> waits;
  for (int attempt = 1; attempt <= 8; ++attempt) {
    // The session's line is logged once its start-up deadline is gone, so the
    // one timer left is the wait before the next attempt.
    ASSERT_TRUE(eventually([&] { return count("[acme-1] session ended: ") == size_t(attempt); }));
    ASSERT_TRUE(clock.waitForTimers(1));
    ASSERT_EQ(clock.pendingTimers(), 1u);
    Duration wait = *clock.nextDue() - clock.now();
    waits.push_back(wait);
    auto v = view("acme-1");
    EXPECT_EQ(v->Status.Phase, "error");
    EXPECT_EQ(v->Status.Message, "can't connect to the private network: no route to the coordination server");
    // Advancing by exactly the measured wait fires the retry timer and starts the next attempt.
    clock.advance(wait);
  }
  // The waits start at 5 s, double after each failure and stop growing at 160 s, so attempts 6 to
  // 8 all wait 160 s.
  std::vector<Duration> want{5s, 10s, 20s, 40s, 80s, 160s, 160s, 160s};
  EXPECT_EQ(waits, want);
  EXPECT_TRUE(log.has("[acme-1] session ended: can't connect to the private network: "
                      "no route to the coordination server"));
  // Every node whose session ended was closed (a ninth may be starting now).
  auto made = net->made();
  ASSERT_GE(made.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(made[i].closed) << i;
}

TEST_F(EngineTest, NodeStartUpHasADeadline) {
  saveState(dir.path(), {member("acme", 1)});
  // This start-up returns only when its context ends, so the only way out is the engine's
  // deadline.
  net->setUp([](const Context& ctx, const overlay::NodeOptions&, int) {
    ctx.wait();
    return Result<void>(fail(*ctx.err()));
  });
  start();
  ASSERT_TRUE(net->waitFor([](auto&, int calls) { return calls == 1; }));
  ASSERT_TRUE(clock.waitForTimers(1));
  // The single pending timer is the start-up deadline, 120 s from now.
  EXPECT_EQ(*clock.nextDue() - clock.now(), Duration(120s));
  clock.advance(120s);
  ASSERT_TRUE(eventually([&] {
    return log.has("[acme-1] session ended: can't connect to the private network: context deadline exceeded");
  }));
}

TEST_F(EngineTest, RefusedAuthKeyAsksForANewCode) {
  struct Case {
    std::string failure;
    std::string message;
  };
  // Only some failure texts count as a refused key and ask for a new code. Any other failure is
  // shown after the generic "can't connect" prefix.
  std::vector<Case> cases{
      {"backend error: invalid key: unable to validate API key", "the device code was already used or has expired; ask for a new one"},
      {"auth key already used", "the device code was already used or has expired; ask for a new one"},
      {"tls handshake failed", "can't connect to the private network: tls handshake failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    // Each case gets its own directory and fake network, so nodes and state don't leak between
    // cases. The clock and log are shared.
    testing::TempDir d;
    auto network = std::make_shared<FakeNetwork>();
    network->setUp([&](const Context&, const overlay::NodeOptions&, int) { return Result<void>(fail(c.failure)); });
    saveState(d.path(), {member("acme", 1)});
    EngineOptions o;
    o.clock = &clock;
    o.makeNode = network->factory();
    auto e = newEngine(d.path(), log.logf(), o);
    ASSERT_TRUE(e->Start().has_value());
    ASSERT_TRUE(eventually([&] {
      auto s = e->Snapshot();
      return !s.empty() && s[0].Status.Phase == "error";
    }));
    EXPECT_EQ(e->Snapshot()[0].Status.Message, c.message);
  }
}

TEST_F(EngineTest, BrokenStateFileIsKeptAsideAndTheEngineStartsEmpty) {
  // The texts are cut-off JSON, no JSON at all, a version of the wrong type, memberships as an
  // object and a top-level array. Each one must make Start() fail.
  std::vector<std::string> broken{"{\"version\": 2, \"memberships\": [", "not json", "{\"version\": \"two\"}",
                                  "{\"version\": 2, \"memberships\": {}}", "[1, 2]"};
  for (const auto& text : broken) {
    SCOPED_TRACE(text);
    testing::TempDir d;
    testing::writeText(d.path() / "state.json", text);
    EngineOptions o;
    o.clock = &clock;
    o.makeNode = net->factory();
    auto e = newEngine(d.path(), log.logf(), o);
    auto started = e->Start();
    ASSERT_FALSE(started.has_value());
    std::vector<std::string> aside;
    for (const auto& f : std::filesystem::directory_iterator(d.path())) aside.push_back(f.path().filename().string());
    ASSERT_EQ(aside.size(), 1u);  // state.json itself is gone, so no save can write over it
    EXPECT_THAT(aside[0], ::testing::StartsWith("state.json.broken-"));
    EXPECT_EQ(testing::readText(d.path() / aside[0]), text);
    // The error names the file it moved aside. Its cause carries the rest of the text, so the full
    // text is the prefix plus the cause's text.
    EXPECT_THAT(started.error().text(), ::testing::StartsWith("reading saved state: moved aside to " + aside[0] + ": "));
    ASSERT_NE(started.error().cause(), nullptr);
    EXPECT_EQ("reading saved state: " + started.error().cause()->text(), started.error().text());
    EXPECT_TRUE(e->Snapshot().empty());
    // With no state loaded, not a single node may be made.
    EXPECT_EQ(net->made().size(), 0u);
  }
}

TEST_F(EngineTest, MembershipsWithBadSlotsAreLeftOutAndLogged) {
  auto a = member("a", 1), twin = member("twin", 2), beyond = member("far", 3);
  a.Slot = 4;
  twin.Slot = 4;
  // Slot 4 is used twice and 300 is past the highest slot, 253. Only the first membership with
  // slot 4 survives.
  beyond.Slot = 300;
  State st;
  st.Memberships = std::vector<std::shared_ptr<Membership>>{std::make_shared<Membership>(a),
                                                            std::make_shared<Membership>(twin),
                                                            std::make_shared<Membership>(beyond)};
  // The state is saved straight through StateStore, so the slots reach the file exactly as set
  // here.
  ASSERT_TRUE(StateStore(dir.path()).Save(st).has_value());
  start();
  ASSERT_EQ(engine->Snapshot().size(), 1u);
  // Slot 4 gives the loopback host 127.0.0.6.
  EXPECT_EQ(engine->Snapshot()[0].LocalHost, "127.0.0.6");
  EXPECT_TRUE(log.has("saved state: left out twin-2: slot 4 is already a-1's"));
  EXPECT_TRUE(log.has("saved state: left out far-3: slot 300 is out of range (0 to 253)"));
}

TEST_F(EngineTest, PausedMembershipMakesNoNodeAndSwitchesOnAndOff) {
  auto m = member("acme", 1);
  m.Paused = true;
  saveState(dir.path(), {m});
  start();

  auto v = view("acme-1");
  EXPECT_EQ(v->Status, (Status{.Phase = "paused"}));
  // The heartbeat-only loop is waiting for its next tick: no node was made.
  ASSERT_TRUE(clock.waitForTimers(1));
  // A paused membership runs only a heartbeat loop with a 30 s tick, and it never asks the network
  // for a node.
  EXPECT_EQ(*clock.nextDue() - clock.now(), Duration(30s));
  EXPECT_TRUE(net->made().empty());

  ASSERT_TRUE(engine->SetPaused("acme-1", false).has_value());
  ASSERT_TRUE(waitPhase("acme-1", "online"));
  EXPECT_TRUE(log.has("[acme-1] switched on for acme Ltd"));
  // Once switched on, the saved file holds no "paused" key at all.
  EXPECT_THAT(testing::readText(dir.path() / "state.json"), Not(HasSubstr("\"paused\"")));
  EXPECT_FALSE(view("acme-1")->Paused);

  ASSERT_TRUE(engine->SetPaused("acme-1", true).has_value());
  EXPECT_EQ(view("acme-1")->Status, (Status{.Phase = "paused"}));
  // Switching the runner off replaces it. The node made while it was online must be closed by
  // then.
  EXPECT_TRUE(net->made()[0].closed);  // the old runner closed its node before the new one began
  EXPECT_TRUE(log.has("[acme-1] switched off for acme Ltd"));
  EXPECT_THAT(testing::readText(dir.path() / "state.json"), HasSubstr("\"paused\": true"));

  // The same value again changes nothing and logs nothing.
  size_t lines = log.lines().size();
  ASSERT_TRUE(engine->SetPaused("acme-1", true).has_value());
  EXPECT_EQ(log.lines().size(), lines);
  EXPECT_EQ(net->made().size(), 1u);

  // An ID with no membership is refused with a message for the user.
  auto missing = engine->SetPaused("other-2", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "this device isn't part of that business");
}

TEST_F(EngineTest, FailedSaveWhenSwitchingChangesNothing) {
  saveState(dir.path(), {member("acme", 1)});
  start();
  ASSERT_TRUE(waitPhase("acme-1", "online"));
  // A folder where the temporary file goes makes the save fail.
  std::filesystem::create_directory(dir.path() / "state.json.tmp");
  std::string before = testing::readText(dir.path() / "state.json");

  // The save comes first. When it fails, neither the membership nor its runner changes.
  auto r = engine->SetPaused("acme-1", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(testing::readText(dir.path() / "state.json"), before);
  auto v = view("acme-1");
  EXPECT_FALSE(v->Paused);
  EXPECT_EQ(v->Status.Phase, "online");  // the runner goes on
  EXPECT_EQ(net->made().size(), 1u);

  // Asked again once saving works, it switches off for real.
  std::filesystem::remove(dir.path() / "state.json.tmp");
  ASSERT_TRUE(engine->SetPaused("acme-1", true).has_value());
  EXPECT_EQ(view("acme-1")->Status, (Status{.Phase = "paused"}));
  EXPECT_TRUE(net->made()[0].closed);
  EXPECT_THAT(testing::readText(dir.path() / "state.json"), HasSubstr("\"paused\": true"));
}

TEST_F(EngineTest, StopEndsEveryRunnerWhateverItIsDoing) {
  // One node hangs in start-up, one fails and waits to retry, one is online.
  saveState(dir.path(), {member("hang", 1), member("fail", 2), member("up", 3)});
  // The fake picks each node's behaviour by hostname, so Stop() meets a runner hanging in
  // start-up, one waiting to retry and one online.
  net->setUp([](const Context& ctx, const overlay::NodeOptions& node, int) -> Result<void> {
    if (node.hostname == "host-1") {
      ctx.wait();
      return fail(*ctx.err());
    }
    if (node.hostname == "host-2") return fail("refused");
    return {};
  });
  start();
  ASSERT_TRUE(waitPhase("up-3", "online"));
  ASSERT_TRUE(waitPhase("fail-2", "error"));
  ASSERT_TRUE(net->waitFor([](auto& made, int) { return made.size() == 3; }));

  // Launching a runner that is already running makes no new node.
  engine->launch("up-3");  // a second launch changes nothing
  EXPECT_EQ(net->made().size(), 3u);

  engine->Stop();
  for (const auto& made : net->made()) EXPECT_TRUE(made.closed) << made.options.hostname;
  for (const auto& v : engine->Snapshot()) {
    // After Stop(), each status reads "starting" with the message "Stopped", whatever state the
    // runner was in.
    EXPECT_EQ(v.Status, (Status{.Phase = "starting", .Message = "Stopped"})) << v.ID;
  }
  engine->Stop();  // nothing left to stop
}

TEST_F(EngineTest, RunnerOfARemovedMembershipSaysSo) {
  start();
  // A runner for an ID with no membership ends its session at once and logs why. The stop() call
  // below clears it.
  engine->launch("gone-9");
  ASSERT_TRUE(eventually([&] { return log.has("[gone-9] session ended: membership removed"); }));
  engine->stop("gone-9");
}

}  // namespace
}  // namespace tv
