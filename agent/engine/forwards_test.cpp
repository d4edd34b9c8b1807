#include "agent/engine/forwards.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "agent/engine/test_util.h"
#include "agent/portal/portal.h"
#include "platform/fs.h"
#include "platform/http_client.h"

namespace tv {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using overlay::testing::FakeNetwork;
using testing::eventually;
using testing::member;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

}  // namespace

void PrintTo(const Forward& f, std::ostream* os) {
  *os << "{" << f.Listen << ", " << f.Target << (f.Refused.empty() ? "" : ", refused: " + f.Refused) << "}";
}

namespace {

constexpr const char* kServerIP = "100.64.9.9";  // the main server on the overlay network

// Sockets of the test servers' connections, which may outlive their server.
asio::io_context& serverIO() {
  static auto* io = new asio::io_context;
  return *io;
}

// A plain TCP server on 127.0.0.1 that stands in for the main server or its
// Remote Desktop service; every connection is served on a thread of its own.
class TestServer {
 public:
  using Handler = std::function<void(tcp::socket&)>;
  explicit TestServer(Handler h) : handler_(std::move(h)) {
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    acc_.open(ep.protocol());
    acc_.bind(ep);
    acc_.listen();
    port_ = acc_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        auto s = std::make_shared<tcp::socket>(acc_.accept(serverIO(), ec));
        if (ec || stopping_) return;
        std::thread([h = handler_, s] { h(*s); }).detach();
      }
    });
  }
  ~TestServer() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), ec);
    thread_.join();
  }
  uint16_t port() const { return port_; }

  // Sends back what it receives until the client ends its side.
  static void echo(tcp::socket& s) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      boost::system::error_code ec;
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (n) asio::write(s, asio::buffer(buf.data(), n), ec);
      if (ec) break;
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }

 private:
  Handler handler_;
  asio::io_context io_;
  tcp::acceptor acc_{io_};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

std::string pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

// Reads until the peer ends its side (or the connection fails).
std::string readAll(tcp::socket& s) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    boost::system::error_code ec;
    size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf.data(), n);
    if (ec) return out;
  }
}

// Sends data and reads as much back, the two at once.
std::string roundTrip(tcp::socket& s, const std::string& data) {
  std::thread writer([&] {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(data), ec);
  });
  std::string got(data.size(), '\0');
  boost::system::error_code ec;
  size_t n = asio::read(s, asio::buffer(got), ec);
  got.resize(n);
  writer.join();
  return got;
}

// Answers the heartbeats of every membership with one configuration that the
// test can change.
class ScriptedPortal final : public platform::HttpClient {
 public:
  void answer(Config c) {
    std::lock_guard lock(mu_);
    config_ = std::move(c);
  }
  Result<platform::HttpResponse> post(const Context&, const platform::HttpRequest&, size_t) override {
    std::lock_guard lock(mu_);
    OJson body = OJson::object();
    body["config"] = toJson(config_);
    return platform::HttpResponse{200, body.dump()};
  }

 private:
  std::mutex mu_;
  Config config_;
};

