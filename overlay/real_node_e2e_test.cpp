// The real overlay node library against the lab, inside a private network
// namespace (run by in-lab, which names the lab's addresses in TARVENHOLD_LAB).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "overlay/real_node.h"

namespace tv::overlay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using ::testing::AnyOf;
using ::testing::HasSubstr;

json labInfo() {
  const char* file = std::getenv("TARVENHOLD_LAB");
  if (!file) throw std::runtime_error("TARVENHOLD_LAB is not set: run this test through in-lab");
  std::ifstream in(file);
  return json::parse(in);
}

// One request to the lab's admin interface ("http://127.0.0.1:port").
json admin(const std::string& target, const json& body) {
  std::string base = labInfo()["admin"];
  auto hostPort = base.substr(base.find("//") + 2);
  auto colon = hostPort.rfind(':');
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address(hostPort.substr(0, colon)),
                          static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1)))));
  http::request<http::string_body> req(http::verb::post, target, 11);
  req.set(http::field::host, hostPort);
  req.set(http::field::content_type, "application/json");
  req.body() = body.dump();
  req.prepare_payload();
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  if (res.result_int() != 200) throw std::runtime_error(target + ": " + res.body());
  return json::parse(res.body());
}

std::string newAuthKey() { return admin("/admin/authkeys", json::object())["authKey"]; }

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("tarvenhold-node-test-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    for (auto& n : nodes_) n->close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A node with its own state folder (named, so that a test can restart it).
  Node& makeNode(const std::string& name, const std::string& authKey, std::string control = "") {
    NodeOptions o;
    o.stateDir = (dir_ / name).string();
    o.hostname = name;
    o.authKey = authKey;
    o.controlURL = control.empty() ? labInfo()["control"].get<std::string>() : control;
    o.userLog = [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_.emplace_back(line);
    };
    auto n = makeRealNode(std::move(o));
    EXPECT_TRUE(n.has_value());
    nodes_.push_back(std::move(*n));
    return *nodes_.back();
  }

  Result<void> up(Node& n, Duration limit = std::chrono::seconds(90)) {
    auto [ctx, cancel] = withTimeout(Context::background(), limit, realClock());
    CancelGuard guard(cancel);
    return n.up(ctx);
  }

  std::filesystem::path dir_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

// Reads until the peer shuts its sending side.
std::string readAll(tcp::socket& s) {
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  EXPECT_EQ(ec, asio::error::eof);
  return out;
}

std::string serviceAddress(const tcp::acceptor& a) {
  return "127.0.0.1:" + std::to_string(a.local_endpoint().port());
}

void platformClose(NativeSocket h) {
  asio::io_context io;
  tcp::socket s(io);
  s.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(h));
}

tcp::socket adopt(asio::io_context& io, NativeSocket h) {
  tcp::socket s(io);
  s.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(h));
  return s;
}

// A port of 127.0.0.1 where nothing listens.
uint16_t closedPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

TEST_F(NodeTest, BytesCrossBothWaysAndHalfClosesPassThrough) {
  Node& server = makeNode("server", newAuthKey());
  Node& branch = makeNode("branch", newAuthKey());
  for (Node* n : {&server, &branch}) {
    auto r = up(*n);
    ASSERT_TRUE(r) << r.error().text();
  }
  auto addr = server.addresses();
  ASSERT_TRUE(addr);
  EXPECT_THAT(addr->ipv4, ::testing::StartsWith("100."));
  EXPECT_THAT(addr->ipv6, HasSubstr(":"));

  // The whole way of a forward: a client of the branch's local listener, the
  // branch's node, the overlay, the server's node, and the service, which
  // the server's node connects to first. Only the ends are the test's.
  asio::io_context io;
  tcp::acceptor service(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  auto listener = server.listen(3389, serviceAddress(service), std::chrono::seconds(5));
  ASSERT_TRUE(listener) << listener.error().text();
  const uint16_t localPort = closedPort();
  auto local = branch.listenLocal("127.0.0.1", localPort);
  ASSERT_TRUE(local) << local.error().text();
  // Accepts the next local connection and has the branch's node carry it to the server.
  auto carryNext = [&] {
    return std::async(std::launch::async, [&]() -> std::string {
      auto a = (*local)->accept();
      if (!a) return "accept: " + a.error().text();
      if (!a->conn) return "accept failed: " + a->failed;
      auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(30), realClock());
      CancelGuard guard(cancel);
      auto d = branch.dialInto(ctx, *a->conn, addr->ipv4, 3389);
      return d ? "ok" : "dial: " + d.error().text();
    });
  };
  auto carried = carryNext();

  // Each side sends a large message and then half-closes; the other side
  // still receives all of it and answers after seeing the end.
  std::string request(1 << 20, 'q');
  std::string answer(3 << 20, 'a');
  auto served = std::async(std::launch::async, [&] {
    asio::io_context sio;
    tcp::socket s(sio);
    service.accept(s);
    std::string got = readAll(s);
    asio::write(s, asio::buffer(answer));
    s.shutdown(tcp::socket::shutdown_send);
    return got == request ? std::string("ok") : "request of " + std::to_string(got.size()) + " bytes";
  });
  tcp::socket client(io);
  client.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), localPort));
  ASSERT_EQ(carried.get(), "ok");
  asio::write(client, asio::buffer(request));
  client.shutdown(tcp::socket::shutdown_send);
  std::string got = readAll(client);
  EXPECT_EQ(got.size(), answer.size());
  EXPECT_TRUE(got == answer);
  EXPECT_EQ(served.get(), "ok");

  // Closing the branch's node ends what it carries and its local listener.
  carried = carryNext();
  tcp::socket second(io);
  second.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), localPort));
  ASSERT_EQ(carried.get(), "ok");
  tcp::socket held(io);
  service.accept(held);
  auto nextAccept = std::async(std::launch::async, [&] { return (*local)->accept(); });
  branch.close();
  boost::system::error_code ec;
  char byte;
  second.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec) << "the carried connection ends with its node";
  ASSERT_EQ(nextAccept.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(nextAccept.get()) << "the local listener ends with its node";
  tcp::socket late(io);
  late.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), localPort), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);

  std::lock_guard lock(logMu_);
  EXPECT_FALSE(log_.empty()) << "the node's lines for the user reach the callback";
}

