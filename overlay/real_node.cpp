// The C++ side of the node library. Every blocking call of the library takes
// a cancellation handle that is cancelled when the caller's context ends, so
// a deadline or a stop ends the call at once; the context's own error is then
// returned, as for every other wait of the agent.
#include "overlay/real_node.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include "libtvoverlay.h"

namespace tv::overlay {
namespace {

// Takes a text the library allocated.
std::string take(char* s) {
  if (!s) return {};
  std::string out(s);
  tvo_free(s);
  return out;
}

// A cancellation handle of the library tied to a context for one call.
class Call {
 public:
  explicit Call(const Context& ctx) : ctx_(ctx), id_(tvo_call_new()) {
    int64_t id = id_;
    reg_ = ctx_.onDone([id] { tvo_call_cancel(id); });
  }
  ~Call() {
    ctx_.removeOnDone(reg_);
    tvo_call_free(id_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  int64_t id() const { return id_; }

  // The library's error, or the context's own when the context ended.
  Error error(std::string text) const {
    if (auto e = ctx_.err()) return *e;
    return Error(std::move(text));
  }

 private:
  const Context& ctx_;
  int64_t id_;
  uint64_t reg_;
};

// The library wants writable C strings.
char* cstr(std::string& s) { return s.data(); }

class RealListener final : public Listener {
 public:
  explicit RealListener(int64_t id) : id_(id) {}
  ~RealListener() override { close(); }

  Result<std::string> refused() override {
    int64_t id = id_.load();
    if (id == 0) return fail("use of closed network connection");
    char* why = nullptr;
    int r = tvo_listener_refused(id, &why);
    if (r < 0) return fail(take(why));
    return take(why);
  }

  void close() override {
    if (int64_t id = id_.exchange(0)) tvo_listener_close(id);
  }

 private:
  std::atomic<int64_t> id_;
};

class RealLocalConn final : public LocalConn {
 public:
  explicit RealLocalConn(int64_t id) : id(id) {}
  // Nothing happens when the node carries it already.
  ~RealLocalConn() override { tvo_pending_close(id); }
  const int64_t id;
};

class RealLocalListener final : public LocalListener {
 public:
  explicit RealLocalListener(int64_t id) : id_(id) {}
  ~RealLocalListener() override { close(); }

  Result<LocalAccepted> accept() override {
    int64_t id = id_.load();
    if (id == 0) return fail("use of closed network connection");
    char* err = nullptr;
    int64_t c = tvo_local_accept(id, &err);
    if (c == -2) return LocalAccepted{.failed = take(err)};
    if (c < 0) return fail(take(err));
    return LocalAccepted{.conn = std::make_unique<RealLocalConn>(c)};
  }

  void close() override {
    if (int64_t id = id_.exchange(0)) tvo_local_close(id);
  }

 private:
  std::atomic<int64_t> id_;
};

class RealNode final : public Node {
 public:
  explicit RealNode(NodeOptions o) : options_(std::move(o)) {
    id_ = tvo_node_new(cstr(options_.stateDir), cstr(options_.hostname), cstr(options_.authKey),
                       cstr(options_.controlURL), &RealNode::logLine, this);
  }
  ~RealNode() override { close(); }

  Result<void> up(const Context& ctx) override {
    Call call(ctx);
    std::string err = take(tvo_node_up(id(), call.id()));
    if (!err.empty() || ctx.done()) return fail(call.error(std::move(err)));
    return {};
  }

  Result<Addresses> addresses() override {
    char* v4 = nullptr;
    char* v6 = nullptr;
    std::string err = take(tvo_node_addresses(id(), &v4, &v6));
    if (!err.empty()) return fail(std::move(err));
    return Addresses{take(v4), take(v6)};
  }

  Result<std::unique_ptr<Listener>> listen(uint16_t port, const std::string& target,
                                           Duration targetTimeout) override {
    char* err = nullptr;
    std::string t = target;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(targetTimeout).count();
    int64_t l = tvo_node_listen(id(), port, cstr(t), ms, &err);
    if (l == 0) return fail(take(err));
    return std::unique_ptr<Listener>(new RealListener(l));
  }

  Result<NativeSocket> dial(const Context& ctx, std::string_view host, uint16_t port) override {
    Call call(ctx);
    std::string h(host);
    char* err = nullptr;
    int64_t s = tvo_node_dial(id(), cstr(h), port, call.id(), &err);
    if (s < 0) return fail(call.error(take(err)));
    return static_cast<NativeSocket>(s);
  }

  Result<std::unique_ptr<LocalListener>> listenLocal(const std::string& host, uint16_t port) override {
    char* err = nullptr;
    std::string h = host;
    int64_t l = tvo_node_listen_local(id(), cstr(h), port, &err);
    if (l == 0) return fail(take(err));
    return std::unique_ptr<LocalListener>(new RealLocalListener(l));
  }

  Result<void> dialInto(const Context& ctx, LocalConn& conn, std::string_view host, uint16_t port) override {
    Call call(ctx);
    std::string h(host);
    char* err = nullptr;
    int r = tvo_node_dial_into(id(), cstr(h), port, call.id(), static_cast<RealLocalConn&>(conn).id, &err);
    if (r < 0) return fail(call.error(take(err)));
    return {};
  }

  Result<void> logout(const Context& ctx) override {
    Call call(ctx);
    std::string err = take(tvo_node_logout(id(), call.id()));
    if (!err.empty()) return fail(call.error(std::move(err)));
    return {};
  }

  void close() override {
    // The library ends the node's connections and waits (up to a second)
    // for their peers to learn of it before it stops the node. After this
    // returns it calls logLine no more.
    if (int64_t id = id_.exchange(0)) tvo_node_close(id);
  }

 private:
  // 0 once closed: the library then answers "overlay node closed".
  int64_t id() const { return id_.load(); }

  static void logLine(void* self, const char* line, size_t len) {
    auto* n = static_cast<RealNode*>(self);
    if (n->options_.userLog) n->options_.userLog(std::string_view(line, len));
  }

  NodeOptions options_;
  std::atomic<int64_t> id_{0};
};

}  // namespace

Result<std::unique_ptr<Node>> makeRealNode(NodeOptions options) {
  if (options.stateDir.empty()) return fail("the overlay node needs a state directory");
  if (options.controlURL.empty()) return fail("the overlay node needs a coordination server");
  return std::unique_ptr<Node>(new RealNode(std::move(options)));
}

NodeFactory realNodeFactory() { return &makeRealNode; }

}  // namespace tv::overlay
