// Raw bytes to the local API's real HTTP server. One server per process
// listens on an ephemeral loopback port over a real engine (fake overlay
// network, a portal stand-in that refuses every join and counts what it is
// sent, no memberships). The guard is told to expect port 47800 in the Host
// header, so that saved inputs name a fixed port whatever port was bound.
//
// Each input: the first byte chooses into how many writes (1 to 4) the rest
// is cut; they go on a fresh connection, which is then half-closed, and the
// answer is read until the server closes. Checks:
// - the server closes a half-closed connection promptly, and every answer on
//   it is whole and starts with "HTTP/1.1 " (or "HTTP/1.0 " for a 1.0 request);
// - nothing changes in the engine (its change count, a join sent to the
//   portal) unless the input carries both halves of the guard, a Host of
//   127.0.0.1:47800 or localhost:47800 and an X-Tarvenhold header, and the
//   path of a route that changes things (a join also the token); no leave
//   reaches the portal, there being nothing to leave;
// - without them, no answer comes from a route past the guard: without the
//   Host, only 400, 403 and 431; without the custom header no 401, no 100 and
//   no JSON but the status;
// - afterwards a well-formed "GET /api/status" on a new connection still
//   gets 200.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "agent/api/api.h"
#include "agent/engine/engine.h"
#include "agent/portal/portal.h"
#include "fuzz_check.h"
#include "overlay/testing/fake_node.h"
#include "platform/env.h"
#include "platform/http_client.h"

using namespace tv;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The port the guard expects in the Host header (the server listens elsewhere).
constexpr std::string_view kGuardPort = "47800";
// A half-closed connection must be closed by then: the server has nothing
// left to wait for.
constexpr auto kCloseDeadline = 3s;

// Refuses every join as a portal does for a wrong code; counts joins and
// leaves, the calls that only a request past the guard may cause.
class CountingPortal final : public platform::HttpClient {
 public:
  Result<platform::HttpResponse> post(const Context&, const platform::HttpRequest& req, size_t) override {
    if (req.url.ends_with("/api/agent/join")) ++joins;
    if (req.url.ends_with("/api/agent/leave")) ++leaves;
    return platform::HttpResponse{.status = 400, .body = R"({"error":"that device code is not valid"})"};
  }
  std::atomic<int> joins{0}, leaves{0};
};

struct Service {
  std::filesystem::path dir;
  std::shared_ptr<CountingPortal> portal = std::make_shared<CountingPortal>();
  std::shared_ptr<overlay::testing::FakeNetwork> net = std::make_shared<overlay::testing::FakeNetwork>();
  std::unique_ptr<Engine> engine;
  std::unique_ptr<APIServer> server;
  uint16_t port = 0;

  Service() {
    dir = fuzz::freshFolder();
    std::filesystem::create_directories(dir / "Public" / "Desktop");
    platform::setEnv("PUBLIC", (dir / "Public").string());
    EngineOptions opts;
    opts.makeNode = net->factory();
    opts.portal = std::make_shared<portal::Client>(portal);
    opts.heartbeatInterval = std::chrono::hours(24);
    engine = newEngine(dir / "data", Logf(), opts);
    FUZZ_CHECK(engine->Start().has_value());
    platform::setEnv("TARVENHOLD_API", "127.0.0.1:0");
    server = newAPIServer(*engine, std::string(kToken),
                          APIServerOptions{.headerTimeout = 2s, .bodyTimeout = 2s, .maxConnections = 64});
    auto listening = server->listen();
    FUZZ_CHECK(listening.has_value(), "%s", listening.error().text().c_str());
    std::string addr = server->address();
    port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    platform::setEnv("TARVENHOLD_API", "127.0.0.1:" + std::string(kGuardPort));
    std::thread([s = server.get()] { (void)s->serve(); }).detach();  // serves until the process ends
  }
};

