// Tasks that nobody waits for one by one, but that must all have ended before
// their owner goes away.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tv {

class TaskGroup {
 public:
  ~TaskGroup() { wait(); }

  // Runs fn on a thread of its own.
  void go(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)]() mutable {
      {
        // What the task holds goes before it counts as ended: an owner that
        // waited for it may free what those things point into.
        auto task = std::move(fn);
        task();
      }
      std::lock_guard lock(mu_);
      if (--running_ == 0) cv_.notify_all();
    }).detach();
  }

  // Blocks until every task has ended.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace tv
