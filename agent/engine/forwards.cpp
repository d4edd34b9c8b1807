/*
 * Sets up one membership's port forwards on an overlay node and watches them run. applyForwards
 * closes the old listeners, opens new ones from the membership's config and role, and starts one
 * acceptLoop thread per listener. On a branch, each accepted connection gets a detached thread
 * that asks the node to dial the main server under a deadline. On a main server, the node carries
 * connections itself, and the loop only hears of refusals. A shared DialGate counts the threads
 * that are dialling or logging, so the runner can retire it and wait for them before its node
 * goes. refreshServerPorts compares the main server's allowed ports with those last applied and
 * reapplies them only when they differ.
 */
#include "agent/engine/forwards.h"

#include <thread>
#include <vector>

#include "agent/engine/engine.h"
#include "base/format.h"
#include "base/text.h"

namespace tv {

namespace {

// How long a main server's own service may take to accept a connection
// before the branch that asked is refused: it runs on this machine, so it
// answers at once unless it is overwhelmed.
constexpr Duration kServiceTimeout = std::chrono::seconds(5);

// "20 s", or "500 ms" for what isn't whole seconds.
std::string seconds(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // 20000 ms gives "20 s", while 1500 ms is not whole seconds and gives "1500 ms".
  if (ms % 1000 == 0) return sprintf("%d s", ms / 1000);
  return sprintf("%d ms", ms);
}

// "host:port", with an IPv6 host in square brackets.
std::string hostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return sprintf("[%s]:%d", host, port);
  return sprintf("%s:%d", host, port);
}

class LocalForwardListener final : public ForwardListener {
 public:
  LocalForwardListener(std::unique_ptr<overlay::LocalListener> l, std::string address)
      : l_(std::move(l)), address_(std::move(address)) {}
  ~LocalForwardListener() override { l_->close(); }

  Result<Incoming> accept() override {
    auto a = TV_TRY(l_->accept());
    // Out of descriptors or memory, say: the next accept may go through.
    if (!a.failed.empty()) return Incoming{.failed = Error(lowerFirst(a.failed)), .retryLater = true};
    return Incoming{.conn = std::move(a.conn)};
  }
  void close() override { l_->close(); }
  const std::string& address() const override { return address_; }

 private:
  std::unique_ptr<overlay::LocalListener> l_;
  std::string address_;
};

class OverlayListener final : public ForwardListener {
 public:
  OverlayListener(std::unique_ptr<overlay::Listener> l, std::string address)
      : l_(std::move(l)), address_(std::move(address)) {}
  ~OverlayListener() override { l_->close(); }

  // Each call blocks until the node reports a refused connection. It never hands out a connection,
  // because the node carries those itself.
  Result<Incoming> accept() override { return Incoming{.failed = Error(TV_TRY(l_->refused()))}; }
  void close() override { l_->close(); }
  const std::string& address() const override { return address_; }

 private:
  std::unique_ptr<overlay::Listener> l_;
  std::string address_;
};

}  // namespace

bool DialGate::enter() {
  std::lock_guard lock(mu_);
  // Once retired, the count can only fall, so retire() is sure to wake.
  if (retired_) return false;
  ++inside_;
  return true;
}

void DialGate::leave() {
  std::lock_guard lock(mu_);
  // The last thread to leave wakes retire(), which waits for the count to reach zero.
  if (--inside_ == 0) cv_.notify_all();
}

void DialGate::retire() {
  std::unique_lock lock(mu_);
  // The flag is set before waiting, under the same lock, so no thread can enter after the wait
  // begins.
  retired_ = true;
  cv_.wait(lock, [&] { return inside_ == 0; });
}

std::shared_ptr<ForwardListener> localListener(std::unique_ptr<overlay::LocalListener> l, std::string address) {
  return std::make_shared<LocalForwardListener>(std::move(l), std::move(address));
}

std::shared_ptr<ForwardListener> overlayListener(std::unique_ptr<overlay::Listener> l, std::string address) {
  return std::make_shared<OverlayListener>(std::move(l), std::move(address));
}

