#include "agent/engine/forwards.h"

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "agent/engine/engine.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/socket.h"

namespace tv {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// How long a main server's own service may take to accept a connection
// before the branch that asked is refused: it runs on this machine, so it
// answers at once unless it is overwhelmed.
constexpr Duration kServiceTimeout = std::chrono::seconds(5);

// Large enough that a bulk transfer moves in few system calls.
constexpr size_t kCopyBuffer = 256 * 1024;

// The operating system's text for an error, in the agent's lower-case style.
Error sysError(const error_code& ec) { return Error(lowerFirst(ec.message())); }

// "20 s", or "500 ms" for what isn't whole seconds.
std::string seconds(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return sprintf("%d s", ms / 1000);
  return sprintf("%d ms", ms);
}

// "host:port", with an IPv6 host in square brackets.
std::string hostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return sprintf("[%s]:%d", host, port);
  return sprintf("%s:%d", host, port);
}

// Carried connections are read and written blocking, on threads of their own.
// Their sockets belong to an I/O context that never runs: registered with the
// forwards' I/O thread instead, every packet they carry would wake that thread
// as well, for nothing.
asio::io_context& carriedIO() {
  static auto* io = new asio::io_context(1);  // never destroyed, like the connections
  return *io;
}

class HostListener final : public ForwardListener {
 public:
  HostListener(tcp::acceptor acc, std::string address) : acc_(std::move(acc)), address_(std::move(address)) {}
  ~HostListener() override { close(); }

  Result<Incoming> accept() override {
    for (;;) {
      auto done = std::make_shared<std::promise<std::pair<error_code, tcp::socket>>>();
      auto result = done->get_future();
      // The acceptor is only ever touched on the I/O thread, so that close()
      // from any thread wakes a waiting accept.
      asio::post(forwardsIO(), [this, done] {
        if (closed_) {
          done->set_value({asio::error::operation_aborted, tcp::socket(carriedIO())});
          return;
        }
        acc_.async_accept(carriedIO(), [done](const error_code& ec, tcp::socket s) {
          done->set_value({ec, std::move(s)});
        });
      });
      auto [ec, s] = result.get();
      if (!ec) return Incoming{.conn = std::move(s)};
      if (ec == asio::error::operation_aborted) return fail("listener closed");
      // A client that gave up before it was accepted is no one's concern.
      if (ec == asio::error::connection_aborted) continue;
      // Out of descriptors or memory, say: the next accept may go through.
      return Incoming{.failed = sysError(ec), .retryLater = true};
    }
  }

  void close() override {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(forwardsIO(), [this, done] {
      closed_ = true;
      error_code ignored;
      acc_.close(ignored);
      done->set_value();
    });
    finished.wait();
  }

  const std::string& address() const override { return address_; }

 private:
  tcp::acceptor acc_;
  std::string address_;
  bool closed_ = false;  // on the I/O thread only
};

class OverlayListener final : public ForwardListener {
 public:
  OverlayListener(std::unique_ptr<overlay::Listener> l, std::string address)
      : l_(std::move(l)), address_(std::move(address)) {}
  ~OverlayListener() override { l_->close(); }

  Result<Incoming> accept() override {
    auto a = TV_TRY(l_->accept());
    if (!a.refused.empty()) return Incoming{.failed = Error(std::move(a.refused))};
    auto target = adoptSocket(a.target);
    auto conn = adoptSocket(a.conn);
    if (!conn || !target) return Incoming{.failed = !conn ? conn.error() : target.error()};
    return Incoming{.conn = std::move(*conn), .target = std::move(*target)};
  }
  void close() override { l_->close(); }
  const std::string& address() const override { return address_; }

 private:
  std::unique_ptr<overlay::Listener> l_;
  std::string address_;
};

// Copies src to dst until src ends or either fails, then ends dst's sending side.
void copyHalf(Conn& src, Conn& dst) {
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
    error_code rec;
    size_t n = src.read_some(asio::buffer(buf.get(), kCopyBuffer), rec);
    if (n > 0) {
      error_code wec;
      asio::write(dst, asio::buffer(buf.get(), n), wec);
      if (wec) break;
    }
    if (rec) break;
  }
  // Every socket here is a stream socket that can half-close.
  error_code ignored;
  dst.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::io_context& forwardsIO() {
  // Never destroyed: carried connections may outlive everything else.
  static asio::io_context* io = [] {
    auto* c = new asio::io_context(1);
    auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(c->get_executor());
    std::thread([c, work] { c->run(); }).detach();
    return c;
  }();
  return *io;
}

