// An in-process stand-in for the overlay node library, for unit tests.
// Tests script how bringing a node up goes and observe what was made.
//
// Connections are real loopback TCP connections, and they behave as the
// library's do: a node's listener connects to its target first and turns the
// dialler away when the target refuses; every connection runs through a relay
// of the network that ends when either node involved is closed, and so do a
// node's local listeners.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "base/format.h"
#include "overlay/node.h"

namespace tv::overlay::testing {

class FakeNetwork : public std::enable_shared_from_this<FakeNetwork> {
 public:
  // How `up` goes for a node (the n-th made, counting from 0). Default: at once, fine.
  using UpScript = std::function<Result<void>(const Context& ctx, const NodeOptions& node, int n)>;

  struct Made {
    NodeOptions options;
    bool closed = false;
    bool loggedOut = false;
  };

  void setUp(UpScript s) {
    std::lock_guard lock(mu_);
    up_ = std::move(s);
  }
  // How a log-out goes after it is recorded. Default: at once, fine.
  using LogoutScript = std::function<Result<void>(const Context& ctx)>;
  void setLogout(LogoutScript s) {
    std::lock_guard lock(mu_);
    logout_ = std::move(s);
  }
  // How often the nodes were asked to listen on the overlay network.
  int listenCalls() {
    std::lock_guard lock(mu_);
    return listenCalls_;
  }

  NodeFactory factory() {
    return [self = shared_from_this()](NodeOptions o) -> Result<std::unique_ptr<Node>> {
      return self->make(std::move(o));
    };
  }

  // Every node made so far.
  std::vector<Made> made() {
    std::lock_guard lock(mu_);
    return made_;
  }
  int upCalls() {
    std::lock_guard lock(mu_);
    return upCalls_;
  }
  // The overlay IPv4 address of the n-th node made.
  static std::string ipv4(int n) { return sprintf("100.64.0.%d", n + 1); }

  // Makes (ip, port) of the overlay network lead to 127.0.0.1:loopbackPort,
  // so that a plain test server can stand in for a node.
  void serve(const std::string& ip, uint16_t port, uint16_t loopbackPort) {
    std::lock_guard lock(mu_);
    routes_[{ip, port}] = Route{loopbackPort, nullptr, -1};
  }
  // Dials to (ip, port) hang until their context ends.
  void blackHole(const std::string& ip, uint16_t port) {
    std::lock_guard lock(mu_);
    routes_[{ip, port}] = Route{};
  }
  // Dials (ip, port) as a device of the network that no test node stands for.
  Result<NativeSocket> connect(const std::string& ip, uint16_t port) {
    return dialTo(Context::background(), ip, port, -1);
  }
  // Marks the device at ip offline (or online again): dials to it fail at once.
  void setOffline(const std::string& ip, bool offline) {
    std::lock_guard lock(mu_);
    if (offline) {
      offline_.insert(ip);
    } else {
      offline_.erase(ip);
    }
  }

