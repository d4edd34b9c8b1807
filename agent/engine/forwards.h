// Port forwards: on a branch from the membership's loopback address to the
// main server over the overlay network, on the main server from the overlay
// network to 127.0.0.1.
#pragma once

#include <string>

namespace tv {

class ForwardListener {
 public:
  virtual ~ForwardListener() = default;
  // Ends the accept loop; connections being carried go on.
  virtual void close() = 0;
  // Where it listens, for log lines.
  virtual std::string address() const = 0;
};

}  // namespace tv