bool DialGate::enter() {
  std::lock_guard lock(mu_);
  if (retired_) return false;
  ++inside_;
  return true;
}

void DialGate::leave() {
  std::lock_guard lock(mu_);
  if (--inside_ == 0) cv_.notify_all();
}

void DialGate::retire() {
  std::unique_lock lock(mu_);
  retired_ = true;
  cv_.wait(lock, [&] { return inside_ == 0; });
}

Result<std::shared_ptr<ForwardListener>> listenHost(const std::string& host, uint16_t port) {
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return fail(sprintf("not an IP address: %q", host));
  tcp::endpoint ep(addr, port);
  tcp::acceptor acc(forwardsIO());
  if (acc.open(ep.protocol(), ec); ec) return fail(sysError(ec));
#ifdef TV_LISTEN_REUSE_ADDRESS
  // Lets a listener be opened again while connections it accepted go on.
  // (Only where it means that; elsewhere it would allow taking over a port.)
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (acc.bind(ep, ec); ec) return fail(sysError(ec));
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(sysError(ec));
  return std::make_shared<HostListener>(std::move(acc), hostPort(host, port));
}

std::shared_ptr<ForwardListener> overlayListener(std::unique_ptr<overlay::Listener> l, std::string address) {
  return std::make_shared<OverlayListener>(std::move(l), std::move(address));
}

Result<Conn> adoptSocket(overlay::NativeSocket s) {
  Conn c(carriedIO());
  error_code ec;
  // The protocol only matters for opening sockets; an adopted one may be any stream socket.
  c.assign(tcp::v4(), static_cast<Conn::native_handle_type>(s), ec);
  if (ec) {
    platform::closeSocket(s);
    return fail(errorf("taking over a connection: %v", sysError(ec)));
  }
  return c;
}

Result<Conn> dialHost(const Context& ctx, const std::string& host, uint16_t port) {
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return fail(sprintf("not an IP address: %q", host));
  tcp::endpoint ep(addr, port);

  struct Op {
    explicit Op(asio::io_context& io) : s(io) {}
    tcp::socket s;
    bool finished = false;  // on the I/O thread only
    std::promise<error_code> done;
  };
  auto op = std::make_shared<Op>(forwardsIO());
  auto connected = op->done.get_future();
  asio::post(forwardsIO(), [op, ep] {
    op->s.async_connect(ep, [op](const error_code& e) {
      op->finished = true;
      op->done.set_value(e);
    });
  });
  uint64_t reg = ctx.onDone([op] {
    asio::post(forwardsIO(), [op] {
      error_code ignored;
      if (!op->finished) op->s.close(ignored);
    });
  });
  error_code result = connected.get();
  ctx.removeOnDone(reg);
  if (ctx.done()) return fail(*ctx.err());
  if (result) return fail(sysError(result));
  Conn c = std::move(op->s);
  // Off the forwards' I/O thread (where the system lets a socket leave the
  // thread that connected it; elsewhere an idle socket wakes no one anyway).
  if (auto native = c.release(ec); !ec) {
    c = Conn(carriedIO());
    c.assign(ep.protocol(), native, ec);
    if (ec) {
      platform::closeSocket(static_cast<std::intptr_t>(native));
      return fail(sysError(ec));
    }
  }
  // Blocking from here on: the copies read and write on threads of their own.
  c.native_non_blocking(false, ec);
  return c;
}

void acceptLoop(const Context& ctx, std::shared_ptr<ForwardListener> listener, ForwardTarget target, Logf logf,
                Clock& clock, std::shared_ptr<DialGate> gate) {
  const auto route = std::make_shared<const std::string>(
      sprintf("forward from %s to %s", listener->address(), target.name));
  std::string failing;  // the cause of the failed accepts in a row, logged once
  for (;;) {
    auto in = listener->accept();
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
      if (in->retryLater && !ctx.sleep(kAcceptRetryWait, clock)) return;
      continue;
    }
    failing.clear();
    auto conn = std::make_shared<Conn>(std::move(*in->conn));
    auto made = std::make_shared<std::optional<Conn>>(std::move(in->target));
    std::thread([ctx, route, target, logf, clock = &clock, gate, conn, made] {
      if (made->has_value()) {
        pipe(*conn, **made);
        return;
      }
      // Entering fails only when the runner is going away with its node.
      if (!gate->enter()) return;
      Result<Conn> dialled = [&] {
        auto [dctx, cancel] = withTimeout(ctx, target.dialTimeout, *clock);
        CancelGuard guard(cancel);
        return target.dial(dctx);
      }();
      if (!dialled) {
        if (dialled.error().is(ErrorKind::DeadlineExceeded) && !ctx.done()) {
          logf("%s: no answer within %s", *route, seconds(target.dialTimeout));
        } else {
          logf("%s: %v", *route, dialled.error());
        }
      }
      gate->leave();
      if (dialled) pipe(*conn, *dialled);
    }).detach();
  }
}