TEST_F(NodeTest, RefusedAuthKeysSayWhy) {
  // A key that is used once already, by a node that stays registered.
  std::string used = newAuthKey();
  auto first = up(makeNode("first", used));
  ASSERT_TRUE(first) << first.error().text();
  std::string refused = newAuthKey();
  admin("/admin/refuse", {{"authKey", refused}, {"refuse", true}});

  struct Case {
    const char* name;
    std::string key;
  } cases[] = {
      {"unknown key", "tskey-lab-00000000"},
      {"key refused by the coordination server", refused},
      {"key used by another node", used},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = up(makeNode(std::string("again-") + std::to_string(nodes_.size()), c.key));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), AnyOf(HasSubstr("invalid key"), HasSubstr("already used")));
    EXPECT_FALSE(r.error().is(ErrorKind::DeadlineExceeded));
  }
}

TEST_F(NodeTest, ComesBackWithoutAKeyAfterARestartButNotAfterLogout) {
  Node& first = makeNode("pc", newAuthKey());
  ASSERT_TRUE(up(first));
  std::string ip = first.addresses()->ipv4;
  first.close();

  Node& again = makeNode("pc", "");
  ASSERT_TRUE(up(again)) << "restart without a key";
  EXPECT_EQ(again.addresses()->ipv4, ip);

  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(10), realClock());
  CancelGuard guard(cancel);
  ASSERT_TRUE(again.logout(ctx));
  again.close();

  auto r = up(makeNode("pc", ""));
  ASSERT_FALSE(r) << "a logged-out node must not come back without a key";
  EXPECT_THAT(r.error().text(), HasSubstr("invalid key"));
}

TEST_F(NodeTest, DialsOnlyDevicesOfTheOverlayNetwork) {
  Node& n = makeNode("dialler", newAuthKey());
  ASSERT_TRUE(up(n));
  struct Case {
    const char* host;
    const char* error;
  } cases[] = {
      {"127.0.0.1", "not an address of the private network"},
      {"localhost", "not an address of the private network"},
      {"100.64.99.99", "no device of the private network has the address 100.64.99.99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(10), realClock());
    CancelGuard guard(cancel);
    auto r = n.dial(ctx, c.host, 80);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(c.error));
  }
}

TEST_F(NodeTest, CloseAndCancellationEndPendingCalls) {
  Node& n = makeNode("solo", newAuthKey());
  Node& gone = makeNode("gone", newAuthKey());
  ASSERT_TRUE(up(n));
  ASSERT_TRUE(up(gone));
  std::string goneIP = gone.addresses()->ipv4;
  gone.close();

  // A dial to a device that is away waits until its context is cancelled.
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancel();
  }).detach();
  auto dialled = n.dial(ctx, goneIP, 3389);
  ASSERT_FALSE(dialled);
  EXPECT_TRUE(dialled.error().is(ErrorKind::Canceled)) << dialled.error().text();

  // Closing the node ends a wait for refusals in progress.
  auto l = n.listen(8080, "127.0.0.1:8080", std::chrono::seconds(5));
  ASSERT_TRUE(l);
  auto accepted = std::async(std::launch::async, [&] { return (*l)->refused(); });
  EXPECT_EQ(accepted.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  n.close();
  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(accepted.get());
  EXPECT_FALSE(n.listen(8081, "127.0.0.1:8081", std::chrono::seconds(5))) << "a closed node listens no more";
  EXPECT_FALSE(n.listenLocal("127.0.0.1", closedPort())) << "nor on this machine";
}

TEST_F(NodeTest, StoppingBringUpEndsItAtOnce) {
  // Nothing listens at this coordination address: the node would keep trying.
  Node& n = makeNode("waiting", newAuthKey(), "http://127.0.0.1:1");
  auto [ctx, cancel] = withCancel(Context::background());
  auto started = std::chrono::steady_clock::now();
  std::thread([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancel();
  }).detach();
  auto r = n.up(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Canceled)) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}