class ForwardsTest : public ::testing::Test {
 protected:
  // Starts the engine with the memberships and waits until every runner is
  // online with its forwards applied (its heartbeat wait has begun).
  void startWith(std::vector<Membership> ms) {
    testing::saveState(dir.path(), ms);
    EngineOptions o;
    o.clock = &clock;
    o.makeNode = net->factory();
    o.remoteDesktopPort = [this] { return rdpPort.load(); };
    // Without a portal the runners send no heartbeats and keep their configuration.
    if (portal) o.portal = std::make_shared<portal::Client>(portal);
    engine = newEngine(dir.path(), log.logf(), o);
    ASSERT_TRUE(engine->Start().has_value());
    ASSERT_TRUE(eventually([&] { return settled(ms.size()); }));
  }
  // Every runner is online and waits for its next heartbeat (each runner has
  // one timer at a time; the heartbeat wait is the longest).
  bool settled(size_t runners) {
    size_t online = 0;
    for (const auto& l : log.lines()) online += l.find("] online as ") != std::string::npos;
    return online == runners && clock.pendingTimers() == runners && clock.nextDue() == clock.now() + 30s;
  }
  std::vector<Forward> forwards(std::string_view id) {
    for (auto& v : engine->Snapshot()) {
      if (v.ID == id) return v.Status.Forwards.value_or(std::vector<Forward>{});
    }
    return {};
  }
  std::string overlayIP(std::string_view id) {
    for (auto& v : engine->Snapshot()) {
      if (v.ID == id) return v.Status.IP;
    }
    return "";
  }
  // Dials a main server's overlay port as a branch would.
  Result<tcp::socket> dialOverlay(std::string_view id, uint16_t port) {
    auto h = TV_TRY(net->connect(overlayIP(id), port));
    tcp::socket s(io);
    s.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(h));
    return s;
  }
  tcp::socket connect(const std::string& host, uint16_t port) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address(host), port), ec);
    EXPECT_FALSE(ec) << host << ":" << port << ": " << ec.message();
    return s;
  }
  // The main server administrator's settings file.
  void writeSettings(const std::string& text) {
    ASSERT_TRUE(platform::writeFileReplacing(dir.path() / kSettingsFile, text, 0600).has_value());
  }
  static Membership branch(std::string name, int64_t slot, std::vector<int64_t> ports) {
    auto m = member(std::move(name), slot + 1);
    m.Slot = slot;
    m.Config.Ports = std::move(ports);
    m.Config.ServerAddress = kServerIP;
    m.Config.ServerName = "Main PC";
    m.Config.ServerOnline = true;
    return m;
  }

  asio::io_context io;
  testing::TempDir dir;
  testing::LogLines log;
  ManualClock clock;
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
  std::shared_ptr<ScriptedPortal> portal;  // set by tests that change the configuration
  std::atomic<int> rdpPort = 3389;         // the main server's Remote Desktop port
  std::unique_ptr<Engine> engine;  // declared last: stopped before the rest goes
};

TEST_F(ForwardsTest, BranchCarriesBytesBothWaysToTheMainServer) {
  TestServer server(TestServer::echo);
  net->serve(kServerIP, 3389, server.port());
  startWith({branch("acme", 40, {3389})});
  EXPECT_THAT(forwards("acme-41"), ElementsAre(Forward{"127.0.0.42:13389", "100.64.9.9:3389 (Main PC)"}));

  auto c = connect("127.0.0.42", 13389);
  std::string data = pattern(4 << 20);
  EXPECT_TRUE(roundTrip(c, data) == data);
  // A second connection at the same time is carried on its own.
  auto d = connect("127.0.0.42", 13389);
  EXPECT_EQ(roundTrip(d, "hello"), "hello");
  EXPECT_TRUE(roundTrip(c, "again") == "again");
}

TEST_F(ForwardsTest, MainServerCarriesTheOverlayPortToLocalhost) {
  TestServer rdp(TestServer::echo);  // the real service, on a port that is free here
  rdpPort = rdp.port();
  auto m = member("acme", 1, "server");
  m.Config.Ports = std::vector<int64_t>{rdp.port()};
  startWith({m});
  int p = rdp.port();
  EXPECT_THAT(forwards("acme-1"),
              ElementsAre(Forward{sprintf("private network :%d", p), sprintf("127.0.0.1:%d", p)}));

  // A branch reaches the main server's overlay address and port.
  auto c = dialOverlay("acme-1", rdp.port());
  ASSERT_TRUE(c) << c.error().text();
  std::string data = pattern(1 << 20, 7);
  EXPECT_TRUE(roundTrip(*c, data) == data);
}