void pipe(Conn& a, Conn& b) {
  // Small writes (key presses, pings) go out at once on both legs; adopted
  // sockets that are not TCP refuse the option, which changes nothing.
  error_code ignored;
  a.set_option(tcp::no_delay(true), ignored);
  b.set_option(tcp::no_delay(true), ignored);
  std::thread back([&] { copyHalf(b, a); });
  copyHalf(a, b);
  back.join();
}

Result<void> Engine::applyForwards(const Context& ctx, runner& r, const Membership& m) {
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
  if (!node || !gate) return fail("not online");
  const std::string loopback = loopbackAddress(m.Slot);
  const Config& cfg = m.Config;

  std::vector<std::shared_ptr<ForwardListener>> listeners;
  std::vector<Forward> forwards;
  std::vector<std::string> problems;
  auto serve = [&](std::shared_ptr<ForwardListener> l, std::string target, DialFn dial) {
    ForwardTarget t{std::move(target), std::move(dial), opts_.forwardDialTimeout};
    std::thread([ctx, l, t = std::move(t), logf = logf_, clock = opts_.clock, gate] {
      acceptLoop(ctx, l, t, logf, *clock, gate);
    }).detach();
    listeners.push_back(std::move(l));
  };

  for (int64_t p : cfg.Ports.value_or(std::vector<int64_t>{})) {
    if (p < 1 || p > 65535) continue;
    const auto port = static_cast<uint16_t>(p);
    if (m.Role == "branch") {
      if (cfg.ServerAddress.empty()) continue;
      const auto local = static_cast<uint16_t>(p < 55535 ? p + 10000 : p);
      std::string listen = hostPort(loopback, local);
      auto l = listenHost(loopback, local);
      if (!l) {
        problems.push_back(sprintf("%s: %v", listen, l.error()));
        continue;
      }
      std::string target = hostPort(cfg.ServerAddress, p);
      std::string named = cfg.ServerName.empty() ? target : sprintf("%s (%s)", target, cfg.ServerName);
      serve(std::move(*l), named, [this, id = r.id, node, host = cfg.ServerAddress, port](const Context& c) -> Result<Conn> {
        // The portal's latest word counts, not the one these forwards were made with.
        auto now = membership(id);
        if (!now || now->Config.ServerOnline) return adoptSocket(TV_TRY(node->dial(c, host, port)));
        auto [sctx, cancel] = withTimeout(c, opts_.offlineDialTimeout, *opts_.clock);
        CancelGuard guard(cancel);
        auto s = node->dial(sctx, host, port);
        if (!s && s.error().is(ErrorKind::DeadlineExceeded) && !c.done()) {
          return fail(sprintf("no answer within %s, and the portal reports the main server offline",
                              seconds(opts_.offlineDialTimeout)));
        }
        return adoptSocket(TV_TRY(std::move(s)));
      });
      forwards.push_back(Forward{listen, sprintf("%s (%s)", target, cfg.ServerName)});
    } else if (m.Role == "server") {
      // The node connects to the service before it answers a branch, so a
      // stopped service refuses the branch at once.
      std::string target = hostPort("127.0.0.1", p);
      auto l = node->listen(port, target, kServiceTimeout);
      if (!l) {
        problems.push_back(sprintf("port %d: %v", p, l.error()));
        continue;
      }
      std::string own = ip.empty() ? sprintf(":%d", p) : hostPort(ip, p);
      serve(overlayListener(std::move(*l), own), target, nullptr);
      forwards.push_back(Forward{sprintf("private network :%d", p), target});
    }
  }

  {
    std::lock_guard lock(mu_);
    r.listeners = std::move(listeners);
    if (!forwards.empty()) r.status.Forwards = std::move(forwards);
  }
  if (problems.empty()) return {};
  std::string text;
  for (const auto& problem : problems) {
    if (!text.empty()) text += "; ";
    text += problem;
  }
  return fail(std::move(text));
}

void Engine::closeListeners(runner& r) {
  std::vector<std::shared_ptr<ForwardListener>> old;
  {
    std::lock_guard lock(mu_);
    old.swap(r.listeners);
    r.status.Forwards.reset();
  }
  for (auto& l : old) l->close();
}

}  // namespace tv
