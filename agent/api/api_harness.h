// A local API server over a real engine (fake overlay network, test portal),
// listening on a free loopback port, and a raw HTTP client that sends exactly
// the bytes a test writes.
#pragma once

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "agent/api/api.h"
#include "agent/engine/portal_harness.h"
#include "platform/env.h"

namespace tv::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A loopback port that nothing listens on now.
inline uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// One connection on which a test writes raw bytes and reads what comes back.
class RawConn {
 public:
  explicit RawConn(uint16_t port, std::string_view host = "127.0.0.1") : sock_(io_) {
    boost::system::error_code ec;
    sock_.connect(tcp::endpoint(asio::ip::make_address(std::string(host)), port), ec);
    connected_ = !ec;
  }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  // Everything until the server closes the connection or the limit passes;
  // peerClosed() then tells which.
  std::string readAll(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string out;
    peerClosed_ = false;
    readLoop(out);
    runFor(limit);
    return out;
  }
  bool peerClosed() const { return peerClosed_; }
  // Sends the bytes in pieces until all are sent or the server ends the
  // connection; gives how many were sent.
  size_t sendWhileOpen(std::string_view bytes, size_t piece = 16 * 1024) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      boost::system::error_code ec;
      sent += asio::write(sock_, asio::buffer(bytes.data() + sent, std::min(piece, bytes.size() - sent)), ec);
      if (ec) break;
    }
    return sent;
  }
  // Whether the server closed the connection within the limit, with nothing sent.
  bool closedSilently(std::chrono::milliseconds limit) {
    std::string out;
    bool closed = false;
    sock_.async_read_some(asio::buffer(buf_), [&](boost::system::error_code ec, size_t n) {
      out.append(buf_, n);
      closed = ec && ec != asio::error::operation_aborted;
    });
    runFor(limit);
    return closed && out.empty();
  }

 private:
  // Runs the reads until the limit, then ends any still waiting, so that no
  // handler outlives the caller's variables.
  void runFor(std::chrono::milliseconds limit) {
    io_.restart();
    io_.run_for(limit);
    if (!io_.stopped()) {
      boost::system::error_code ignored;
      sock_.cancel(ignored);
      io_.run();
    }
  }
  void readLoop(std::string& out) {
    sock_.async_read_some(asio::buffer(buf_), [this, &out](boost::system::error_code ec, size_t n) {
      out.append(buf_, n);
      if (!ec) readLoop(out);
      if (ec && ec != asio::error::operation_aborted) peerClosed_ = true;
    });
  }
  asio::io_context io_;
  tcp::socket sock_;
  bool connected_ = false;
  bool peerClosed_ = false;
  char buf_[4096];
};

// An answer split into its status code, header block and body.
struct RawAnswer {
  int status = 0;
  std::string head;  // status line and headers, up to the empty line
  std::string body;
  std::string header(std::string_view name) const {
    std::string want = "\r\n" + std::string(name) + ": ";
    auto p = head.find(want);
    if (p == std::string::npos) return {};
    p += want.size();
    return head.substr(p, head.find("\r\n", p) - p);
  }
};

inline RawAnswer splitAnswer(const std::string& raw) {
  RawAnswer a;
  auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  a.head = raw.substr(0, end + 2);
  a.body = raw.substr(end + 4);
  return a;
}

class ApiHarness : public PortalHarness {
 protected:
  void SetUp() override {
    PortalHarness::SetUp();
    port = freePort();
    hostPort = "127.0.0.1:" + std::to_string(port);
    platform::setEnv("TARVENHOLD_API", hostPort);
  }
  void TearDown() override {
    stopServer();
    platform::setEnv("TARVENHOLD_API", "");
    PortalHarness::TearDown();
  }

  // Starts the engine (unless started) and a server listening on the port.
  void startServer(std::string withToken = std::string(kToken), APIServerOptions opts = {}) {
    if (!engine) start();
    server = newAPIServer(*engine, std::move(withToken), opts);
    auto listening = server->listen();
    ASSERT_TRUE(listening.has_value()) << listening.error().text();
    serving = std::thread([this] { served = server->serve(); });
  }
  void stopServer() {
    if (!server) return;
    (void)server->shutdown(std::chrono::seconds(1));
    if (serving.joinable()) serving.join();
    server.reset();
  }

  // One request with "Connection: close"; extra holds further header lines.
  RawAnswer request(std::string_view method, std::string_view path, std::string_view body = {},
                    std::string_view extra = "X-Tarvenhold: 1\r\n", std::string host = "") {
    if (host.empty()) host = hostPort;
    std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + host + "\r\n" +
                      std::string(extra) + "Connection: close\r\n";
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    RawConn c(port);
    c.send(req);
    return splitAnswer(c.readAll());
  }
  RawAnswer post(std::string_view path, std::string_view body, bool admin = false) {
    std::string extra = "X-Tarvenhold: 1\r\n";
    if (admin) extra += "Authorization: Bearer " + std::string(kToken) + "\r\n";
    return request("POST", path, body, extra);
  }

  static constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

  uint16_t port = 0;
  std::string hostPort;
  std::unique_ptr<APIServer> server;
  std::thread serving;
  Result<void> served;
};

}  // namespace tv::testing