  // Blocks (real time, bounded) until pred holds for the nodes made.
  bool waitFor(const std::function<bool(const std::vector<Made>&, int upCalls)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(made_, upCalls_); });
  }

 private:
  using tcp = boost::asio::ip::tcp;
  using RouteKey = std::pair<std::string, uint16_t>;

  // Sockets of the network's own, which may outlive the test's objects.
  static boost::asio::io_context& io() {
    static auto* c = new boost::asio::io_context;
    return *c;
  }

  // Copies between two sockets of the network both ways, passing the end of
  // each direction on; abort() ends both at once, as closing a node does.
  struct Relay : std::enable_shared_from_this<Relay> {
    Relay(tcp::socket x, tcp::socket y) : a(std::move(x)), b(std::move(y)) {}
    tcp::socket a, b;
    std::mutex mu;  // closing against aborting
    int running = 2;

    void start() {
      std::thread([self = shared_from_this()] { self->copy(self->a, self->b); }).detach();
      std::thread([self = shared_from_this()] { self->copy(self->b, self->a); }).detach();
    }
    void copy(tcp::socket& from, tcp::socket& to) {
      char buf[16 * 1024];
      for (;;) {
        boost::system::error_code ec;
        size_t n = from.read_some(boost::asio::buffer(buf), ec);
        if (n) boost::asio::write(to, boost::asio::buffer(buf, n), ec);
        if (ec) break;
      }
      boost::system::error_code ignored;
      std::lock_guard lock(mu);
      to.shutdown(tcp::socket::shutdown_send, ignored);
      if (--running == 0) {
        a.close(ignored);
        b.close(ignored);
      }
    }
    void abort() {
      boost::system::error_code ignored;
      std::lock_guard lock(mu);
      if (running == 0) return;
      a.shutdown(tcp::socket::shutdown_both, ignored);
      b.shutdown(tcp::socket::shutdown_both, ignored);
    }
  };

  // A node's listener: why it turned connections away waits here.
  struct Listening {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queue;
    bool closed = false;
    tcp::endpoint target;
    std::weak_ptr<FakeNetwork> net;
    RouteKey key;

    void push(std::string refused) {
      std::lock_guard lock(mu);
      if (closed) return;
      queue.push_back(std::move(refused));
      cv.notify_all();
    }
    void close() {
      {
        std::lock_guard lock(mu);
        if (closed) return;
        closed = true;
        queue.clear();
        cv.notify_all();
      }
      if (auto n = net.lock()) n->unroute(key, this);
    }
  };

  struct Route {
    uint16_t loopbackPort = 0;  // a plain server on 127.0.0.1; 0: a black hole
    std::shared_ptr<Listening> listening;  // or a node's listener
    int owner = -1;                         // the node that listens, if any
  };

  class FakeListener final : public Listener {
   public:
    explicit FakeListener(std::shared_ptr<Listening> l) : l_(std::move(l)) {}
    ~FakeListener() override { l_->close(); }
    Result<std::string> refused() override {
      std::unique_lock lock(l_->mu);
      l_->cv.wait(lock, [&] { return l_->closed || !l_->queue.empty(); });
      if (l_->closed) return fail("use of closed network connection");
      std::string why = std::move(l_->queue.front());
      l_->queue.pop_front();
      return why;
    }
    void close() override { l_->close(); }

   private:
    std::shared_ptr<Listening> l_;
  };

  // The I/O thread that local listeners wait on, so that closing one from
  // any thread wakes its accept.
  static boost::asio::io_context& acceptIO() {
    static auto* c = [] {
      auto* io = new boost::asio::io_context;
      auto work = std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io->get_executor());
      std::thread([io, work] { io->run(); }).detach();
      return io;
    }();
    return *c;
  }

  struct FakeLocalConn final : LocalConn {
    explicit FakeLocalConn(tcp::socket s) : sock(std::move(s)) {}
    tcp::socket sock;  // closed once carried
  };

  // A node's listener on this machine; the acceptor is only ever touched on acceptIO's thread.
  struct LocalListening {
    explicit LocalListening(tcp::acceptor a) : acc(std::move(a)) {}
    tcp::acceptor acc;
    bool closed = false;  // on the I/O thread only
    std::weak_ptr<FakeNetwork> net;

    void close() {
      auto done = std::make_shared<std::promise<void>>();
      auto finished = done->get_future();
      boost::asio::post(acceptIO(), [this, done] {
        closed = true;
        boost::system::error_code ignored;
        acc.close(ignored);
        done->set_value();
      });
      finished.wait();
    }
  };

  class FakeLocalListener final : public LocalListener {
   public:
    explicit FakeLocalListener(std::shared_ptr<LocalListening> l) : l_(std::move(l)) {}
    ~FakeLocalListener() override { l_->close(); }
    Result<LocalAccepted> accept() override {
      auto done = std::make_shared<std::promise<std::pair<boost::system::error_code, tcp::socket>>>();
      auto result = done->get_future();
      auto l = l_;
      boost::asio::post(acceptIO(), [l, done] {
        if (l->closed) {
          done->set_value({boost::asio::error::operation_aborted, tcp::socket(io())});
          return;
        }
        l->acc.async_accept(io(), [done](const boost::system::error_code& ec, tcp::socket s) {
          done->set_value({ec, std::move(s)});
        });
      });
      auto [ec, s] = result.get();
      if (ec == boost::asio::error::operation_aborted) return fail("use of closed network connection");
      if (ec) return LocalAccepted{.failed = ec.message()};
      return LocalAccepted{.conn = std::make_unique<FakeLocalConn>(std::move(s))};
    }
    void close() override { l_->close(); }

   private:
    std::shared_ptr<LocalListening> l_;
  };

  Result<std::unique_ptr<LocalListener>> listenLocalAt(int n, const std::string& host, uint16_t port) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return fail(sprintf("not an IP address: %q", host));
    tcp::endpoint ep(addr, port);
    tcp::acceptor acc(acceptIO());
    acc.open(ep.protocol(), ec);