TEST_F(ForwardsTest, MainServerCarriesOnlyItsRemoteDesktopPortAndThoseItsAdministratorAllowed) {
  // Every port has a service behind it on 127.0.0.1 that would answer.
  TestServer rdp(TestServer::echo), database(TestServer::echo), admin(TestServer::echo);
  rdpPort = rdp.port();
  const int64_t api = 47800;
  auto m = member("main", 3, "server");
  m.Config.Ports = std::vector<int64_t>{rdp.port(), api, database.port(), admin.port()};
  writeSettings(sprintf(R"({"allowedPorts": [%d, %d]})", database.port(), api));
  startWith({m});

  const std::string notAllowed = sprintf(
      "not this PC's Remote Desktop port (%d); an administrator of this PC can allow it in settings.json",
      rdp.port());
  const std::string local = "the port of Tarvenhold's own local API is never forwarded";
  auto open = [](int64_t p) { return Forward{sprintf("private network :%d", p), sprintf("127.0.0.1:%d", p)}; };
  auto refused = [](int64_t p, std::string why) {
    return Forward{sprintf("private network :%d", p), sprintf("127.0.0.1:%d", p), std::move(why)};
  };
  // The API port stays refused even when the settings allow it.
  EXPECT_THAT(forwards("main-3"), ElementsAre(open(rdp.port()), refused(api, local), open(database.port()),
                                              refused(admin.port(), notAllowed)));
  struct Case {
    int64_t port;
    bool carried;
  } cases[] = {{rdp.port(), true}, {api, false}, {database.port(), true}, {admin.port(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    auto s = dialOverlay("main-3", static_cast<uint16_t>(c.port));
    ASSERT_EQ(s.has_value(), c.carried);
    if (c.carried) {
      EXPECT_EQ(roundTrip(*s, "hello"), "hello");
    }
  }

  // The administrator allows another port: the next heartbeat opens it. A
  // refusal is logged once, however often the forwards are made again.
  writeSettings(sprintf(R"({"allowedPorts": [%d, %d]})", database.port(), admin.port()));
  clock.advance(30s);
  ASSERT_TRUE(eventually([&] {
    auto now = forwards("main-3");  // one reading: the list may change between two
    return now.size() == 4 && now[3] == open(admin.port());
  }))
      << ::testing::PrintToString(forwards("main-3"));
  auto s = dialOverlay("main-3", static_cast<uint16_t>(admin.port()));
  ASSERT_TRUE(s);
  EXPECT_EQ(roundTrip(*s, "now"), "now");
  EXPECT_TRUE(log.has("[main-3] the ports this PC allows changed"));
  EXPECT_EQ(log.count(sprintf("[main-3] port %d is not forwarded: %s", api, local)), 1);
  EXPECT_EQ(log.count(sprintf("[main-3] port %d is not forwarded: %s", admin.port(), notAllowed)), 1);

  // A settings file that can't be read allows nothing beyond Remote Desktop,
  // and says so once.
  for (int beat = 0; beat < 2; ++beat) {
    writeSettings(R"({"allowedPorts": [1e400]})");
    clock.advance(30s);
    ASSERT_TRUE(eventually([&] {
      auto now = forwards("main-3");
      return now.size() == 4 && !now[2].Refused.empty();
    }));
  }
  EXPECT_EQ(log.countContaining("[main-3] settings.json: "), 1) << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(dialOverlay("main-3", static_cast<uint16_t>(database.port())));
}

TEST_F(ForwardsTest, AClientThatEndsItsSideStillReceivesTheWholeAnswer) {
  // The server reads the whole request, then answers at length and closes.
  const std::string answer = pattern(3 << 20, 3);
  TestServer server([&answer](tcp::socket& s) {
    std::string request = readAll(s);
    std::string reply = sprintf("%d|", request.size()) + answer;
    boost::system::error_code ec;
    asio::write(s, asio::buffer(reply), ec);
  });
  net->serve(kServerIP, 3389, server.port());
  rdpPort = server.port();
  auto main = member("main", 2, "server");
  main.Config.Ports = std::vector<int64_t>{server.port()};
  startWith({branch("acme", 41, {3389}), main});

  struct Case {
    std::string name;
    std::function<tcp::socket()> connect;
  };
  std::vector<Case> cases{
      {"branch", [&] { return connect("127.0.0.43", 13389); }},
      {"main server", [&] { return std::move(*dialOverlay("main-2", server.port())); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.connect();
    std::string request = pattern(300 << 10, 1);
    asio::write(s, asio::buffer(request));
    s.shutdown(tcp::socket::shutdown_send);
    std::string got = readAll(s);
    EXPECT_EQ(got.size(), answer.size() + 7);
    EXPECT_TRUE(got == "307200|" + answer);
  }
}

TEST_F(ForwardsTest, FailedDialsAreLoggedWithTargetAndCauseAndTheListenerGoesOn) {
  TestServer rdp(TestServer::echo);
  net->blackHole(kServerIP, 8080);  // dials there never finish
  auto main = member("main", 2, "server");
  main.Config.Ports = std::vector<int64_t>{rdp.port()};
  // Nothing listens on the main server's 127.0.0.1 at this port.
  uint16_t closed;
  {
    TestServer gone(TestServer::echo);
    closed = gone.port();
  }
  main.Config.Ports->push_back(closed);
  rdpPort = rdp.port();
  writeSettings(sprintf(R"({"allowedPorts": [%d]})", closed));
  auto dark = branch("dark", 71, {8080});
  dark.Config.ServerOnline = false;  // as the portal last reported
  startWith({branch("acme", 42, {3389, 8080}), main, dark});

  // Refused, or known to be offline: the client's connection is closed at
  // once, and the failure logged with the server it was meant for.
  struct Case {
    const char* name;
    bool offline;
    const char* cause;
  } cases[] = {
      {"refused", false, "connection refused"},
      {"main server offline", true, "the device is offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net->setOffline(kServerIP, c.offline);
    auto s = connect("127.0.0.44", 13389);
    EXPECT_EQ(readAll(s), "");
    EXPECT_TRUE(eventually([&] {
      return log.has(sprintf("forward from 127.0.0.44:13389 to 100.64.9.9:3389 (Main PC): %s", c.cause));
    }));
  }
  net->setOffline(kServerIP, false);

  // The main server doesn't answer a branch whose service refuses: the
  // branch is refused at once, and the main server logs why.
  auto d = dialOverlay("main-2", closed);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "connection refused");
  EXPECT_TRUE(eventually([&] {
    return log.has(sprintf("forward from %s:%d to 127.0.0.1:%d: connection refused", overlayIP("main-2"), closed,
                           closed));
  })) << ::testing::PrintToString(log.lines());

  // The listener goes on: once the main server answers, connections get through.
  TestServer server(TestServer::echo);
  net->serve(kServerIP, 3389, server.port());
  size_t timers = clock.pendingTimers();
  auto e = connect("127.0.0.44", 13389);
  EXPECT_EQ(roundTrip(e, "through"), "through");
  // The node carries the bytes as soon as it has dialled; the dial's deadline
  // goes a moment later.
  ASSERT_TRUE(eventually([&] { return clock.pendingTimers() == timers; }));

  // A dial that hangs ends at its deadline.
  auto f = connect("127.0.0.44", 18080);
  ASSERT_TRUE(clock.waitForTimers(timers + 1));
  EXPECT_EQ(*clock.nextDue() - clock.now(), Duration(20s));
  clock.advance(20s);
  EXPECT_EQ(readAll(f), "");
  EXPECT_TRUE(eventually(
      [&] { return log.has("forward from 127.0.0.44:18080 to 100.64.9.9:8080 (Main PC): no answer within 20 s"); }));

  // A main server the portal reports offline gets a short try, not the
  // whole 20 s a person would sit waiting.
  timers = clock.pendingTimers();
  auto g = connect("127.0.0.73", 18080);
  ASSERT_TRUE(clock.waitForTimers(timers + 2));
  EXPECT_EQ(*clock.nextDue() - clock.now(), Duration(4s));
  clock.advance(4s);
  EXPECT_EQ(readAll(g), "");
  EXPECT_TRUE(eventually([&] {
    return log.has(
        "forward from 127.0.0.73:18080 to 100.64.9.9:8080 (Main PC): no answer within 4 s, and the portal reports "
        "the main server offline");
  })) << ::testing::PrintToString(log.lines());
}

// A listener whose accepts go as the test says.
class ScriptedListener final : public ForwardListener {
 public:
  void push(Result<Incoming> r) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(r));
    cv_.notify_all();
  }
  Result<Incoming> accept() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty(); });
    auto r = std::move(queue_.front());
    queue_.pop_front();
    ++accepts_;
    cv_.notify_all();
    return r;
  }
  void close() override { push(fail("listener closed")); }
  const std::string& address() const override { return address_; }
  // Waits until accept has been called n times.
  bool waitForAccepts(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return accepts_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Result<Incoming>> queue_;
  int accepts_ = 0;
  std::string address_ = "127.0.0.2:13389";
};

