#include "agent/engine/engine.h"

#include <thread>

#include "agent/engine/forwards.h"
#include "base/format.h"

namespace tv {

std::unique_ptr<Engine> newEngine(std::filesystem::path dir, Logf logf, EngineOptions opts) {
  return std::make_unique<Engine>(std::move(dir), std::move(logf), std::move(opts));
}

Engine::Engine(std::filesystem::path dir, Logf logf, EngineOptions opts)
    : dir_(dir), store_(std::move(dir), logf), logf_(std::move(logf)), opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = &realClock();
}

Engine::~Engine() {
  Stop();
  life_.cancel();
  tasks_.wait();
}

Result<void> Engine::Start() {
  auto loaded = store_.Load();
  if (!loaded) return fail(Error::wrap("reading saved state", loaded.error()));
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    st_ = std::move(*loaded);
    if (st_.Memberships) {
      for (const auto& m : *st_.Memberships) ids.push_back(m->ID);
    }
  }
  for (const auto& id : ids) launch(id);
  return {};
}

void Engine::Stop() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, r] : runs_) ids.push_back(id);
  }
  for (const auto& id : ids) stop(id);
}

std::optional<Membership> Engine::membership(std::string_view id) {
  std::lock_guard lock(mu_.uncounted());  // reading changes nothing
  if (Membership* m = st_.find(id)) return *m;
  return std::nullopt;
}

void Engine::launch(const std::string& id) {
  std::lock_guard lock(mu_);
  if (runs_.count(id)) return;
  auto [ctx, cancel] = withCancel(Context::background());
  auto r = std::make_shared<runner>();
  r->id = id;
  r->cancel = cancel;
  r->done = std::make_shared<Event>();
  r->status.Phase = "starting";
  r->status.Message = std::string(kConnectingMessage);
  if (Membership* m = st_.find(id); m && m->Paused) r->status = Status{.Phase = "paused"};
  runs_.emplace(id, r);
  std::thread([this, ctx = ctx, r] {
    run(ctx, *r);
    r->done->set();
  }).detach();
}

void Engine::stop(const std::string& id) {
  std::shared_ptr<runner> r;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return;
    r = it->second;
    runs_.erase(it);
  }
  r->cancel();
  r->done->wait();
}

void Engine::setStatus(runner& r, const std::function<void(Status&)>& change) {
  std::lock_guard lock(mu_.uncounted());
  Status next = r.status;
  change(next);
  if (next == r.status) return;  // the same again (a heartbeat's usual result): nothing to show anew
  r.status = std::move(next);
  mu_.changed();
}

Result<void> Engine::SetPaused(std::string_view id, bool paused) {
  std::string businessName;
  {
    std::lock_guard lock(mu_);
    Membership* m = st_.find(id);
    if (!m) return fail("this device isn't part of that business");
    if (m->Paused == paused) return {};
    m->Paused = paused;
    auto saved = store_.Save(st_);
    businessName = m->BusinessName;
    if (!saved) {
      m->Paused = !paused;  // the runner still runs as before, and the file says so too
      return fail(saved.error());
    }
  }
  std::string key(id);
  stop(key);
  launch(key);
  logf_(paused ? "[%s] switched off for %s" : "[%s] switched on for %s", key, businessName);
  return {};
}

void Engine::run(const Context& ctx, runner& r) {
  if (auto m = membership(r.id); m && m->Paused) {
    pausedLoop(ctx, r);
  } else {
    Duration wait = opts_.firstRetry;
    while (!ctx.done()) {
      auto ended = session(ctx, r);
      if (ctx.done()) break;
      std::string message = "Disconnected";
      if (!ended) {
        logf_("[%s] session ended: %v", r.id, ended.error());
        message = ended.error().text();
      }
      setStatus(r, [&](Status& s) {
        s.Phase = "error";
        s.Message = message;
      });
      if (r.removed) break;  // the membership is being left: no new session
      ctx.sleep(wait, *opts_.clock);
      if (wait < opts_.retryDoublingLimit) wait *= 2;
    }
  }
  closeListeners(r);
  // The node is closed next: no forward may still be dialling through it.
  // Those dialling end promptly, since the runner's context has ended.
  std::shared_ptr<DialGate> dials;
  {
    std::lock_guard lock(mu_);
    dials = std::move(r.dials);
  }
  if (dials) dials->retire();
  std::unique_lock lock(mu_);
  std::shared_ptr<overlay::Node> node = std::move(r.srv);
  lock.unlock();
  if (r.removed) {
    // Leaving stops this very runner, so it goes on a task of its own; it
    // logs the node out and then closes it.
    tasks_.go([this, id = r.id, node] { (void)leave(Context::background(), id, node); });
  } else if (node) {
    // Outside the lock: closing waits (up to a second) for the peers to
    // learn that the node's connections ended.
    node->close();
  }
}

Result<void> Engine::session(const Context& ctx, runner& r) {
  auto m = membership(r.id);
  if (!m) return fail("membership removed");

  overlay::NodeOptions no;
  no.stateDir = (dir_ / "nodes" / m->ID).string();
  no.hostname = m->Hostname;
  no.authKey = m->AuthKey;
  no.controlURL = m->LoginServer;
  no.userLog = [logf = logf_, id = m->ID](std::string_view line) { logf("[%s] %s", id, line); };
  auto made = opts_.makeNode(std::move(no));
  if (!made) return fail(errorf("can't connect to the private network: %w", made.error()));
  std::shared_ptr<overlay::Node> node = std::move(*made);

  Result<void> up;
  {
    auto [upCtx, cancel] = withTimeout(ctx, opts_.nodeStartTimeout, *opts_.clock);
    CancelGuard guard(cancel);
    up = node->up(upCtx);
  }
  if (!up) {
    node->close();
    const std::string& text = up.error().text();
    if (text.find("invalid key") != std::string::npos || text.find("already used") != std::string::npos) {
      return fail("the device code was already used or has expired; ask for a new one");
    }
    return fail(errorf("can't connect to the private network: %w", up.error()));
  }

  std::string ip;
  if (auto addrs = node->addresses()) ip = addrs->ipv4;
  {
    std::lock_guard lock(mu_);
    r.srv = std::move(node);
    r.dials = std::make_shared<DialGate>();
    if (Membership* cur = st_.find(r.id); cur && !cur->AuthKey.empty()) {
      // The key is spent once the node is registered; a failed save leaves it
      // in the file until the next save that succeeds.
      cur->AuthKey.clear();
      (void)store_.Save(st_);
    }
    r.status.Phase = "online";
    r.status.Message.clear();
    r.status.IP = ip;
  }
  logf_("[%s] online as %s at %s", r.id, m->Hostname, ip);

  if (auto fw = applyForwards(ctx, r, *m); !fw) logf_("[%s] forwards: %v", r.id, fw.error());
  startSetup(ctx, r.id);
  heartbeatLoop(ctx, r);
  return {};
}

void Engine::heartbeatLoop(const Context& ctx, runner& r) {
  SysTime next = opts_.clock->now();
  for (;;) {
    if (heartbeat(ctx, r)) {
      r.removed = true;  // the runner ends and leaves the business
      return;
    }
    next += opts_.heartbeatInterval;
    SysTime now = opts_.clock->now();
    while (next <= now) next += opts_.heartbeatInterval;  // ticks missed while busy are dropped
    if (!ctx.sleep(next - now, *opts_.clock)) return;
  }
}

void Engine::pausedLoop(const Context& ctx, runner& r) {
  setStatus(r, [](Status& s) { s = Status{.Phase = "paused"}; });
  heartbeatLoop(ctx, r);
}

}  // namespace tv
