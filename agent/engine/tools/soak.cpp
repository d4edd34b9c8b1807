// The soak test's two ends (scripts/bench soak): a stand-in service and a
// client that makes many connections to it through the forwards.
//
//   soak serve --port P
//       Listens on 127.0.0.1:P and prints "ready". A connection starts with a
//       mode byte: 'E' echoes everything until the client ends its side, then
//       ends; 'S' answers kBody bytes with the same bytes and closes first.
//   soak run --to HOST:PORT --connections N [--parallel K] [--refused]
//       N connections, K at a time (default 32), each closed in one of four
//       ways in turn: the client closes after the echo, the client half-closes
//       and reads to the end, the client resets after the echo, the service
//       closes first. With --refused the target is expected to turn every
//       connection away: each must end (refused, reset or closed), none hang.
//       Prints one line of counts; exit 1 when any connection failed or hung.
//
// Loopback only: HOST must be a 127.x.x.x address.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr size_t kBody = 1000;
constexpr auto kDeadline = 20s;  // a connection that takes longer counts as hung

enum Mode { kClientCloses, kHalfClose, kReset, kServiceCloses, kModes };
constexpr std::array<std::string_view, kModes> kModeNames = {"client closes", "half-close", "reset",
                                                             "service closes"};

// ---- the service ----

asio::awaitable<void> serveOne(tcp::socket s) {
  try {
    char mode = 0;
    co_await asio::async_read(s, asio::buffer(&mode, 1), asio::use_awaitable);
    if (mode == 'S') {
      std::string body(kBody, '\0');
      co_await asio::async_read(s, asio::buffer(body), asio::use_awaitable);
      co_await asio::async_write(s, asio::buffer(body), asio::use_awaitable);
    } else {
      std::array<char, 16384> buf;
      for (;;) {
        size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
        co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::use_awaitable);
      }
    }
  } catch (const boost::system::system_error&) {
    // The end of the client's side, or its reset: the connection is done.
  }
  error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  s.close(ec);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& a) {
  for (;;) {
    error_code ec;
    tcp::socket s = co_await a.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, most likely: wait a moment rather than spin.
      asio::steady_timer t(a.get_executor(), 50ms);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    asio::co_spawn(a.get_executor(), serveOne(std::move(s)), asio::detached);
  }
}

int serve(uint16_t port) {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  asio::co_spawn(io, acceptLoop(a), asio::detached);
  std::printf("ready\n");
  std::fflush(stdout);
  io.run();
  return 0;
}

// ---- the client ----

struct Tally {
  std::mutex mu;
  std::array<int, kModes> ok{};
  std::array<int, kModes> failed{};
  std::map<std::string, int> endings;  // --refused: how each connection ended
  std::map<std::string, int> faults;   // what went wrong, by kind
  int hung = 0;
};

std::string pattern(int n) {
  std::string s(kBody, '\0');
  for (size_t i = 0; i < kBody; ++i) s[i] = static_cast<char>('a' + (n + i) % 26);
  return s;
}

// Reads until the peer ends its side; the bytes, or the error that ended it.
asio::awaitable<std::pair<std::string, error_code>> readToEnd(tcp::socket& s) {
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    error_code ec;
    size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    out.append(buf.data(), n);
    if (ec) co_return std::pair{out, ec == asio::error::eof ? error_code() : ec};
  }
}

// One connection; an empty text when it went as the mode expects, else what went wrong.
asio::awaitable<std::string> connection(tcp::endpoint to, int n, Mode mode) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  std::string body = pattern(n);
  error_code cec, wec, rec, ec;
  co_await s.async_connect(to, asio::redirect_error(asio::use_awaitable, cec));
  if (cec) co_return "connect: " + cec.message();
  std::string out(1, mode == kServiceCloses ? 'S' : 'E');
  out += body;
  co_await asio::async_write(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, wec));
  if (wec) co_return "write: " + wec.message();
  if (mode == kHalfClose) {
    s.shutdown(tcp::socket::shutdown_send, ec);
  }
  if (mode == kHalfClose || mode == kServiceCloses) {
    auto [got, end] = co_await readToEnd(s);
    if (end) co_return "read: " + end.message();
    if (got != body) co_return "answer differs (" + std::to_string(got.size()) + " bytes)";
    s.close(ec);
    co_return "";
  }
  std::string echo(kBody, '\0');
  co_await asio::async_read(s, asio::buffer(echo), asio::redirect_error(asio::use_awaitable, rec));
  if (rec) co_return "read: " + rec.message();
  if (echo != body) co_return "echo differs";
  if (mode == kReset) s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
  co_return "";
}