void acceptLoop(const Context& ctx, std::shared_ptr<ForwardListener> listener, ForwardTarget target, Logf logf,
                Clock& clock, std::shared_ptr<DialGate> gate) {
  // The route text is built once and shared by pointer with every connection thread.
  const auto route = std::make_shared<const std::string>(
      sprintf("forward from %s to %s", listener->address(), target.name));
  // A run of failed accepts with the same cause logs one line. A success clears this, so the same
  // cause later logs again.
  std::string failing;  // the cause of the failed accepts in a row, logged once
  for (;;) {
    auto in = listener->accept();
    // accept() fails only once the listener is closed, which ends the loop.
    if (!in) return;
    if (in->failed) {
      // Logged under the gate as well: nothing is logged once the runner is gone.
      if (!gate->enter()) return;
      if (!in->retryLater) {
        logf("%s: %v", *route, *in->failed);
      } else if (in->failed->text() != failing) {
        failing = in->failed->text();
        logf("%s: accepting a connection: %v", *route, *in->failed);
      }
      gate->leave();
      // A false from sleep means the context ended during the wait.
      if (in->retryLater && !ctx.sleep(kAcceptRetryWait, clock)) return;
      continue;
    }
    failing.clear();
    // An Incoming with neither a connection nor a failure is skipped.
    if (!in->conn) continue;
    std::shared_ptr<overlay::LocalConn> conn = std::move(in->conn);
    // The thread captures shared pointers and copies, so it can outlive this loop and the
    // listener. It is detached, and only the gate keeps track of it.
    std::thread([ctx, route, target, logf, clock = &clock, gate, conn] {
      // Entering fails only when the runner is going away with its node.
      if (!gate->enter()) return;
      Result<void> carried = [&] {
        auto [dctx, cancel] = withTimeout(ctx, target.dialTimeout, *clock);
        CancelGuard guard(cancel);
        return target.carry(dctx, *conn);
      }();
      if (!carried) {
        // The deadline counts as a dial time-out only while ctx itself is still live. If the
        // runner's context ended, the raw error is logged instead.
        if (carried.error().is(ErrorKind::DeadlineExceeded) && !ctx.done()) {
          logf("%s: no answer within %s", *route, seconds(target.dialTimeout));
        } else {
          logf("%s: %v", *route, carried.error());
        }
      }
      gate->leave();
    }).detach();
  }
}

