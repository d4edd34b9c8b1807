// Time as the agent sees it. Production code uses realClock(); tests drive a
// ManualClock so that waits of minutes pass in microseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tv {

using Duration = std::chrono::nanoseconds;
using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the function from running; false when it already ran or was stopped.
  virtual bool stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() = 0;
  // Runs fn once, on a thread of the clock's, when d has passed.
  virtual std::shared_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) = 0;
};

// The system's clock; its timers run on one shared timer thread.
Clock& realClock();

// A clock that moves only when told to. Timer functions run on the thread
// that advances the clock, in the order of their due times.
class ManualClock : public Clock {
 public:
  explicit ManualClock(SysTime start = SysTime(std::chrono::hours(24 * 365 * 50)));
  SysTime now() override;
  std::shared_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) override;

  // Moves the time forward, running every timer that falls due on the way.
  void advance(Duration d);
  // Timers not yet run or stopped.
  size_t pendingTimers();
  // Due time of the earliest pending timer.
  std::optional<SysTime> nextDue();
  // Waits (in real time, at most `limit`) until at least n timers are pending.
  bool waitForTimers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };
  class ManualTimer;
  bool remove(uint64_t id);

  std::mutex mu_;
  std::condition_variable changed_;
  SysTime now_;
  uint64_t nextId_ = 1;
  std::multimap<SysTime, Entry> timers_;
};

}  // namespace tv
