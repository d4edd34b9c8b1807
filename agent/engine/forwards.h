// Port forwards: on a branch from the membership's loopback address to the
// main server over the overlay network, on the main server from the overlay
// network to 127.0.0.1.
//
// Every listener has a thread that accepts; every accepted connection a
// thread that dials the target and then copies one direction while a second
// thread copies the other. On the main server the overlay node connects to
// the local service before it answers a branch at all, so that a stopped
// service refuses the branch at once (and its reachability test fails)
// instead of a connection that is accepted and then closed. Connections are blocking Asio sockets; the
// acceptors and dials wait on one shared I/O thread so that closing a listener
// or ending a dial's context wakes them at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "overlay/node.h"

namespace tv {

// One carried connection, host or overlay alike.
using Conn = boost::asio::ip::tcp::socket;
// Makes the connection to a forward's target under a context.
using DialFn = std::function<Result<Conn>(const Context& ctx)>;

// The I/O context that every forward's sockets belong to; one thread runs it
// for the life of the process.
boost::asio::io_context& forwardsIO();

// What a listener's accept gives: a connection (with its target's, when the
// listener connected to the target first), or why none came this time.
struct Incoming {
  std::optional<Conn> conn;
  std::optional<Conn> target;
  std::optional<Error> failed;  // a connection turned away, or a failed accept
  bool retryLater = false;      // with failed: accepting again at once would fail again
};

class ForwardListener {
 public:
  virtual ~ForwardListener() = default;
  // Waits for the next connection; fails only once the listener is closed.
  virtual Result<Incoming> accept() = 0;
  // Ends the accept loop at once; connections being carried go on. Any thread.
  virtual void close() = 0;
  // Where it listens, for log lines.
  virtual const std::string& address() const = 0;
};

// Listens for TCP on a host address ("127.0.0.2", 13389).
Result<std::shared_ptr<ForwardListener>> listenHost(const std::string& host, uint16_t port);
// Serves an overlay node's listener, which connects to the target itself;
// `address` names it in log lines.
std::shared_ptr<ForwardListener> overlayListener(std::unique_ptr<overlay::Listener> l, std::string address);

// Takes over a connected socket handle of the operating system.
Result<Conn> adoptSocket(overlay::NativeSocket s);
// Connects to a host TCP address; ends with the context's error when ctx ends first.
Result<Conn> dialHost(const Context& ctx, const std::string& host, uint16_t port);

// Counts the connections that are dialling (and logging a failed dial), so
// that the node they dial through is closed only once none is left.
class DialGate {
 public:
  // False once retired: the connection is dropped without a word.
  bool enter();
  void leave();
  // Lets no one in any more and waits for those inside.
  void retire();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool retired_ = false;
};

// How long a failed accept (out of descriptors, say) waits before the next.
inline constexpr Duration kAcceptRetryWait = std::chrono::milliseconds(250);

// Where a forward leads and how it gets there.
struct ForwardTarget {
  std::string name;  // for log lines: "100.64.0.2:3389 (Main PC)"
  DialFn dial;       // not called for connections that come with their target
  Duration dialTimeout;
};

// Serves one listener until it is closed: each connection gets a thread that
// dials the target under its time-out from ctx and then pipes the two. A
// failed dial is logged as "forward from <listen address> to <target>: <cause>".
// A failed accept is logged and retried after kAcceptRetryWait.
void acceptLoop(const Context& ctx, std::shared_ptr<ForwardListener> listener, ForwardTarget target, Logf logf,
                Clock& clock, std::shared_ptr<DialGate> gate);

// Copies bytes both ways until both directions have ended. A direction that
// ends passes the end on by shutting the sending side of its destination.
void pipe(Conn& a, Conn& b);

}  // namespace tv