// One connection to a target that turns it away: how it ended.
asio::awaitable<std::string> refusedConnection(tcp::endpoint to, int n) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  error_code cec, wec, ec;
  co_await s.async_connect(to, asio::redirect_error(asio::use_awaitable, cec));
  if (cec) co_return "refused at connect";
  std::string out = "E" + pattern(n);
  co_await asio::async_write(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, wec));
  auto [got, rec] = co_await readToEnd(s);
  s.close(ec);
  if (!got.empty()) co_return "answered (" + std::to_string(got.size()) + " bytes)";
  if (wec || rec == asio::error::connection_reset) co_return "reset";
  if (rec) co_return "ended: " + rec.message();
  co_return "closed";
}

// A connection under the deadline: on expiry its socket's work is given up
// by stopping the whole connection (its coroutine ends with operation_aborted).
template <class Make>
asio::awaitable<std::optional<std::string>> withDeadline(Make make) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<std::optional<std::string>>();
  auto done = std::make_shared<asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
  asio::co_spawn(ex, make(), [state, done](std::exception_ptr e, std::string r) {
    *state = e ? std::string("failed with an exception") : r;
    done->cancel();
  });
  asio::steady_timer deadline(ex, kDeadline);
  bool expired = false;
  deadline.async_wait([&expired, done](error_code ec) {
    if (!ec) {
      expired = true;
      done->cancel();
    }
  });
  error_code ec;
  co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  deadline.cancel();
  if (expired && !*state) co_return std::nullopt;
  co_return *state;
}

asio::awaitable<void> lane(tcp::endpoint to, std::atomic<int>& next, int total, bool refused, Tally& t) {
  for (int n = next++; n < total; n = next++) {
    Mode mode = static_cast<Mode>(n % kModes);
    auto r = co_await withDeadline([&] { return refused ? refusedConnection(to, n) : connection(to, n, mode); });
    std::lock_guard lock(t.mu);
    if (!r) {
      ++t.hung;
      if (!refused) ++t.failed[mode];
    } else if (refused) {
      ++t.endings[*r];
    } else if (r->empty()) {
      ++t.ok[mode];
    } else {
      ++t.failed[mode];
      ++t.faults[std::string(kModeNames[mode]) + ": " + *r];
    }
  }
}

int run(const std::string& to, int total, int parallel, bool refused) {
  size_t colon = to.rfind(':');
  error_code ec;
  auto addr = asio::ip::make_address_v4(to.substr(0, colon == std::string::npos ? 0 : colon), ec);
  if (colon == std::string::npos || ec || !addr.is_loopback()) {
    std::fprintf(stderr, "soak: --to must be a loopback HOST:PORT, got %s\n", to.c_str());
    return 2;
  }
  tcp::endpoint endpoint(addr, static_cast<uint16_t>(std::atoi(to.c_str() + colon + 1)));
  asio::io_context io;
  std::atomic<int> next{0};
  Tally t;
  for (int i = 0; i < parallel; ++i) asio::co_spawn(io, lane(endpoint, next, total, refused, t), asio::detached);
  auto started = std::chrono::steady_clock::now();
  io.run();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::printf("%d connections to %s, %d at a time, %.1f s:", total, to.c_str(), parallel, secs);
  int bad = t.hung;
  if (refused) {
    for (const auto& [how, count] : t.endings) {
      std::printf(" %s %d;", how.c_str(), count);
      if (how.starts_with("answered")) bad += count;
    }
  } else {
    for (int m = 0; m < kModes; ++m) {
      std::printf(" %s %d ok %d failed;", std::string(kModeNames[m]).c_str(), t.ok[m], t.failed[m]);
      bad += t.failed[m];
    }
  }
  std::printf(" hung %d\n", t.hung);
  for (const auto& [what, count] : t.faults) std::printf("  %dx %s\n", count, what.c_str());
  return bad == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto value = [&](std::string_view flag) -> std::optional<std::string> {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == flag) return std::string(args[i + 1]);
    }
    return std::nullopt;
  };
  auto has = [&](std::string_view flag) {
    for (auto a : args) {
      if (a == flag) return true;
    }
    return false;
  };
  if (!args.empty() && args[0] == "serve" && value("--port")) return serve(static_cast<uint16_t>(std::atoi(value("--port")->c_str())));
  if (!args.empty() && args[0] == "run" && value("--to") && value("--connections")) {
    int parallel = value("--parallel") ? std::atoi(value("--parallel")->c_str()) : 32;
    return run(*value("--to"), std::atoi(value("--connections")->c_str()), parallel < 1 ? 1 : parallel, has("--refused"));
  }
  std::fprintf(stderr,
               "usage: soak serve --port P\n"
               "       soak run --to HOST:PORT --connections N [--parallel K] [--refused]\n");
  return 2;
}