Result<void> Engine::applyForwards(const Context& ctx, runner& r, const Membership& m) {
  // Old listeners are closed first, so their accept loops end before the new ones start on the
  // same ports.
  closeListeners(r);

  std::shared_ptr<overlay::Node> node;
  std::shared_ptr<DialGate> gate;
  std::string ip;
  {
    std::lock_guard lock(mu_);
    node = r.srv;
    gate = r.dials;
    ip = r.status.IP;
  }
  // Both the node and the dial gate must exist. Without them nothing could be dialled or counted.
  if (!node || !gate) return fail("not online");
  const std::string loopback = loopbackAddress(m.Slot);
  const Config& cfg = m.Config;
  std::optional<ServerPorts> carried;
  if (m.Role == "server") carried = serverPorts(r);
  // The ports applied are kept so that refreshServerPorts can tell when they change.
  r.carried = carried;

  std::vector<std::shared_ptr<ForwardListener>> listeners;
  std::vector<Forward> forwards;
  std::vector<std::string> problems;
  // Starts the listener's accept loop on a detached thread and keeps the listener so it can be
  // closed later.
  auto serve = [&](std::shared_ptr<ForwardListener> l, std::string target, CarryFn carry) {
    ForwardTarget t{std::move(target), std::move(carry), opts_.forwardDialTimeout};
    std::thread([ctx, l, t = std::move(t), logf = logf_, clock = opts_.clock, gate] {
      acceptLoop(ctx, l, t, logf, *clock, gate);
    }).detach();
    listeners.push_back(std::move(l));
  };

  for (int64_t p : cfg.Ports.value_or(std::vector<int64_t>{})) {
    // Numbers outside 1 to 65535 are skipped without a word.
    if (p < 1 || p > 65535) continue;
    const auto port = static_cast<uint16_t>(p);
    if (m.Role == "branch") {
      if (cfg.ServerAddress.empty()) continue;
      // A branch listens 10000 above the target port when that still fits. For example, 3389
      // listens on 13389, while 60000 stays 60000.
      const auto local = static_cast<uint16_t>(p < 55535 ? p + 10000 : p);
      std::string listen = hostPort(loopback, local);
      auto l = node->listenLocal(loopback, local);
      if (!l) {
        problems.push_back(sprintf("%s: %v", listen, Error(lowerFirst(l.error().text()))));
        continue;
      }
      std::string target = hostPort(cfg.ServerAddress, p);
      std::string named = cfg.ServerName.empty() ? target : sprintf("%s (%s)", target, cfg.ServerName);
      serve(localListener(std::move(*l), listen), named,
            [this, id = r.id, node, host = cfg.ServerAddress, port](const Context& c,
                                                                    overlay::LocalConn& conn) -> Result<void> {
              // The portal's latest word counts, not the one these forwards were made with.
              auto now = membership(id);
              if (!now || now->Config.ServerOnline) return node->dialInto(c, conn, host, port);
              // While the portal reports the main server offline, the dial gets the shorter
              // offline time-out, and its failure explains why.
              auto [sctx, cancel] = withTimeout(c, opts_.offlineDialTimeout, *opts_.clock);
              CancelGuard guard(cancel);
              auto s = node->dialInto(sctx, conn, host, port);
              if (!s && s.error().is(ErrorKind::DeadlineExceeded) && !c.done()) {
                return fail(sprintf("no answer within %s, and the portal reports the main server offline",
                                    seconds(opts_.offlineDialTimeout)));
              }
              return s;
            });
      forwards.push_back(Forward{listen, sprintf("%s (%s)", target, cfg.ServerName)});
    } else if (m.Role == "server") {
      std::string target = hostPort("127.0.0.1", p);
      if (auto why = refusal(p, *carried)) {
        // Listed with the reason, so that whoever reads the status sees why
        // a port of the portal's list doesn't get through.
        if (r.refusalsLogged.emplace(p, *why).second) logf_("[%s] port %d is not forwarded: %s", r.id, p, *why);
        forwards.push_back(Forward{sprintf("private network :%d", p), target, *why});
        continue;
      }
      // The node connects to the service before it answers a branch, so a
      // stopped service refuses the branch at once.
      auto l = node->listen(port, target, kServiceTimeout);
      if (!l) {
        problems.push_back(sprintf("port %d: %v", p, l.error()));
        continue;
      }
      // Without an overlay IP, the listener's address is just ":port".
      std::string own = ip.empty() ? sprintf(":%d", p) : hostPort(ip, p);
      serve(overlayListener(std::move(*l), own), target, nullptr);
      forwards.push_back(Forward{sprintf("private network :%d", p), target});
    }
  }

  {
    std::lock_guard lock(mu_);
    r.listeners = std::move(listeners);
    // closeListeners reset Forwards, so with no forwards the status shows none.
    if (!forwards.empty()) r.status.Forwards = std::move(forwards);
  }
  if (problems.empty()) return {};
  // All problems are joined with "; " into one error, after every port has been tried.
  std::string text;
  for (const auto& problem : problems) {
    if (!text.empty()) text += "; ";
    text += problem;
  }
  return fail(std::move(text));
}

ServerPorts Engine::serverPorts(runner& r) {
  ServerPorts ports{.local = opts_.localPorts};
  if (opts_.remoteDesktopPort) ports.remoteDesktop = opts_.remoteDesktopPort();
  auto allowed = readAllowedPorts(dir_ / kSettingsFile);
  // A readable settings file also clears the last problem, so a later failure is logged again.
  if (allowed) {
    ports.allowed = std::move(*allowed);
    r.settingsProblem.clear();
  } else if (allowed.error().text() != r.settingsProblem) {
    r.settingsProblem = allowed.error().text();
    logf_("[%s] %v; no port but Remote Desktop's is forwarded", r.id, allowed.error());
  }
  return ports;
}

void Engine::refreshServerPorts(const Context& ctx, runner& r, const Membership& m) {
  // Nothing is refreshed until applyForwards has stored the ports once.
  if (m.Role != "server" || m.Paused || !r.carried) return;
  {
    std::lock_guard lock(mu_.uncounted());
    if (!r.srv) return;
  }
  // Forwards are reapplied only when the allowed ports differ from those last applied.
  if (serverPorts(r) == *r.carried) return;
  logf_("[%s] the ports this PC allows changed", r.id);
  if (auto fw = applyForwards(ctx, r, m); !fw) logf_("[%s] forwards: %v", r.id, fw.error());
}

void Engine::closeListeners(runner& r) {
  std::vector<std::shared_ptr<ForwardListener>> old;
  {
    std::lock_guard lock(mu_);
    // The listeners and the status's forwards are cleared under one lock. The listeners are closed
    // after the lock is released.
    old.swap(r.listeners);
    r.status.Forwards.reset();
  }
  for (auto& l : old) l->close();
}

}  // namespace tv