#ifndef _WIN32
    // As the library listens: a port whose old connections linger can be listened on again.
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec.message());
    auto l = std::make_shared<LocalListening>(std::move(acc));
    l->net = weak_from_this();
    std::lock_guard lock(mu_);
    locals_[n].push_back(l);
    return std::unique_ptr<LocalListener>(new FakeLocalListener(std::move(l)));
  }

  void unroute(const RouteKey& key, Listening* owner) {
    std::lock_guard lock(mu_);
    auto it = routes_.find(key);
    if (it != routes_.end() && it->second.listening.get() == owner) routes_.erase(it);
  }

  // A connected pair of loopback TCP sockets.
  static Result<std::pair<tcp::socket, tcp::socket>> socketPair() {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    tcp::acceptor acc(io());
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    acc.open(ep.protocol(), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(1, ec);
    tcp::socket x(io()), y(io());
    if (!ec) x.connect(acc.local_endpoint(), ec);
    if (!ec) acc.accept(y, ec);
    if (ec) return fail(ec.message());
    return std::pair<tcp::socket, tcp::socket>(std::move(x), std::move(y));
  }

  static NativeSocket release(tcp::socket& s) {
    boost::system::error_code ec;
    return static_cast<NativeSocket>(s.release(ec));
  }

  // Starts a relay that ends when node a or node b (-1: none) closes.
  void relay(tcp::socket x, tcp::socket y, int a, int b) {
    auto r = std::make_shared<Relay>(std::move(x), std::move(y));
    {
      std::lock_guard lock(mu_);
      for (int n : {a, b}) {
        if (n >= 0) relays_[n].push_back(r);
      }
    }
    r->start();
  }

  // The far end of a connection to (host, port) of the network: a node's
  // target, connected before the dial is answered, or a plain test server.
  Result<tcp::socket> peerOf(const Context& ctx, std::string_view host, uint16_t port, int& owner) {
    namespace asio = boost::asio;
    std::optional<Route> route;
    {
      std::lock_guard lock(mu_);
      if (offline_.count(std::string(host))) return fail(std::string(kOfflineText));
      auto it = routes_.find({std::string(host), port});
      if (it != routes_.end()) route = it->second;
    }
    if (ctx.done()) return fail(*ctx.err());
    if (!route) return fail("connection refused");
    if (!route->listening && route->loopbackPort == 0) {
      ctx.wait();
      return fail(*ctx.err());
    }
    owner = route->owner;
    boost::system::error_code ec;
    tcp::socket peer(io());
    if (route->listening) {
      // The listening node connects to its target before it answers.
      peer.connect(route->listening->target, ec);
      if (ec) {
        // In the library's words.
        bool refused = ec == boost::asio::error::connection_refused;
        route->listening->push(refused ? "connection refused" : ec.message());
        return fail("connection refused");
      }
    } else {
      peer.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), route->loopbackPort), ec);
      if (ec) return fail(ec.message());
    }
    return peer;
  }

  Result<NativeSocket> dialTo(const Context& ctx, std::string_view host, uint16_t port, int from) {
    int owner = -1;
    auto peer = TV_TRY(peerOf(ctx, host, port, owner));
    auto mine = TV_TRY(socketPair());
    relay(std::move(mine.second), std::move(peer), from, owner);
    return release(mine.first);
  }

  Result<void> dialInto(const Context& ctx, LocalConn& conn, std::string_view host, uint16_t port, int from) {
    int owner = -1;
    auto peer = TV_TRY(peerOf(ctx, host, port, owner));
    relay(std::move(static_cast<FakeLocalConn&>(conn).sock), std::move(peer), from, owner);
    return {};
  }

  Result<std::unique_ptr<Listener>> listenAt(int n, uint16_t port, const std::string& target) {
    namespace asio = boost::asio;
    auto colon = target.rfind(':');
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(target.substr(0, colon == std::string::npos ? 0 : colon), ec);
    if (ec || colon == std::string::npos) return fail(sprintf("not an address and port: %q", target));
    auto l = std::make_shared<Listening>();
    l->net = weak_from_this();
    l->key = {ipv4(n), port};
    l->target = tcp::endpoint(addr, static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
    std::lock_guard lock(mu_);
    ++listenCalls_;
    if (routes_.count(l->key)) return fail("address already in use");
    routes_[l->key] = Route{0, l, n};
    listening_[n].push_back(l);
    return std::unique_ptr<Listener>(new FakeListener(std::move(l)));
  }

  // Ends every listener and carried connection of node n.
  void closeNode(int n) {
    std::vector<std::weak_ptr<Listening>> ls;
    std::vector<std::weak_ptr<Relay>> rs;
    std::vector<std::weak_ptr<LocalListening>> locals;
    {
      std::lock_guard lock(mu_);
      ls.swap(listening_[n]);
      rs.swap(relays_[n]);
      locals.swap(locals_[n]);
      made_[n].closed = true;
      cv_.notify_all();
    }
    for (auto& w : ls) {
      if (auto l = w.lock()) l->close();
    }
    for (auto& w : rs) {
      if (auto r = w.lock()) r->abort();
    }
    for (auto& w : locals) {
      if (auto l = w.lock()) l->close();
    }
  }

  class FakeNode final : public Node {
   public:
    FakeNode(std::shared_ptr<FakeNetwork> net, int n) : net_(std::move(net)), n_(n) {}
    ~FakeNode() override { close(); }

    Result<void> up(const Context& ctx) override {
      UpScript s;
      NodeOptions options;
      {
        std::lock_guard lock(net_->mu_);
        ++net_->upCalls_;
        s = net_->up_;
        options = net_->made_[n_].options;
        net_->cv_.notify_all();
      }
      if (s) return s(ctx, options, n_);
      return {};
    }
    Result<Addresses> addresses() override {
      return Addresses{ipv4(n_), sprintf("fd7a:115c:a1e0::%d", n_ + 1)};
    }
    // The target's time limit is not kept: a loopback target answers at once.
    Result<std::unique_ptr<Listener>> listen(uint16_t port, const std::string& target, Duration) override {
      if (closed_) return fail("node closed");
      return net_->listenAt(n_, port, target);
    }
    Result<std::unique_ptr<LocalListener>> listenLocal(const std::string& host, uint16_t port) override {
      if (closed_) return fail("node closed");
      return net_->listenLocalAt(n_, host, port);
    }
    Result<NativeSocket> dial(const Context& ctx, std::string_view host, uint16_t port) override {
      if (closed_) return fail("node closed");
      return net_->dialTo(ctx, host, port, n_);
    }
    Result<void> dialInto(const Context& ctx, LocalConn& conn, std::string_view host, uint16_t port) override {
      if (closed_) return fail("node closed");
      return net_->dialInto(ctx, conn, host, port, n_);
    }
    Result<void> logout(const Context& ctx) override {
      LogoutScript s;
      {
        std::lock_guard lock(net_->mu_);
        net_->made_[n_].loggedOut = true;
        net_->cv_.notify_all();
        s = net_->logout_;
      }
      if (s) return s(ctx);
      return {};
    }
    void close() override {
      closed_ = true;
      net_->closeNode(n_);
    }

   private:
    std::shared_ptr<FakeNetwork> net_;
    int n_;
    std::atomic<bool> closed_ = false;
  };

  Result<std::unique_ptr<Node>> make(NodeOptions o) {
    std::lock_guard lock(mu_);
    int n = static_cast<int>(made_.size());
    made_.push_back(Made{std::move(o)});
    cv_.notify_all();
    return std::unique_ptr<Node>(new FakeNode(shared_from_this(), n));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  UpScript up_;
  LogoutScript logout_;
  int listenCalls_ = 0;
  std::vector<Made> made_;
  int upCalls_ = 0;
  std::map<RouteKey, Route> routes_;
  std::set<std::string> offline_;
  std::map<int, std::vector<std::weak_ptr<Listening>>> listening_;
  std::map<int, std::vector<std::weak_ptr<Relay>>> relays_;
  std::map<int, std::vector<std::weak_ptr<LocalListening>>> locals_;
};

}  // namespace tv::overlay::testing