// A connection that stands for one accepted on this machine.
struct MarkedConn final : overlay::LocalConn {
  explicit MarkedConn(std::string m) : mark(std::move(m)) {}
  std::string mark;
};

TEST(AcceptLoopTest, AFailedAcceptIsRetriedAfterAShortWait) {
  ManualClock clock;
  testing::LogLines log;
  auto listener = std::make_shared<ScriptedListener>();
  std::promise<std::string> carried;
  ForwardTarget target{"the service",
                       [&](const Context&, overlay::LocalConn& c) -> Result<void> {
                         carried.set_value(static_cast<MarkedConn&>(c).mark);
                         return {};
                       },
                       20s};
  auto gate = std::make_shared<DialGate>();
  std::thread loop([&] { acceptLoop(Context::background(), listener, target, log.logf(), clock, gate); });
  // The connection's own thread may still be ending its dial's deadline on
  // the clock: the gate waits for it before the clock goes.
  struct Joiner {
    std::thread& t;
    ScriptedListener& l;
    DialGate& g;
    ~Joiner() {
      l.close();
      t.join();
      g.retire();
    }
  } joiner{loop, *listener, *gate};

  // Out of descriptors, twice: logged once, and accepted again only after the wait.
  for (int i = 0; i < 2; ++i) {
    listener->push(Incoming{.failed = Error("too many open files"), .retryLater = true});
  }
  ASSERT_TRUE(listener->waitForAccepts(1));
  ASSERT_TRUE(clock.waitForTimers(1));
  EXPECT_EQ(*clock.nextDue() - clock.now(), kAcceptRetryWait);
  clock.advance(kAcceptRetryWait);
  ASSERT_TRUE(listener->waitForAccepts(2));
  ASSERT_TRUE(clock.waitForTimers(1));
  clock.advance(kAcceptRetryWait);

  // The forward still has connections carried.
  listener->push(Incoming{.conn = std::make_unique<MarkedConn>("the next one")});
  auto got = carried.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "the next one");
  EXPECT_THAT(log.lines(), ElementsAre("forward from 127.0.0.2:13389 to the service: accepting a connection: "
                                       "too many open files"));
}

