// One overlay-network node per membership, behind an interface so that the
// engine can be tested with an in-process fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tv::overlay {

// A connected stream socket of the operating system (a file descriptor on
// POSIX, a SOCKET on Windows). Whoever holds it closes it.
using NativeSocket = std::intptr_t;

struct NodeOptions {
  std::string stateDir;     // where the node keeps its identity
  std::string hostname;     // the name it registers under
  std::string authKey;      // one-time key; empty once used
  std::string controlURL;   // the coordination server
  // Lines the node library means for the user; its detailed log is dropped.
  std::function<void(std::string_view line)> userLog;
};

struct Addresses {
  std::string ipv4;
  std::string ipv6;
};

// Serves an overlay port: the connections it answers are carried by the node
// itself, only the ones turned away reach the caller.
class Listener {
 public:
  virtual ~Listener() = default;
  // Waits until a connection is turned away and tells why; fails once the
  // listener or its node is closed.
  virtual Result<std::string> refused() = 0;
  virtual void close() = 0;
};

// A connection accepted on this machine that waits to be carried to a device
// of the overlay network. Destroying it closes it unless it was carried.
class LocalConn {
 public:
  virtual ~LocalConn() = default;
};

// What a local listener's accept gives: a connection, or why accepting
// failed this time (out of descriptors, say; the next accept may go through).
struct LocalAccepted {
  std::unique_ptr<LocalConn> conn;
  std::string failed;
};

class LocalListener {
 public:
  virtual ~LocalListener() = default;
  // Waits for the next connection; fails once the listener or its node is closed.
  virtual Result<LocalAccepted> accept() = 0;
  virtual void close() = 0;
};

// Dials to a device that the node knows to be offline fail at once with this text.
inline constexpr std::string_view kOfflineText = "the device is offline";

class Node {
 public:
  virtual ~Node() = default;
  // Connects to the overlay network; ends when ctx ends. A refused auth key
  // gives an error whose text holds "invalid key" or "already used".
  virtual Result<void> up(const Context& ctx) = 0;
  virtual Result<Addresses> addresses() = 0;
  // Serves an overlay TCP port for a TCP address of this machine (`target`,
  // "127.0.0.1:3389"). A new connection is answered only once the target has
  // accepted one of its own within targetTimeout, and the node then carries
  // the two; otherwise the device that dialled gets a reset at once, and the
  // listener's refused() tells why.
  virtual Result<std::unique_ptr<Listener>> listen(uint16_t port, const std::string& target,
                                                   Duration targetTimeout) = 0;
  // Listens on a TCP address of this machine ("127.0.0.2", 13389) for
  // connections to carry to a device with dialInto. It closes with the node.
  virtual Result<std::unique_ptr<LocalListener>> listenLocal(const std::string& host, uint16_t port) = 0;
  // Connects to a TCP port of a device of the overlay network; ends when ctx
  // ends. A device known to be offline fails at once (kOfflineText).
  virtual Result<NativeSocket> dial(const Context& ctx, std::string_view host, uint16_t port) = 0;
  // Dials as dial does and then carries conn (from this node's local
  // listener) to the device until both directions have ended or the node
  // closes. On failure conn stays the caller's.
  virtual Result<void> dialInto(const Context& ctx, LocalConn& conn, std::string_view host, uint16_t port) = 0;
  // Logs the node out of the overlay network through its local client.
  virtual Result<void> logout(const Context& ctx) = 0;
  // Ends every pending call on the node; the node is unusable afterwards.
  virtual void close() = 0;
};

using NodeFactory = std::function<Result<std::unique_ptr<Node>>(NodeOptions)>;

}  // namespace tv::overlay
