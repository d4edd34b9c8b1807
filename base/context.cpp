#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace tv {

Error canceledError() { return Error("context canceled", ErrorKind::Canceled); }
Error deadlineError() { return Error("context deadline exceeded", ErrorKind::DeadlineExceeded); }

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<SysTime> deadline;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::shared_ptr<Timer> timer;
  std::weak_ptr<State> parent;
  uint64_t parentReg = 0;

  void cancel(Error e) {
    std::map<uint64_t, std::function<void()>> fns;
    std::shared_ptr<Timer> t;
    uint64_t reg;
    {
      std::lock_guard lock(mu);
      if (done) return;
      reg = parentReg;
      done = true;
      err = std::move(e);
      fns.swap(callbacks);
      t = std::move(timer);
      cv.notify_all();
    }
    if (t) t->stop();
    if (auto p = parent.lock()) p->remove(reg);
    for (auto& [id, fn] : fns) fn();
  }

  uint64_t add(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (!done) {
        uint64_t id = nextId++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void remove(uint64_t id) {
    std::function<void()> fn;  // destroyed outside the lock
    std::lock_guard lock(mu);
    auto it = callbacks.find(id);
    if (it != callbacks.end()) {
      fn = std::move(it->second);
      callbacks.erase(it);
    }
  }
};

Context Context::background() {
  static std::shared_ptr<State> never = std::make_shared<State>();
  return Context(never);
}

bool Context::done() const {
  std::lock_guard lock(s_->mu);
  return s_->done;
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<SysTime> Context::deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

uint64_t Context::onDone(std::function<void()> fn) const { return s_->add(std::move(fn)); }

void Context::removeOnDone(uint64_t id) const {
  if (id) s_->remove(id);
}

void Context::wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done; });
}

bool Context::sleep(Duration d, Clock& clock) const {
  // Nothing to wait for: only an ended context makes it fail.
  if (d <= Duration::zero()) return !done();
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    bool ended = false;
  };
  auto w = std::make_shared<Waiter>();
  auto wake = [w](bool fired) {
    std::lock_guard lock(w->mu);
    (fired ? w->fired : w->ended) = true;
    w->cv.notify_all();
  };
  auto timer = clock.afterFunc(d, [wake] { wake(true); });
  uint64_t reg = onDone([wake] { wake(false); });
  bool fired;
  {
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->fired || w->ended; });
    fired = !w->ended;
  }
  timer->stop();
  removeOnDone(reg);
  return fired;
}

namespace {

// Makes a child of the parent's state that ends with the parent.
std::shared_ptr<Context::State> derive(const std::shared_ptr<Context::State>& parent,
                                       std::optional<SysTime> deadline) {
  auto s = std::make_shared<Context::State>();
  {
    std::lock_guard lock(parent->mu);
    s->deadline = parent->deadline;
  }
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  s->parent = parent;
  // The parent holds the child only until one of them ends.
  uint64_t reg = parent->add([s, weakParent = std::weak_ptr<Context::State>(parent)] {
    Error why = canceledError();
    if (auto p = weakParent.lock()) {
      std::lock_guard lock(p->mu);
      if (p->err) why = *p->err;
    }
    s->cancel(why);
  });
  std::lock_guard lock(s->mu);
  s->parentReg = reg;
  return s;
}

CancelFn cancelOf(const std::shared_ptr<Context::State>& s) {
  return [weak = std::weak_ptr<Context::State>(s)] {
    if (auto st = weak.lock()) st->cancel(canceledError());
  };
}

}  // namespace

Cancelable withCancel(const Context& parent) {
  auto s = derive(parent.s_, std::nullopt);
  return {Context(s), cancelOf(s)};
}

Cancelable withTimeout(const Context& parent, Duration d, Clock& clock) {
  auto s = derive(parent.s_, clock.now() + d);
  if (d <= Duration::zero()) {
    // The deadline has passed already: no timer, the child ends at once.
    s->cancel(deadlineError());
    return {Context(s), cancelOf(s)};
  }
  auto timer = clock.afterFunc(d, [weak = std::weak_ptr<Context::State>(s)] {
    if (auto st = weak.lock()) st->cancel(deadlineError());
  });
  bool ended;
  {
    std::lock_guard lock(s->mu);
    ended = s->done;
    if (!ended) s->timer = timer;
  }
  if (ended) timer->stop();
  return {Context(s), cancelOf(s)};
}

}  // namespace tv