// A main server and a branch of one overlay network, both up.
struct Pair {
  Node* server;
  Node* branch;
  std::string serverIP;
};

Result<NativeSocket> dialFor(Node& n, const std::string& ip, uint16_t port, Duration limit) {
  auto [ctx, cancel] = withTimeout(Context::background(), limit, realClock());
  CancelGuard guard(cancel);
  return n.dial(ctx, ip, port);
}

class ForwardNodeTest : public NodeTest {
 protected:
  Pair upPair() {
    Node& server = makeNode("server", newAuthKey());
    Node& branch = makeNode("branch", newAuthKey());
    for (Node* n : {&server, &branch}) {
      auto r = up(*n);
      EXPECT_TRUE(r) << r.error().text();
    }
    auto addr = server.addresses();
    EXPECT_TRUE(addr);
    return Pair{&server, &branch, addr ? addr->ipv4 : ""};
  }
};

TEST_F(ForwardNodeTest, ADialGetsThroughExactlyWhileTheServiceListens) {
  Pair p = upPair();
  const uint16_t port = closedPort();
  const std::string service = "127.0.0.1:" + std::to_string(port);
  auto listener = p.server->listen(3389, service, std::chrono::seconds(5));
  ASSERT_TRUE(listener) << listener.error().text();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> refusals;
  std::thread hearing([&] {
    for (;;) {
      auto why = (*listener)->refused();
      if (!why) return;
      std::lock_guard lock(mu);
      refusals.push_back(*why);
      cv.notify_all();
    }
  });

  // Stopped, started, stopped again: the dial follows the service.
  asio::io_context io;
  std::optional<tcp::socket> carried;
  for (bool listening : {false, true, false}) {
    SCOPED_TRACE(listening ? "service listening" : "service stopped");
    std::optional<tcp::acceptor> svc;
    if (listening) {
      svc.emplace(io);
      tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
      svc->open(ep.protocol());
      svc->set_option(tcp::acceptor::reuse_address(true));
      svc->bind(ep);
      svc->listen();
    }
    auto started = std::chrono::steady_clock::now();
    auto d = dialFor(*p.branch, p.serverIP, 3389, std::chrono::seconds(20));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(d.has_value(), listening) << (d ? "connected" : d.error().text());
    if (!d) {
      EXPECT_THAT(d.error().text(), HasSubstr("refused"));
      continue;
    }
    if (!listening) {
      platformClose(*d);
      continue;
    }
    // The service got a connection of its own, carried with the branch's.
    tcp::socket got(io);
    svc->accept(got);
    carried.emplace(adopt(io, *d));
    asio::write(got, asio::buffer("!", 1));
    char byte;
    asio::read(*carried, asio::buffer(&byte, 1));
    EXPECT_EQ(byte, '!');
  }
  // Closing the branch's node ends the connections it carries.
  ASSERT_TRUE(carried);
  p.branch->close();
  boost::system::error_code ec;
  char byte;
  carried->read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec) << "the carried connection ends with its node";
  {
    // Each refusal is reported to the listener too, for the log.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return refusals.size() == 2; }));
    EXPECT_THAT(refusals, ::testing::Each(std::string("connection refused")));
  }
  (*listener)->close();
  hearing.join();
}

TEST_F(ForwardNodeTest, AFloodOfDialsToARefusingServiceEndsWithoutHangs) {
  Pair p = upPair();
  auto listener = p.server->listen(3389, "127.0.0.1:" + std::to_string(closedPort()), std::chrono::seconds(5));
  ASSERT_TRUE(listener) << listener.error().text();
  std::thread draining([&] {
    while ((*listener)->refused()) {
    }
  });

  // 2,000 dials, 16 at a time: each one is refused within a few seconds.
  constexpr int kDials = 2000, kAtOnce = 16;
  std::atomic<int> next = 0, connected = 0, slow = 0;
  std::atomic<int64_t> slowestMs = 0;
  std::vector<std::thread> workers;
  for (int w = 0; w < kAtOnce; ++w) {
    workers.emplace_back([&] {
      while (next++ < kDials) {
        auto started = std::chrono::steady_clock::now();
        auto d = dialFor(*p.branch, p.serverIP, 3389, std::chrono::seconds(20));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                      .count();
        if (d) {
          ++connected;
          platformClose(*d);
        }
        if (ms > 5000) ++slow;
        int64_t seen = slowestMs.load();
        while (ms > seen && !slowestMs.compare_exchange_weak(seen, ms)) {
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(connected.load(), 0);
  EXPECT_EQ(slow.load(), 0) << "slowest dial: " << slowestMs.load() << " ms";
  std::printf("[ flood ] %d dials, slowest %lld ms\n", kDials, static_cast<long long>(slowestMs.load()));
  (*listener)->close();
  draining.join();
}

}  // namespace
}  // namespace tv::overlay