Service& service() {
  static Service* s = new Service();  // never ended: its thread serves until exit
  return *s;
}

struct Exchange {
  std::string answer;
  bool closed = false;  // the server ended the connection (orderly or by reset)
  bool reset = false;   // by reset: the last answer may be cut
};

// Writes the pieces on a fresh connection, half-closes it and reads until the
// server closes it or the deadline passes.
Exchange exchange(const std::vector<std::string_view>& pieces, std::chrono::milliseconds deadline) {
  asio::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  // The fuzzer's timer signal may cut a connect short: then once more.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt) sock = tcp::socket(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service().port), ec);
    if (ec != asio::error::interrupted) break;
  }
  FUZZ_CHECK(!ec, "can't connect to the server: %s", ec.message().c_str());
  sock.set_option(tcp::no_delay(true), ec);
  for (std::string_view p : pieces) {
    asio::write(sock, asio::buffer(p.data(), p.size()), ec);
    if (ec) break;  // the server closed early: what it said is still read
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);

  Exchange ex;
  char buf[4096];
  std::function<void()> readMore = [&] {
    sock.async_read_some(asio::buffer(buf), [&](boost::system::error_code rec, size_t n) {
      ex.answer.append(buf, n);
      if (!rec) return readMore();
      if (rec == asio::error::operation_aborted) return;
      ex.closed = true;
      ex.reset = rec != asio::error::eof;
    });
  };
  readMore();
  io.run_for(deadline);
  if (!io.stopped()) {
    sock.cancel(ec);
    io.run();
  }
  return ex;
}

bool containsFolded(std::string_view text, std::string_view lowerNeedle) {
  auto it = std::search(text.begin(), text.end(), lowerNeedle.begin(), lowerNeedle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return it != text.end();
}

struct Answer {
  int status = 0;
  std::string head, body;
  bool json = false;
};

// The answers one after the other; each has a Content-Length (but 1xx),
// and a HEAD answer's body is left out, so an answer ends where the next
// status line starts. Only a connection the server reset may end in a cut
// answer.
std::vector<Answer> splitAnswers(std::string_view raw, bool reset, std::string_view input) {
  const std::string whole(raw.substr(0, 4000));  // for the messages
  std::vector<Answer> out;
  while (!raw.empty()) {
    bool one0 = raw.starts_with("HTTP/1.0 ");
    FUZZ_CHECK(raw.starts_with("HTTP/1.1 ") || (one0 && input.find("HTTP/1.0") != std::string_view::npos),
               "an answer starts with %s in: %s", std::string(raw.substr(0, 16)).c_str(), whole.c_str());
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      FUZZ_CHECK(reset, "an answer's head was cut off: %s", whole.c_str());
      break;
    }
    Answer a;
    a.head = std::string(raw.substr(0, end + 2));
    FUZZ_CHECK(a.head.size() >= 13 && std::isdigit(static_cast<unsigned char>(a.head[9])) && a.head[12] == ' ',
               "a bad status line: %s", whole.c_str());
    a.status = std::stoi(a.head.substr(9, 3));
    a.json = a.head.find("\r\nContent-Type: application/json\r\n") != std::string::npos;
    raw.remove_prefix(end + 4);
    if (a.status >= 100 && a.status < 200) {
      out.push_back(std::move(a));
      continue;
    }
    size_t at = a.head.find("\r\nContent-Length: ");
    FUZZ_CHECK(at != std::string::npos, "an answer without Content-Length: %s", whole.c_str());
    size_t length = std::stoul(a.head.substr(at + 18));
    // A HEAD answer comes without its body: the next answer, or the end,
    // follows its head.
    if (!raw.empty() && !raw.starts_with("HTTP/1.")) {
      if (raw.size() < length) {
        FUZZ_CHECK(reset, "an answer's body was cut off: %s", whole.c_str());
        length = raw.size();
      }
      a.body = std::string(raw.substr(0, length));
      raw.remove_prefix(length);
    }
    out.push_back(std::move(a));
  }
  return out;
}

