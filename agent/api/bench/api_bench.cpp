// Serves the local API's "GET /api/status" over a real engine with 20
// switched-off memberships, and beside it a bare Beast server that answers
// every request with a body of the same size, on the same one-I/O-thread
// model. scripts/bench api drives both with wrk and compares them.
//
//   api_bench    prints "ours PORT" and "bare PORT", serves until its
//                standard input ends
//
// Loopback only; the memberships have no node and no portal, so nothing
// leaves the process but the answers.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "agent/api/api.h"
#include "agent/engine/engine.h"
#include "agent/engine/store.h"
#include "platform/env.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr int kMemberships = 20;

tv::Membership membership(int i) {
  tv::Membership m;
  m.BusinessID = "Business" + std::to_string(i);
  m.SiteID = 100 + i;
  m.ID = tv::membershipID(m.BusinessID, m.SiteID);
  m.Slot = i;
  m.BusinessName = "Business number " + std::to_string(i) + " Ltd";
  m.SiteName = "Branch office " + std::to_string(i);
  m.Role = i == 0 ? "server" : "branch";
  m.Hostname = "pc-" + std::to_string(i);
  m.PortalURL = "https://127.0.0.1:1";  // never asked: the engine has no portal client
  m.AgentSecret = "secret";
  m.LoginServer = "https://127.0.0.1:1";
  m.JoinedAt = tv::Time::fromSys(tv::SysTime(std::chrono::seconds(1'700'000'000 + i)));
  m.Paused = true;
  m.Config.Ports = std::vector<int64_t>{3389, 445};
  m.Config.ServerAddress = "100.64.0." + std::to_string(i + 1);
  m.Config.ServerName = "Front desk";
  std::vector<tv::Machine> machines;
  for (int k = 0; k < 3; ++k) {
    machines.push_back(tv::Machine{.Name = "PC " + std::to_string(k), .Role = k == 0 ? "server" : "branch",
                                   .Online = true, .IP = "100.64.1." + std::to_string(k), .OS = "windows",
                                   .Joined = true});
  }
  m.Config.Machines = std::move(machines);
  return m;
}

uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The baseline: accept, read a request, answer the same bytes, keep alive.
class BareServer {
 public:
  BareServer(size_t bodySize) : body_(bodySize, 'x'), acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
  }
  uint16_t port() const { return acc_.local_endpoint().port(); }
  void run() { io_.run(); }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(tcp::socket s, const std::string& body) : stream(std::move(s)), body(body) {}
    void read() {
      req = {};
      http::async_read(stream, buf, req, [self = shared_from_this()](error_code ec, size_t) {
        if (ec) return;
        self->res = {http::status::ok, self->req.version()};
        self->res.set(http::field::content_type, "application/json");
        self->res.set(http::field::cache_control, "no-store");
        self->res.body() = self->body;
        self->res.keep_alive(self->req.keep_alive());
        self->res.prepare_payload();
        http::async_write(self->stream, self->res, [self](error_code ec, size_t) {
          if (!ec && self->res.keep_alive()) self->read();
        });
      });
    }
    beast::tcp_stream stream;
    const std::string& body;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::response<http::string_body> res;
  };
  void accept() {
    acc_.async_accept([this](error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true), ec);
        std::make_shared<Conn>(std::move(s), body_)->read();
      }
      accept();
    });
  }
  std::string body_;
  asio::io_context io_{1};
  tcp::acceptor acc_;
};

}  // namespace

int main() {
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / ("tarvenhold-api-bench-" + std::to_string(rd()));
  fs::create_directories(dir);
  {
    tv::State st;
    std::vector<std::shared_ptr<tv::Membership>> list;
    for (int i = 0; i < kMemberships; ++i) list.push_back(std::make_shared<tv::Membership>(membership(i)));
    st.Memberships = std::move(list);
    if (auto saved = tv::StateStore(dir).Save(st); !saved) {
      std::fprintf(stderr, "api_bench: %s\n", saved.error().text().c_str());
      return 1;
    }
  }
  auto engine = tv::newEngine(dir, tv::Logf(), tv::EngineOptions{});
  if (auto started = engine->Start(); !started) {
    std::fprintf(stderr, "api_bench: start: %s\n", started.error().text().c_str());
    return 1;
  }

  uint16_t port = freePort();
  tv::platform::setEnv("TARVENHOLD_API", "127.0.0.1:" + std::to_string(port));
  auto server = tv::newAPIServer(*engine, "");
  if (auto listening = server->listen(); !listening) {
    std::fprintf(stderr, "api_bench: %s\n", listening.error().text().c_str());
    return 1;
  }
  std::thread serving([&] { (void)server->serve(); });

  tv::Json status;
  if (auto asked = tv::apiCall("GET", "/api/status", "", nullptr, &status); !asked) {
    std::fprintf(stderr, "api_bench: %s\n", asked.error().text().c_str());
    return 1;
  }
  const size_t bodySize = status.dump().size() + 1;  // the line end
  BareServer bare(bodySize);
  std::thread bareServing([&] { bare.run(); });

  std::printf("ours %u\nbare %u\nbody %zu\n", port, bare.port(), bodySize);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }

  (void)server->shutdown(std::chrono::seconds(1));
  serving.join();
  engine->Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::_Exit(0);  // the bare server's thread serves until the process ends
}