TEST_F(ForwardsTest, ListenAddressesPortsAndProblems) {
  auto mapped = branch("mapped", 50, {3389, 443, 55535, 60000});
  auto skipped = branch("skipped", 51, {0, -1, 70000, 3389});
  auto clash = branch("clash", 52, {45535, 55535});
  auto noServer = branch("noserver", 53, {3389});
  noServer.Config.ServerAddress.clear();
  auto v6 = branch("v6", 54, {3389});
  v6.Config.ServerAddress = "fd7a:115c:a1e0::9";
  v6.Config.ServerName.clear();
  startWith({mapped, skipped, clash, noServer, v6});

  EXPECT_THAT(forwards("mapped-51"), ElementsAre(Forward{"127.0.0.52:13389", "100.64.9.9:3389 (Main PC)"},
                                                 Forward{"127.0.0.52:10443", "100.64.9.9:443 (Main PC)"},
                                                 Forward{"127.0.0.52:55535", "100.64.9.9:55535 (Main PC)"},
                                                 Forward{"127.0.0.52:60000", "100.64.9.9:60000 (Main PC)"}));
  EXPECT_THAT(forwards("skipped-52"), ElementsAre(Forward{"127.0.0.53:13389", "100.64.9.9:3389 (Main PC)"}));
  EXPECT_THAT(forwards("clash-53"), ElementsAre(Forward{"127.0.0.54:55535", "100.64.9.9:45535 (Main PC)"}));
  EXPECT_THAT(forwards("noserver-54"), ::testing::IsEmpty());
  EXPECT_THAT(forwards("v6-55"), ElementsAre(Forward{"127.0.0.56:13389", "[fd7a:115c:a1e0::9]:3389 ()"}));

  // Only the clash is a problem; the others are quiet.
  std::vector<std::string> problems;
  for (const auto& l : log.lines()) {
    if (l.find("forwards: ") != std::string::npos) problems.push_back(l);
  }
  EXPECT_THAT(problems, ElementsAre("[clash-53] forwards: 127.0.0.54:55535: address already in use"));
}

