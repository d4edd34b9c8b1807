// The two sides of scripts/bench api, each in a process of its own:
//
//   api_bench agent [--live] [--body-out FILE]
//       the local API over a real engine with 20 memberships: switched off,
//       or with --live online on a fake overlay network, beating every
//       second to an in-process portal whose answers change their
//       configuration now and then; writes the status body as first served
//       to FILE
//   api_bench bare --body FILE
//       the baseline: a bare one-thread Beast server answering every request
//       with FILE's bytes and the same headers, sent from one shared buffer
//
// Each prints "port N" and serves on 127.0.0.1 until its standard input
// ends. Loopback only: the overlay network and the portal are stand-ins
// inside the process.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "agent/api/api.h"
#include "agent/engine/engine.h"
#include "agent/engine/store.h"
#include "agent/portal/portal.h"
#include "overlay/testing/fake_node.h"
#include "platform/env.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr int kMemberships = 20;

tv::Membership membership(int i, bool live) {
  tv::Membership m;
  m.BusinessID = "Business" + std::to_string(i);
  m.SiteID = 100 + i;
  m.ID = tv::membershipID(m.BusinessID, m.SiteID);
  // Loopback addresses far above those of the tests, for the live forwards.
  m.Slot = 100 + i;
  m.BusinessName = "Business number " + std::to_string(i) + " Ltd";
  m.SiteName = "Branch office " + std::to_string(i);
  m.Role = i == 0 ? "server" : "branch";
  m.Hostname = "pc-" + std::to_string(i);
  m.PortalURL = "https://portal.bench";  // answered inside the process
  m.AgentSecret = "secret";
  m.LoginServer = "https://control.bench";
  m.JoinedAt = tv::Time::fromSys(tv::SysTime(std::chrono::seconds(1'700'000'000 + i)));
  m.Paused = !live;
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

// The portal of the live engine: every heartbeat is answered with the
// membership's configuration, whose main server goes off and on line every
// tenth beat, so that the status changes as it does in real use (the time of
// the last heartbeat at every beat, the configuration now and then).
class BenchPortal final : public tv::platform::HttpClient {
 public:
  explicit BenchPortal(std::map<int64_t, tv::Config> configs) : configs_(std::move(configs)) {}
  tv::Result<tv::platform::HttpResponse> post(const tv::Context&, const tv::platform::HttpRequest& req,
                                              size_t) override {
    auto j = tv::parseFirstJson(req.body);
    int64_t site = 0;
    if (j) (void)tv::JsonIn(*j).get("siteId", site).result();
    std::lock_guard lock(mu_);
    auto it = configs_.find(site);
    if (it == configs_.end()) return tv::platform::HttpResponse{.status = 404, .body = R"({"error":"unknown"})"};
    if (++beats_[site] % 10 == 0) it->second.ServerOnline = !it->second.ServerOnline;
    tv::OJson answer = tv::OJson::object();
    answer["config"] = tv::toJson(it->second);
    answer["left"] = false;
    return tv::platform::HttpResponse{.status = 200, .body = tv::dumpJson(answer, false)};
  }

 private:
  std::mutex mu_;
  std::map<int64_t, tv::Config> configs_;
  std::map<int64_t, int> beats_;
};

// The baseline: accept, read a request, answer the same bytes, keep alive.
// As a user of Beast would write it for a fixed answer: the body is never
// copied, the socket has no delay.
class BareServer {
 public:
  explicit BareServer(std::string body)
      : body_(std::move(body)), acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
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
        self->res.body() = {self->body.data(), self->body.size()};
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
    http::request<http::empty_body> req;
    http::response<http::span_body<const char>> res;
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

uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The status body exactly as the route sends it.
std::string firstBody(uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  std::string req = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  asio::write(s, asio::buffer(req), ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res, ec);
  if (ec || res.result() != http::status::ok) return {};
  return res.body();
}

void waitForEndOfInput() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

int usage() {
  std::fprintf(stderr, "usage: api_bench agent [--live] [--body-out FILE] | api_bench bare --body FILE\n");
  return 2;
}

int serveBare(const fs::path& bodyFile) {
  std::ifstream in(bodyFile, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in || text.str().empty()) {
    std::fprintf(stderr, "api_bench: can't read %s\n", bodyFile.string().c_str());
    return 1;
  }
  BareServer bare(text.str());
  std::thread serving([&] { bare.run(); });
  serving.detach();
  std::printf("port %u\n", bare.port());
  std::fflush(stdout);
  waitForEndOfInput();
  std::_Exit(0);  // the server's thread serves until the process ends
}

int serveAgent(bool live, const fs::path& bodyOut) {
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / ("tarvenhold-api-bench-" + std::to_string(rd()));
  fs::create_directories(dir / "Public" / "Desktop");
  tv::platform::setEnv("PUBLIC", (dir / "Public").string());  // the branches' shortcuts go here
  std::map<int64_t, tv::Config> configs;
  {
    tv::State st;
    std::vector<std::shared_ptr<tv::Membership>> list;
    for (int i = 0; i < kMemberships; ++i) {
      list.push_back(std::make_shared<tv::Membership>(membership(i, live)));
      configs[list.back()->SiteID] = list.back()->Config;
    }
    st.Memberships = std::move(list);
    if (auto saved = tv::StateStore(dir).Save(st); !saved) {
      std::fprintf(stderr, "api_bench: %s\n", saved.error().text().c_str());
      return 1;
    }
  }
  tv::EngineOptions o;
  if (live) {
    o.makeNode = std::make_shared<tv::overlay::testing::FakeNetwork>()->factory();  // holds its network
    o.portal = std::make_shared<tv::portal::Client>(std::make_shared<BenchPortal>(configs));
    o.heartbeatInterval = std::chrono::seconds(1);
    o.probeTimeout = std::chrono::milliseconds(200);
    // The main server's setup runs a program that does nothing.
    o.setup.interpreter = "/bin/true";
    o.setup.interpreterArgs.clear();
    o.setup.productFiles = false;
    o.setup.productFolder = dir / "product";
  }
  auto engine = tv::newEngine(dir, tv::Logf(), o);
  if (auto started = engine->Start(); !started) {
    std::fprintf(stderr, "api_bench: start: %s\n", started.error().text().c_str());
    return 1;
  }
  if (live) {
    // Every membership online before the first request.
    for (int waited = 0; waited < 1000; ++waited) {
      int online = 0;
      for (const auto& v : engine->Snapshot()) online += v.Status.Phase == "online";
      if (online == kMemberships) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  uint16_t port = freePort();
  tv::platform::setEnv("TARVENHOLD_API", "127.0.0.1:" + std::to_string(port));
  auto server = tv::newAPIServer(*engine, "");
  if (auto listening = server->listen(); !listening) {
    std::fprintf(stderr, "api_bench: %s\n", listening.error().text().c_str());
    return 1;
  }
  std::thread serving([&] { (void)server->serve(); });

  std::string body = firstBody(port);
  if (body.empty()) {
    std::fprintf(stderr, "api_bench: the status route gave no body\n");
    return 1;
  }
  if (!bodyOut.empty()) std::ofstream(bodyOut, std::ios::binary) << body;
  std::printf("port %u\n", port);
  std::fflush(stdout);
  waitForEndOfInput();

  (void)server->shutdown(std::chrono::seconds(1));
  serving.join();
  engine->Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string mode = argv[1];
  bool live = false;
  fs::path file;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--live") {
      live = true;
    } else if ((a == "--body-out" || a == "--body") && i + 1 < argc) {
      file = argv[++i];
    } else {
      return usage();
    }
  }
  if (mode == "agent") return serveAgent(live, file);
  if (mode == "bare" && !file.empty()) return serveBare(file);
  return usage();
}
