// Measures a forward's relay (acceptLoop and pipe, host to host) against a
// direct loopback connection and, when its port is given, a socat relay to the
// same target: bulk throughput and the round trip of 64-byte ping-pongs.
//
//   forwards_bench --target-port T [--socat-port S] [--bytes N] [--pings N]
//
// Loopback only. The target server listens on 127.0.0.1:T; socat (started by
// scripts/bench) relays 127.0.0.1:S to it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "agent/engine/forwards.h"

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

uint16_t freePort() {
  tcp::acceptor a(io(), loopback(0));
  return a.local_endpoint().port();
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t targetPort = 0;
  uint16_t socatPort = 0;
  uint64_t bytes = uint64_t(1) << 30;
  int pings = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    long long value = std::atoll(argv[i + 1]);
    if (flag == "--target-port") targetPort = static_cast<uint16_t>(value);
    else if (flag == "--socat-port") socatPort = static_cast<uint16_t>(value);
    else if (flag == "--bytes") bytes = static_cast<uint64_t>(value);
    else if (flag == "--pings") pings = static_cast<int>(value);
    else {
      std::fprintf(stderr, "forwards_bench: unknown flag %s\n", argv[i]);
      return 2;
    }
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
  targetPort = target.local_endpoint().port();
  std::thread([&target] {
    for (;;) {
      error_code aec;
      tcp::socket s = target.accept(aec);
      if (aec) return;
      std::thread(serveOne, std::move(s)).detach();
    }
  }).detach();

  // The forward under test, from 127.0.0.1 to the target on this host.
  uint16_t pipePort = freePort();
  auto listener = tv::listenHost("127.0.0.1", pipePort);
  if (!listener) {
    std::fprintf(stderr, "forwards_bench: %s\n", listener.error().text().c_str());
    return 1;
  }
  auto gate = std::make_shared<tv::DialGate>();
  std::thread([l = *listener, targetPort, gate] {
    tv::ForwardTarget target{
        "the target", [targetPort](const tv::Context& ctx) { return tv::dialHost(ctx, "127.0.0.1", targetPort); },
        std::chrono::seconds(20)};
    tv::acceptLoop(
        tv::Context::background(), l, target,
        tv::Logf([](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); }),
        tv::realClock(), gate);
  }).detach();

  struct Path {
    const char* name;
    uint16_t port;
    std::optional<Result> result;
  };
  std::vector<Path> paths{{"direct", targetPort, {}}, {"pipe", pipePort, {}}};
  if (socatPort) paths.push_back({"socat", socatPort, {}});

  std::printf("forwards: %.2f GiB pushed and %d pings of %zu bytes per path, loopback\n",
              static_cast<double>(bytes) / (1 << 30), pings, kPing);
  std::printf("%-8s %12s %10s %10s\n", "path", "GiB/s", "p50 us", "p99 us");
  for (auto& p : paths) {
    p.result = measure(p.port, bytes, pings);
    if (!p.result) {
      std::printf("%-8s failed\n", p.name);
      continue;
    }
    std::printf("%-8s %12.2f %10.1f %10.1f\n", p.name, p.result->gibPerSecond, p.result->p50us, p.result->p99us);
  }
  const Result* pipe = paths[1].result ? &*paths[1].result : nullptr;
  int status = pipe ? 0 : 1;
  for (const auto& p : paths) {
    if (!pipe || !p.result || &p == &paths[1]) continue;
    std::printf("pipe vs %-6s throughput %.2fx, p50 %.2fx, p99 %.2fx (latency: lower is better)\n", p.name,
                pipe->gibPerSecond / p.result->gibPerSecond, pipe->p50us / p.result->p50us,
                pipe->p99us / p.result->p99us);
  }
  std::fflush(stdout);
  std::_Exit(status);  // the relay threads are still blocked in accept
}
