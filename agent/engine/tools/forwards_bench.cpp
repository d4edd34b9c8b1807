// Measures the forwards' relay (the overlay node library's local listener
// and splice, host to host) against a direct loopback connection and, when
// its port is given, a socat relay to the same target: bulk throughput and
// the round trip of 64-byte ping-pongs. Both relays run in processes of their
// own, started by scripts/bench; each path is warmed up, then the paths run
// in rotating order for a number of rounds and each figure is given as
// median (min-max).
//
//   forwards_bench --target-port T --relay-port R [--socat-port S] [--bytes N] [--pings N] [--runs N]
//
// Loopback only. The target server listens on 127.0.0.1:T; the relays carry
// 127.0.0.1:R and 127.0.0.1:S to it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr size_t kPing = 64;
constexpr size_t kChunk = 1 << 20;

asio::io_context& io() {
  static auto* c = new asio::io_context;
  return *c;
}

tcp::endpoint loopback(uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

// The target: 'B' then bulk bytes until the end, answered with the count
// (8 bytes); 'P' then 64-byte pings, each sent back.
void serveOne(tcp::socket s) {
  s.set_option(tcp::no_delay(true));
  char mode = 0;
  error_code ec;
  asio::read(s, asio::buffer(&mode, 1), ec);
  if (ec) return;
  if (mode == 'B') {
    std::vector<char> buf(kChunk);
    uint64_t total = 0;
    for (;;) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      total += n;
      if (ec) break;
    }
    asio::write(s, asio::buffer(&total, sizeof total), ec);
  } else {
    char ping[kPing];
    for (;;) {
      asio::read(s, asio::buffer(ping), ec);
      if (ec) break;
      asio::write(s, asio::buffer(ping), ec);
      if (ec) break;
    }
  }
  s.shutdown(tcp::socket::shutdown_send, ec);
}

struct Result {
  double gibPerSecond = 0;
  double p50us = 0;
  double p99us = 0;
};

std::optional<Result> measure(uint16_t port, uint64_t bytes, int pings) {
  Result r;
  error_code ec;
  {
    tcp::socket s(io());
    s.connect(loopback(port), ec);
    if (ec) return std::nullopt;
    s.set_option(tcp::no_delay(true));
    std::vector<char> chunk(kChunk, 'x');
    chunk[0] = 'B';
    auto start = Clock::now();
    uint64_t sent = 0;
    while (sent < bytes) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, bytes - sent));
      asio::write(s, asio::buffer(chunk.data(), n), ec);
      if (ec) return std::nullopt;
      sent += n;
      chunk[0] = 'x';
    }
    s.shutdown(tcp::socket::shutdown_send, ec);
    uint64_t got = 0;
    asio::read(s, asio::buffer(&got, sizeof got), ec);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (ec || got + 1 != bytes) return std::nullopt;
    r.gibPerSecond = static_cast<double>(bytes) / secs / (1 << 30);
  }
  {
    tcp::socket s(io());
    s.connect(loopback(port), ec);
    if (ec) return std::nullopt;
    s.set_option(tcp::no_delay(true));
    char mode = 'P';
    asio::write(s, asio::buffer(&mode, 1), ec);
    char ping[kPing] = {};
    std::vector<double> rtts;
    int warmUp = pings / 10;
    for (int i = 0; i < pings + warmUp; ++i) {
      auto start = Clock::now();
      asio::write(s, asio::buffer(ping), ec);
      asio::read(s, asio::buffer(ping), ec);
      if (ec) return std::nullopt;
      if (i >= warmUp) rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(rtts.begin(), rtts.end());
    r.p50us = rtts[rtts.size() / 2];
    r.p99us = rtts[rtts.size() * 99 / 100];
  }
  return r;
}

// The median, least and greatest of a figure over runs.
struct Spread {
  double median, lo, hi;
};

Spread spreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