TEST_F(ForwardsTest, SeveralProblemsAreJoinedInPortOrder) {
  // Listen addresses held by someone else.
  asio::io_context other;
  std::vector<tcp::acceptor> held;
  for (uint16_t port : {18080, 13389}) {
    held.emplace_back(other, tcp::endpoint(asio::ip::make_address("127.0.0.57"), port));
  }
  startWith({branch("busy", 55, {3389, 443, 8080})});
  EXPECT_THAT(forwards("busy-56"), ElementsAre(Forward{"127.0.0.57:10443", "100.64.9.9:443 (Main PC)"}));
  EXPECT_TRUE(log.has("[busy-56] forwards: 127.0.0.57:13389: address already in use; "
                      "127.0.0.57:18080: address already in use"));
}

TEST_F(ForwardsTest, NewPortsReplaceTheListenersAndCarriedConnectionsGoOnUntilTheRunnerStops) {
  TestServer server(TestServer::echo);
  net->serve(kServerIP, 3389, server.port());
  net->serve(kServerIP, 8080, server.port());
  auto m = branch("acme", 43, {3389});
  portal = std::make_shared<ScriptedPortal>();
  portal->answer(m.Config);
  startWith({m});
  ASSERT_THAT(forwards("acme-44"), ElementsAre(Forward{"127.0.0.45:13389", "100.64.9.9:3389 (Main PC)"}));
  auto carried = connect("127.0.0.45", 13389);
  EXPECT_EQ(roundTrip(carried, "before"), "before");

  // The portal adds a port; the next heartbeat applies it.
  Config next = m.Config;
  next.Ports->push_back(8080);
  portal->answer(next);
  clock.advance(30s);
  ASSERT_TRUE(eventually([&] { return forwards("acme-44").size() == 2; }));
  EXPECT_THAT(forwards("acme-44"), ElementsAre(Forward{"127.0.0.45:13389", "100.64.9.9:3389 (Main PC)"},
                                               Forward{"127.0.0.45:18080", "100.64.9.9:8080 (Main PC)"}));

  EXPECT_EQ(roundTrip(carried, "after"), "after");
  auto fresh = connect("127.0.0.45", 13389);
  EXPECT_EQ(roundTrip(fresh, "new"), "new");
  auto other = connect("127.0.0.45", 18080);
  EXPECT_EQ(roundTrip(other, "other"), "other");

  // Stopping the runner closes the listeners and its node, which ends the
  // connections carried through the node.
  engine->Stop();
  tcp::socket refused(io);
  boost::system::error_code ec;
  refused.connect(tcp::endpoint(asio::ip::make_address("127.0.0.45"), 13389), ec);
  EXPECT_TRUE(ec);
  auto ended = std::async(std::launch::async, [&] { return readAll(carried); });
  if (ended.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the carried connection outlived its node";
    carried.shutdown(tcp::socket::shutdown_both, ec);
  }
  EXPECT_EQ(ended.get(), "");
}

}  // namespace
}  // namespace tv
