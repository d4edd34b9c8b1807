#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace tv {
namespace {

using namespace std::chrono_literals;

// The clock outlives every context made on it: contexts keep its timers.
class ContextTest : public ::testing::Test {
 protected:
  ManualClock clock;
};

bool stillRunning(std::future<bool>& f) { return f.wait_for(0s) == std::future_status::timeout; }

TEST_F(ContextTest, CancelReachesChildrenAndGrandchildren) {
  auto root = withCancel(Context::background());
  auto child = withCancel(root.ctx);
  auto sibling = withCancel(root.ctx);
  auto grandchild = withTimeout(child.ctx, 1h, clock);
  int calls = 0;
  grandchild.ctx.onDone([&] { ++calls; });

  EXPECT_FALSE(grandchild.ctx.done());
  EXPECT_FALSE(grandchild.ctx.err());

  root.cancel();

  for (const Context* c : {&root.ctx, &child.ctx, &sibling.ctx, &grandchild.ctx}) {
    ASSERT_TRUE(c->done());
    ASSERT_TRUE(c->err());
    EXPECT_EQ(c->err()->kind(), ErrorKind::Canceled);
    EXPECT_EQ(c->err()->text(), "context canceled");
  }
  EXPECT_EQ(calls, 1);
  // The grandchild's deadline timer goes with it.
  EXPECT_EQ(clock.pendingTimers(), 0u);

  // Cancelling again changes nothing.
  root.cancel();
  grandchild.cancel();
  EXPECT_EQ(calls, 1);
}

TEST_F(ContextTest, ChildCancelledAloneLeavesParentAndSiblingsAlive) {
  auto root = withCancel(Context::background());
  CancelGuard rootGuard(root.cancel);
  auto child = withCancel(root.ctx);
  auto grandchild = withCancel(child.ctx);
  auto sibling = withCancel(root.ctx);
  CancelGuard siblingGuard(sibling.cancel);

  child.cancel();

  EXPECT_TRUE(child.ctx.done());
  EXPECT_TRUE(grandchild.ctx.done());
  EXPECT_FALSE(root.ctx.done());
  EXPECT_FALSE(root.ctx.err());
  EXPECT_FALSE(sibling.ctx.done());

  // A child made after the parent ended is born ended, with the parent's reason.
  auto late = withCancel(child.ctx);
  EXPECT_TRUE(late.ctx.done());
  EXPECT_EQ(late.ctx.err()->kind(), ErrorKind::Canceled);
}

TEST_F(ContextTest, TimeoutEndsWhenTheClockReachesTheDeadline) {
  SysTime start = clock.now();
  auto t = withTimeout(Context::background(), 30s, clock);
  CancelGuard guard(t.cancel);
  auto child = withCancel(t.ctx);
  CancelGuard childGuard(child.cancel);

  ASSERT_TRUE(t.ctx.deadline());
  EXPECT_EQ(*t.ctx.deadline(), start + 30s);
  EXPECT_EQ(child.ctx.deadline(), t.ctx.deadline());  // children inherit it

  clock.advance(29s);
  EXPECT_FALSE(t.ctx.done());
  EXPECT_FALSE(child.ctx.done());

  clock.advance(1s);
  ASSERT_TRUE(t.ctx.done());
  EXPECT_EQ(t.ctx.err()->kind(), ErrorKind::DeadlineExceeded);
  EXPECT_EQ(t.ctx.err()->text(), "context deadline exceeded");
  ASSERT_TRUE(child.ctx.done());
  EXPECT_EQ(child.ctx.err()->kind(), ErrorKind::DeadlineExceeded);
}

TEST_F(ContextTest, EarlierDeadlineOfTheParentWins) {
  SysTime start = clock.now();
  auto outer = withTimeout(Context::background(), 10s, clock);
  CancelGuard outerGuard(outer.cancel);
  auto inner = withTimeout(outer.ctx, 1h, clock);
  CancelGuard innerGuard(inner.cancel);

  EXPECT_EQ(*inner.ctx.deadline(), start + 10s);
  clock.advance(10s);
  ASSERT_TRUE(inner.ctx.done());
  EXPECT_TRUE(inner.ctx.err()->is(ErrorKind::DeadlineExceeded));

  // A shorter child of a long parent ends on its own, the parent stays.
  auto parent = withTimeout(Context::background(), 1h, clock);
  CancelGuard parentGuard(parent.cancel);
  auto shorter = withTimeout(parent.ctx, 5s, clock);
  CancelGuard shorterGuard(shorter.cancel);
  clock.advance(5s);
  EXPECT_TRUE(shorter.ctx.done());
  EXPECT_FALSE(parent.ctx.done());
}

TEST_F(ContextTest, TimeoutThatHasAlreadyPassedEndsAtOnce) {
  for (Duration d : {Duration(0), Duration(-5s)}) {
    auto t = withTimeout(Context::background(), d, clock);
    CancelGuard guard(t.cancel);
    ASSERT_TRUE(t.ctx.done()) << d.count();
    EXPECT_EQ(t.ctx.err()->kind(), ErrorKind::DeadlineExceeded);
  }
}

TEST_F(ContextTest, CancelBeforeTheDeadlineReportsCanceledAndStopsTheTimer) {
  auto t = withTimeout(Context::background(), 1min, clock);
  t.cancel();
  EXPECT_EQ(t.ctx.err()->kind(), ErrorKind::Canceled);
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(2min);
  EXPECT_EQ(t.ctx.err()->kind(), ErrorKind::Canceled);
}

TEST_F(ContextTest, OnDoneRunsOnceAndCanBeRemoved) {
  auto c = withCancel(Context::background());
  int kept = 0, removed = 0;
  c.ctx.onDone([&] { ++kept; });
  uint64_t id = c.ctx.onDone([&] { ++removed; });
  c.ctx.removeOnDone(id);
  c.cancel();
  c.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(removed, 0);

  // On an ended context the function runs at once.
  int late = 0;
  c.ctx.onDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST_F(ContextTest, SleepReturnsTrueWhenTheClockHasMoved) {
  auto c = withCancel(Context::background());
  CancelGuard guard(c.cancel);
  auto slept = std::async(std::launch::async, [&] { return c.ctx.sleep(30s, clock); });
  ASSERT_TRUE(clock.waitForTimers(1));
  clock.advance(29s);
  EXPECT_TRUE(stillRunning(slept));
  clock.advance(1s);
  EXPECT_TRUE(slept.get());
  EXPECT_FALSE(c.ctx.done());
}

TEST_F(ContextTest, SleepReturnsFalseWhenCancelled) {
  auto c = withCancel(Context::background());
  auto slept = std::async(std::launch::async, [&] { return c.ctx.sleep(1h, clock); });
  ASSERT_TRUE(clock.waitForTimers(1));
  c.cancel();
  EXPECT_FALSE(slept.get());
  EXPECT_EQ(clock.pendingTimers(), 0u);  // its timer does not linger

  // An ended context does not sleep at all.
  EXPECT_FALSE(c.ctx.sleep(1h, clock));
  EXPECT_FALSE(c.ctx.sleep(0s, clock));
}

TEST_F(ContextTest, SleepOfNothingReturnsAtOnce) {
  auto c = withCancel(Context::background());
  CancelGuard guard(c.cancel);
  EXPECT_TRUE(c.ctx.sleep(0s, clock));
  EXPECT_TRUE(c.ctx.sleep(-1s, clock));
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(ContextTest, SleepEndsWithTheDeadlineOfItsContext) {
  auto t = withTimeout(Context::background(), 10s, clock);
  CancelGuard guard(t.cancel);
  auto slept = std::async(std::launch::async, [&] { return t.ctx.sleep(1h, clock); });
  ASSERT_TRUE(clock.waitForTimers(2));
  clock.advance(10s);
  EXPECT_FALSE(slept.get());
  EXPECT_TRUE(t.ctx.err()->is(ErrorKind::DeadlineExceeded));
}

TEST_F(ContextTest, WaitReturnsWhenCancelledFromAnotherThread) {
  auto c = withCancel(Context::background());
  std::thread canceller([&] { c.cancel(); });
  c.ctx.wait();
  canceller.join();
  EXPECT_TRUE(c.ctx.done());
}

TEST_F(ContextTest, ManyThreadsCancellingAtOnceRunEachCallbackOnce) {
  auto root = withCancel(Context::background());
  std::vector<Cancelable> children;
  for (int i = 0; i < 16; ++i) children.push_back(withCancel(root.ctx));
  std::atomic<int> ended{0};
  for (auto& ch : children) ch.ctx.onDone([&] { ++ended; });

  std::vector<std::thread> threads;
  threads.emplace_back([&] { root.cancel(); });
  for (auto& ch : children) threads.emplace_back([&ch] { ch.cancel(); });
  for (auto& t : threads) t.join();

  EXPECT_EQ(ended.load(), 16);
  for (auto& ch : children) EXPECT_TRUE(ch.ctx.done());
}

TEST(ContextBackground, NeverEnds) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
}

TEST(ContextErrors, WrappedCancellationStaysRecognisable) {
  Error e = Error::wrap("heartbeat", canceledError());
  EXPECT_EQ(e.text(), "heartbeat: context canceled");
  EXPECT_EQ(e.kind(), ErrorKind::Other);
  EXPECT_TRUE(e.is(ErrorKind::Canceled));
  EXPECT_FALSE(e.is(ErrorKind::DeadlineExceeded));
  EXPECT_TRUE(Error::wrap("dial", deadlineError()).is(ErrorKind::DeadlineExceeded));
}

}  // namespace
}  // namespace tv
