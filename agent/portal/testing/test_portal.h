// A stand-in portal for tests: HTTPS on loopback with certificates of a CA
// made for the tests, answering each path as the test scripts it and keeping
// every request it received.
//
//   auto portal = TestPortal::start().value();
//   portal->trustInThisProcess();  // SSL_CERT_FILE names its CA
//   portal->on("/api/agent/heartbeat", Reply{.status = 410});
//   ... client requests to portal->url() + "/api/agent/heartbeat" ...
//   EXPECT_EQ(portal->count("/api/agent/heartbeat"), 1u);
//
// The TLS side is socat in front of a plain HTTP server; it runs on Linux only
// (start fails elsewhere).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/event.h"

namespace tv::testportal {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 200;
  std::string body;
  Headers headers;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool never = false;                  // read the request, then never answer
  bool hangUp = false;                 // read the request, then close the connection without a word
  // When not empty, these bytes are the whole answer, status line and headers
  // included, and the connection is closed behind them: an answer cut short.
  std::string raw;
  // When given, the answer also waits until the event is set: a test holds
  // it while it does something else in between.
  std::shared_ptr<Event> hold;
};

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;
  std::string body;
  uint64_t connection = 0;  // which connection of the portal it came on, counting from 1
  // A header's value, its name matched without regard to case; empty when absent.
  std::string header(std::string_view name) const;
};

class TestPortal {
 public:
  struct Options {
    // Serve a certificate of a second CA that caFile() does not hold.
    bool untrustedCertificate = false;
  };

  static Result<std::unique_ptr<TestPortal>> start(Options options);
  static Result<std::unique_ptr<TestPortal>> start() { return start(Options{}); }
  ~TestPortal();

  // "https://127.0.0.1:PORT"
  std::string url() const;
  // "https://localhost:PORT"
  std::string localhostUrl() const;
  // The PEM file of the CA that the portal's certificate is made by.
  std::string caFile() const;
  // Sets SSL_CERT_FILE of this process to caFile().
  void trustInThisProcess() const;

  // Answers requests for the path (the target without its query); a path
  // without a handler gets 404 with an "error" text.
  void on(std::string path, Reply reply);
  void on(std::string path, std::function<Reply(const Request&)> handler);

  std::vector<Request> requests() const;
  size_t count(std::string_view path) const;

  struct Impl;

 private:
  explicit TestPortal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A loopback port that nothing listens on (just released).
uint16_t unusedPort();

}  // namespace tv::testportal
