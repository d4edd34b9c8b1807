#include "base/clock.h"

#include <thread>

namespace tv {
namespace {

// One thread serves every real timer; timers are kept by due time.
class RealClock final : public Clock {
 public:
  RealClock() { std::thread([this] { loop(); }).detach(); }

  SysTime now() override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }

  std::shared_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    uint64_t id = nextId_++;
    auto due = std::chrono::steady_clock::now() + d;
    timers_.emplace(due, Entry{id, std::move(fn)});
    cv_.notify_all();
    return std::make_shared<RealTimer>(this, id);
  }

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };
  class RealTimer final : public Timer {
   public:
    RealTimer(RealClock* c, uint64_t id) : c_(c), id_(id) {}
    bool stop() override { return c_->remove(id_); }

   private:
    RealClock* c_;
    uint64_t id_;
  };

  bool remove(uint64_t id) {
    std::lock_guard lock(mu_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.id == id) {
        timers_.erase(it);
        return true;
      }
    }
    return false;
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = timers_.begin();
      if (it->first > std::chrono::steady_clock::now()) {
        // A copy: the timer may be stopped, and its entry freed, during the wait.
        auto due = it->first;
        cv_.wait_until(lock, due);
        continue;
      }
      auto fn = std::move(it->second.fn);
      timers_.erase(it);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t nextId_ = 1;
  std::multimap<std::chrono::steady_clock::time_point, Entry> timers_;
};

}  // namespace

Clock& realClock() {
  // Never destroyed: timers may still be stopped while the program exits.
  static RealClock* clock = new RealClock();
  return *clock;
}

class ManualClock::ManualTimer final : public Timer {
 public:
  ManualTimer(ManualClock* c, uint64_t id) : c_(c), id_(id) {}
  bool stop() override { return c_->remove(id_); }

 private:
  ManualClock* c_;
  uint64_t id_;
};

ManualClock::ManualClock(SysTime start) : now_(start) {}

SysTime ManualClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

std::shared_ptr<Timer> ManualClock::afterFunc(Duration d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  uint64_t id = nextId_++;
  timers_.emplace(now_ + d, Entry{id, std::move(fn)});
  changed_.notify_all();
  return std::make_shared<ManualTimer>(this, id);
}

bool ManualClock::remove(uint64_t id) {
  std::lock_guard lock(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.id == id) {
      timers_.erase(it);
      changed_.notify_all();
      return true;
    }
  }
  return false;
}

void ManualClock::advance(Duration d) {
  std::unique_lock lock(mu_);
  SysTime target = now_ + d;
  while (!timers_.empty() && timers_.begin()->first <= target) {
    auto it = timers_.begin();
    if (it->first > now_) now_ = it->first;
    auto fn = std::move(it->second.fn);
    timers_.erase(it);
    changed_.notify_all();
    lock.unlock();
    fn();
    lock.lock();
  }
  if (target > now_) now_ = target;
}

size_t ManualClock::pendingTimers() {
  std::lock_guard lock(mu_);
  return timers_.size();
}

std::optional<SysTime> ManualClock::nextDue() {
  std::lock_guard lock(mu_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first;
}

bool ManualClock::waitForTimers(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return timers_.size() >= n; });
}

}  // namespace tv
