// The TLS side of the test portal: a process that accepts TLS on a loopback
// port and relays each connection to the plain HTTP server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace tv::testportal {

class TlsFront {
 public:
  virtual ~TlsFront() = default;
  virtual uint16_t port() const = 0;
  virtual std::string caFile() const = 0;
};

// pickPort gives a free loopback port to try.
Result<std::unique_ptr<TlsFront>> startTlsFront(uint16_t backendPort, bool untrusted,
                                                const std::function<uint16_t()>& pickPort);

void setCertFileVariable(const std::string& path);

}  // namespace tv::testportal
