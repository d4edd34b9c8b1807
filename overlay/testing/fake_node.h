// An in-process stand-in for the overlay node library, for unit tests.
// Tests script how bringing a node up goes and observe what was made.
//
// Connections are real: a node's overlay listener is a TCP listener on
// 127.0.0.1 (an ephemeral port) registered under the node's overlay address
// and port, and a dial from any node connects over loopback to whatever is
// registered under the address it names.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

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
    routes_[{ip, port}] = Route{loopbackPort, nullptr};
  }
  // Dials to (ip, port) hang until their context ends.
  void blackHole(const std::string& ip, uint16_t port) {
    std::lock_guard lock(mu_);
    routes_[{ip, port}] = Route{0, nullptr};
  }
  // Where on 127.0.0.1 the overlay address (ip, port) is served, if anywhere.
  std::optional<uint16_t> loopbackPort(const std::string& ip, uint16_t port) {
    std::lock_guard lock(mu_);
    auto it = routes_.find({ip, port});
    if (it == routes_.end() || it->second.loopbackPort == 0) return std::nullopt;
    return it->second.loopbackPort;
  }

  // Blocks (real time, bounded) until pred holds for the nodes made.
  bool waitFor(const std::function<bool(const std::vector<Made>&, int upCalls)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(made_, upCalls_); });
  }

 private:
  struct Listening;
  struct Route {
    uint16_t loopbackPort = 0;  // 0: a black hole
    Listening* owner = nullptr;   // the node's listener that registered it, if any
  };
  using RouteKey = std::pair<std::string, uint16_t>;

  // A node's overlay listener: a real loopback acceptor of its own. The
  // acceptor is only touched on the thread that waits in accept() (through
  // its own I/O context), so close() from any thread wakes that wait.
  struct Listening {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor{io};
    std::atomic<bool> closed = false;
    std::weak_ptr<FakeNetwork> net;
    RouteKey key;

    void close() {
      if (closed.exchange(true)) return;
      if (auto n = net.lock()) n->unroute(key, this);
      boost::asio::post(io, [this] {
        boost::system::error_code ignored;
        acceptor.close(ignored);
      });
    }
  };

  class FakeListener final : public Listener {
   public:
    explicit FakeListener(std::shared_ptr<Listening> l) : l_(std::move(l)) {}
    ~FakeListener() override { l_->close(); }
    Result<NativeSocket> accept() override {
      if (l_->closed) return fail("use of closed network connection");
      std::optional<Result<NativeSocket>> got;
      l_->acceptor.async_accept([&](const boost::system::error_code& ec, boost::asio::ip::tcp::socket s) {
        if (ec) {
          got = fail("use of closed network connection");
          return;
        }
        boost::system::error_code rec;
        NativeSocket h = static_cast<NativeSocket>(s.release(rec));
        if (rec) {
          got = fail(rec.message());
        } else {
          got = h;
        }
      });
      l_->io.restart();
      l_->io.run();
      return got ? *got : fail("use of closed network connection");
    }
    void close() override { l_->close(); }

   private:
    std::shared_ptr<Listening> l_;
  };

  void unroute(const RouteKey& key, Listening* owner) {
    std::lock_guard lock(mu_);
    auto it = routes_.find(key);
    if (it != routes_.end() && it->second.owner == owner) routes_.erase(it);
  }

  Result<std::unique_ptr<Listener>> listenAt(const std::string& ip, uint16_t port,
                                             std::vector<std::weak_ptr<Listening>>& mine) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    auto l = std::make_shared<Listening>();
    l->net = weak_from_this();
    l->key = {ip, port};
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    l->acceptor.open(ep.protocol(), ec);
    if (!ec) l->acceptor.bind(ep, ec);
    if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec.message());
    uint16_t local = l->acceptor.local_endpoint().port();
    {
      std::lock_guard lock(mu_);
      ++listenCalls_;
      if (routes_.count(l->key)) return fail("address already in use");
      routes_[l->key] = Route{local, l.get()};
      std::erase_if(mine, [](auto& w) { return w.expired(); });
      mine.push_back(l);
    }
    return std::unique_ptr<Listener>(new FakeListener(std::move(l)));
  }

  Result<NativeSocket> dialTo(const Context& ctx, std::string_view host, uint16_t port) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    std::optional<Route> route;
    {
      std::lock_guard lock(mu_);
      auto it = routes_.find({std::string(host), port});
      if (it != routes_.end()) route = it->second;
    }
    if (ctx.done()) return fail(*ctx.err());
    if (!route) return fail("connection refused");
    if (route->loopbackPort == 0) {
      ctx.wait();
      return fail(*ctx.err());
    }
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), route->loopbackPort), ec);
    if (ec) return fail(ec.message());
    NativeSocket h = static_cast<NativeSocket>(s.release(ec));
    if (ec) return fail(ec.message());
    return h;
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
    Result<std::unique_ptr<Listener>> listen(uint16_t port) override {
      if (closed_) return fail("node closed");
      return net_->listenAt(ipv4(n_), port, listeners_);
    }
    Result<NativeSocket> dial(const Context& ctx, std::string_view host, uint16_t port) override {
      if (closed_) return fail("node closed");
      return net_->dialTo(ctx, host, port);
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
      std::vector<std::shared_ptr<Listening>> open;
      {
        std::lock_guard lock(net_->mu_);
        for (auto& w : listeners_) {
          if (auto l = w.lock()) open.push_back(std::move(l));
        }
        listeners_.clear();
        net_->made_[n_].closed = true;
        net_->cv_.notify_all();
      }
      for (auto& l : open) l->close();
    }

   private:
    std::shared_ptr<FakeNetwork> net_;
    int n_;
    std::atomic<bool> closed_ = false;
    std::vector<std::weak_ptr<Listening>> listeners_;  // guarded by net_->mu_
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
};

}  // namespace tv::overlay::testing
