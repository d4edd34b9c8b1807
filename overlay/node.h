// One overlay-network node per membership, behind an interface so that the
// engine can be tested with an in-process fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tv::overlay {

// A connected stream socket of the operating system (a file descriptor on
// POSIX, a SOCKET on Windows). Whoever holds it closes it.
using NativeSocket = std::intptr_t;
inline constexpr NativeSocket kNoSocket = -1;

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

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection; fails once the listener or its node is closed.
  virtual Result<NativeSocket> accept() = 0;
  virtual void close() = 0;
};

class Node {
 public:
  virtual ~Node() = default;
  // Connects to the overlay network; ends when ctx ends. A refused auth key
  // gives an error whose text holds "invalid key" or "already used".
  virtual Result<void> up(const Context& ctx) = 0;
  virtual Result<Addresses> addresses() = 0;
  virtual Result<std::unique_ptr<Listener>> listen(uint16_t port) = 0;
  virtual Result<NativeSocket> dial(const Context& ctx, std::string_view host, uint16_t port) = 0;
  // Logs the node out of the overlay network through its local client.
  virtual Result<void> logout(const Context& ctx) = 0;
  // Ends every pending call on the node; the node is unusable afterwards.
  virtual void close() = 0;
};

using NodeFactory = std::function<Result<std::unique_ptr<Node>>(NodeOptions)>;

}  // namespace tv::overlay
