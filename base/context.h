// Cancellation and deadlines. A Context is a cheap handle; children derived
// from a parent end when the parent ends. Every wait, dial and request takes one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace tv {

class Context;
using CancelFn = std::function<void()>;

struct Cancelable;

class Context {
 public:
  // A context that never ends.
  static Context background();

  bool done() const;
  // Why the context ended: "context canceled" or "context deadline exceeded".
  std::optional<Error> err() const;
  std::optional<SysTime> deadline() const;

  // Runs fn once when the context ends (at once, on this thread, if it has).
  // The id removes the function again.
  uint64_t onDone(std::function<void()> fn) const;
  void removeOnDone(uint64_t id) const;

  // Blocks until the context ends.
  void wait() const;
  // Blocks until d has passed on the clock (true) or the context ends (false).
  bool sleep(Duration d, Clock& clock) const;

  struct State;

 private:
  friend Cancelable withCancel(const Context&);
  friend Cancelable withTimeout(const Context&, Duration, Clock&);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

struct Cancelable {
  Context ctx;
  CancelFn cancel;
};

// A child that ends when cancel is called or the parent ends.
Cancelable withCancel(const Context& parent);
// A child that also ends when d has passed on the clock.
Cancelable withTimeout(const Context& parent, Duration d, Clock& clock);

// Calls a cancel function when the scope ends.
class CancelGuard {
 public:
  explicit CancelGuard(CancelFn f) : f_(std::move(f)) {}
  ~CancelGuard() {
    if (f_) f_();
  }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  CancelFn f_;
};

Error canceledError();
Error deadlineError();

}  // namespace tv
