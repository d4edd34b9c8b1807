// Port forwards: on a branch from the membership's loopback address to the
// main server over the overlay network, on the main server from the overlay
// network to 127.0.0.1.
//
// The overlay node carries every connection itself, on both sides: no byte
// of a carried connection passes through the agent's own threads. What stays
// here is deciding and telling: every listener has a thread that accepts (on
// a branch) or hears of refusals (on a main server); a branch's connection
// gets a thread while the node dials the main server for it, under the
// forward's deadline, and the failed dials are logged. On the main server the
// node connects to the local service before it answers a branch at all, so
// that a stopped service refuses the branch at once (and its reachability
// test fails) instead of a connection that is accepted and then closed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "overlay/node.h"

namespace tv {

// Carries a connection accepted on a branch to the forward's target under a context.
using CarryFn = std::function<Result<void>(const Context& ctx, overlay::LocalConn& conn)>;

// What a listener's accept gives: a connection to carry, or why none came
// this time (a connection turned away, or a failed accept).
struct Incoming {
  std::unique_ptr<overlay::LocalConn> conn;
  std::optional<Error> failed;
  bool retryLater = false;  // with failed: accepting again at once would fail again
};

class ForwardListener {
 public:
  virtual ~ForwardListener() = default;
  // Waits for the next connection or failure; fails only once the listener is closed.
  virtual Result<Incoming> accept() = 0;
  // Ends the accept loop at once; connections being carried go on. Any thread.
  virtual void close() = 0;
  // Where it listens, for log lines.
  virtual const std::string& address() const = 0;
};

// A branch's listener on this machine, whose connections the node carries
// once they are dialled; `address` names it in log lines.
std::shared_ptr<ForwardListener> localListener(std::unique_ptr<overlay::LocalListener> l, std::string address);
// A main server's overlay listener: the node connects to the target and
// carries the connections itself, so accept() gives only the refusals.
std::shared_ptr<ForwardListener> overlayListener(std::unique_ptr<overlay::Listener> l, std::string address);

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
  CarryFn carry;
  Duration dialTimeout;
};

// Serves one listener until it is closed: each connection gets a thread that
// has it carried to the target under the dial's time-out from ctx. A failed
// dial or a refusal is logged as "forward from <listen address> to <target>:
// <cause>"; a failed accept is logged and retried after kAcceptRetryWait.
void acceptLoop(const Context& ctx, std::shared_ptr<ForwardListener> listener, ForwardTarget target, Logf logf,
                Clock& clock, std::shared_ptr<DialGate> gate);

}  // namespace tv
