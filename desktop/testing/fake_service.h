// A stand-in for the agent's local API in tests: plain HTTP on a loopback
// port of its own, answering each path as the test scripts it and keeping
// every request it received.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tv::desktop::testing {

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  bool hang = false;  // read the request, then never answer
};

struct Received {
  std::string method;
  std::string target;
  std::string body;
  std::string contentType;
  std::string tarvenholdHeader;  // the value of "X-Tarvenhold"
};

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  // Answers the path (the target without its query); others get 404 with an "error".
  void on(const std::string& path, std::function<Reply(const Received&)> handler);
  void on(const std::string& path, Reply reply);
  std::vector<Received> received() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tv::desktop::testing