std::string show(Spread s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f (%.2f-%.2f)", s.median, s.lo, s.hi);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t targetPort = 0;
  uint16_t relayPort = 0;
  uint16_t socatPort = 0;
  uint64_t bytes = uint64_t(1) << 30;
  int pings = 20000;
  int runs = 3;
  for (int i = 1; i < argc; i += 2) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "forwards_bench: %s needs a value\n", argv[i]);
      return 2;
    }
    long long value = std::atoll(argv[i + 1]);
    if (flag == "--target-port") targetPort = static_cast<uint16_t>(value);
    else if (flag == "--relay-port") relayPort = static_cast<uint16_t>(value);
    else if (flag == "--socat-port") socatPort = static_cast<uint16_t>(value);
    else if (flag == "--bytes") bytes = static_cast<uint64_t>(value);
    else if (flag == "--pings") pings = static_cast<int>(value);
    else if (flag == "--runs") runs = static_cast<int>(value);
    else {
      std::fprintf(stderr, "forwards_bench: unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (!targetPort || !relayPort || runs < 1 || pings < 10) {
    std::fprintf(stderr,
                 "forwards_bench: --target-port and --relay-port are needed, --runs at least 1, --pings at least 10\n");
    return 2;
  }

  tcp::acceptor target(io());
  error_code ec;
  target.open(tcp::v4(), ec);
  if (!ec) target.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) target.bind(loopback(targetPort), ec);
  if (!ec) target.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "forwards_bench: target 127.0.0.1:%d: %s\n", targetPort, ec.message().c_str());
    return 1;
  }
  std::thread([&target] {
    for (;;) {
      error_code aec;
      tcp::socket s = target.accept(aec);
      if (aec) return;
      std::thread(serveOne, std::move(s)).detach();
    }
  }).detach();

  struct Path {
    const char* name;
    uint16_t port;
    std::vector<Result> runs;
  };
  std::vector<Path> paths{{"direct", targetPort, {}}, {"relay", relayPort, {}}};
  if (socatPort) paths.push_back({"socat", socatPort, {}});

  std::printf("forwards: %.2f GiB pushed and %d pings of %zu bytes per path and run, loopback; "
              "a warm-up, then %d rounds in rotating order\n",
              static_cast<double>(bytes) / (1 << 30), pings, kPing, runs);
  for (auto& p : paths) {  // warm-up, not counted
    if (!measure(p.port, bytes / 4, pings / 4)) {
      std::printf("%s failed\n", p.name);
      return 1;
    }
  }
  for (int round = 0; round < runs; ++round) {
    for (size_t i = 0; i < paths.size(); ++i) {
      Path& p = paths[(round + i) % paths.size()];
      auto r = measure(p.port, bytes, pings);
      if (!r) {
        std::printf("%s failed\n", p.name);
        return 1;
      }
      p.runs.push_back(*r);
    }
  }

  auto figure = [](const Path& p, double Result::*field) {
    std::vector<double> v;
    for (const auto& r : p.runs) v.push_back(r.*field);
    return spreadOf(v);
  };
  std::printf("%-8s %22s %22s %22s\n", "path", "GiB/s", "p50 us", "p99 us");
  for (const auto& p : paths) {
    std::printf("%-8s %22s %22s %22s\n", p.name, show(figure(p, &Result::gibPerSecond)).c_str(),
                show(figure(p, &Result::p50us)).c_str(), show(figure(p, &Result::p99us)).c_str());
  }
  // Ratios round by round, then their spread. Throughput: the relay's over
  // the baseline's; round trip: the baseline's time over the relay's (the
  // relay's speed), so above 1 the relay is better in all three.
  const Path& relay = paths[1];
  for (const auto& p : paths) {
    if (&p == &relay) continue;
    std::vector<double> tput, p50, p99;
    for (int i = 0; i < runs; ++i) {
      tput.push_back(relay.runs[i].gibPerSecond / p.runs[i].gibPerSecond);
      p50.push_back(p.runs[i].p50us / relay.runs[i].p50us);
      p99.push_back(p.runs[i].p99us / relay.runs[i].p99us);
    }
    Spread t = spreadOf(tput), l = spreadOf(p50), q = spreadOf(p99);
    std::printf("relay vs %-6s throughput %s, p50 speed %s, p99 speed %s (above 1: the relay is better)\n",
                p.name, show(t).c_str(), show(l).c_str(), show(q).c_str());
    if (&p == &paths.back() && socatPort) {
      bool met = t.lo >= 1.0 && l.lo >= 1.0;
      std::printf("goal: at least 1.0x socat in throughput and p50 in every run: %s\n", met ? "met" : "NOT MET");
    }
  }
  std::fflush(stdout);
  std::_Exit(0);  // the target's threads are still blocked in accept
}