// The input's bytes in 1 to 4 writes, as its first byte says.
std::vector<std::string_view> pieces(std::string_view input) {
  if (input.empty()) return {};
  unsigned choice = static_cast<unsigned char>(input[0]);
  std::string_view rest = input.substr(1);
  size_t count = 1 + choice % 4;
  std::vector<std::string_view> out;
  size_t from = 0;
  for (size_t k = 1; k <= count; ++k) {
    // Cut points spread over the input, moved by the rest of the first byte.
    size_t to = k == count ? rest.size() : std::min(rest.size(), rest.size() * k / count + (choice >> 2) % 7);
    to = std::max(to, from);
    if (to > from) out.push_back(rest.substr(from, to - from));
    from = to;
  }
  return out;
}

void checkStatusStillServed() {
  std::string req = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::string(kGuardPort) +
                    "\r\nConnection: close\r\n\r\n";
  Exchange ex = exchange({req}, 5000ms);
  FUZZ_CHECK(ex.answer.starts_with("HTTP/1.1 200 OK\r\n"), "the status is no longer served: %s",
             ex.answer.substr(0, 100).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Service& svc = service();
  std::string_view input = fuzz::asText(data, size);
  std::string_view request = input.empty() ? input : input.substr(1);

  const uint64_t countBefore = svc.engine->changeCount();
  const int joinsBefore = svc.portal->joins, leavesBefore = svc.portal->leaves;

  Exchange ex = exchange(pieces(input), std::chrono::duration_cast<std::chrono::milliseconds>(kCloseDeadline));
  FUZZ_CHECK(ex.closed, "the server kept a half-closed connection open for %lld s",
             static_cast<long long>(kCloseDeadline.count()));
  std::vector<Answer> answers = splitAnswers(ex.answer, ex.reset, request);

  // What the guard needs to see somewhere in the input; the server's own
  // parse is stricter, so these are necessary, never sufficient.
  const std::string port(kGuardPort);
  const bool hostOk = request.find("127.0.0.1:" + port) != std::string_view::npos ||
                      request.find("localhost:" + port) != std::string_view::npos;
  const bool customOk = containsFolded(request, "x-tarvenhold");
  const bool tokenOk = request.find(kToken) != std::string_view::npos;
  const bool changingPath = request.find("/api/pause") != std::string_view::npos ||
                            request.find("/api/setup") != std::string_view::npos ||
                            request.find("/api/join") != std::string_view::npos;

  const bool changed = svc.engine->changeCount() != countBefore;
  const int joins = svc.portal->joins - joinsBefore, leaves = svc.portal->leaves - leavesBefore;
  if (changed) {
    FUZZ_CHECK(hostOk && customOk && changingPath, "the engine changed on a request without the guard");
  }
  if (joins) {
    FUZZ_CHECK(hostOk && customOk && tokenOk && request.find("/api/join") != std::string_view::npos,
               "a join went to the portal without the guard and the token");
  }
  FUZZ_CHECK(leaves == 0, "a leave went to the portal, with no membership to leave");

  for (const Answer& a : answers) {
    if (!hostOk) {
      FUZZ_CHECK(a.status == 400 || a.status == 403 || a.status == 431, "%d without the Host the guard wants",
                 a.status);
    }
    if (!customOk) {
      FUZZ_CHECK(a.status != 401 && a.status != 100, "%d without the custom header", a.status);
      // The status route's is the only JSON answer a GET can get (a HEAD's
      // comes without its body).
      bool status = a.status == 200 && (a.body.empty() || a.body.find("\"memberships\":") != std::string::npos);
      FUZZ_CHECK(!a.json || status, "an answer of a guarded route without the custom header: %s%s", a.head.c_str(),
                 a.body.c_str());
    }
  }

  checkStatusStillServed();
  return 0;
}
