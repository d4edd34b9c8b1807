// An in-process stand-in for the overlay node library, for unit tests.
// Tests script how bringing a node up goes and observe what was made.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
  // Blocks (real time, bounded) until pred holds for the nodes made.
  bool waitFor(const std::function<bool(const std::vector<Made>&, int upCalls)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(made_, upCalls_); });
  }

 private:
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
      return Addresses{sprintf("100.64.0.%d", n_ + 1), sprintf("fd7a:115c:a1e0::%d", n_ + 1)};
    }
    Result<std::unique_ptr<Listener>> listen(uint16_t) override { return fail("not supported by the fake"); }
    Result<NativeSocket> dial(const Context&, std::string_view, uint16_t) override {
      return fail("not supported by the fake");
    }
    Result<void> logout(const Context&) override {
      std::lock_guard lock(net_->mu_);
      net_->made_[n_].loggedOut = true;
      net_->cv_.notify_all();
      return {};
    }
    void close() override {
      std::lock_guard lock(net_->mu_);
      net_->made_[n_].closed = true;
      net_->cv_.notify_all();
    }

   private:
    std::shared_ptr<FakeNetwork> net_;
    int n_;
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
  std::vector<Made> made_;
  int upCalls_ = 0;
};

}  // namespace tv::overlay::testing
