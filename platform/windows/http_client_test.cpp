// The WinHTTP client against a loopback server of the test that answers, cuts
// its answer short or stalls at each step of a request, and requests that end
// there through the overall limit or the caller's context: each ends in time,
// many times over, with the error the interface promises.
#include "platform/http_client.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tv::platform {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// How much later than its limit or its cancel a request may end: the close
// of a request given up waits up to 200 ms, and wine on a loaded machine is slow.
constexpr auto kMargin = 1s;
constexpr int kRounds = 50;

// What the server does with a connection.
enum class Mode {
  Answer,   // reads the request, sends the scripted bytes and closes
  Swallow,  // never reads: a large request body stalls in sending
  Silent,   // reads the request and never answers
  Stall,    // reads the request, sends the head and a little of the body, then nothing
  Backlog,  // never accepts, its queue full: connecting stalls
};

class Server {
 public:
  Server(Mode mode, std::string answer = {}) : mode_(mode), answer_(std::move(answer)) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // A small receive window, so that an unread request body fills it soon.
    int small = 4096;
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (mode == Mode::Backlog) {
      listen(listener_, 0);
      // Fill the accept queue; further connection attempts go unanswered.
      for (int i = 0; i < 4; ++i) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        u_long nonBlocking = 1;
        ioctlsocket(s, FIONBIO, &nonBlocking);
        connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers_.push_back(s);
      }
      Sleep(200);
      return;
    }
    listen(listener_, SOMAXCONN);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~Server() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (SOCKET s : fillers_) closesocket(s);
    closesocket(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/x"; }

  // Waits until connections have reached the mode's point of no progress
  // (accepted, request read, head sent) count times in all.
  bool waitReached(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return reached_ >= count; });
  }

  std::string lastRequest() {
    std::lock_guard lock(mu_);
    return lastRequest_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(listener_, &set);
      timeval tv{0, 20'000};
      if (select(0, &set, nullptr, nullptr, &tv) <= 0) continue;
      SOCKET s = accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) continue;
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, s] { serve(s); });
    }
  }

  // Waits up to 20 ms for bytes on s; false when none came.
  static bool readable(SOCKET s) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{0, 20'000};
    return select(0, &set, nullptr, nullptr, &tv) > 0;
  }

  void serve(SOCKET s) {
    if (mode_ == Mode::Swallow) {
      mark();
      while (!stopping_) Sleep(20);
      closesocket(s);
      return;
    }
    // The request: its head and as much body as Content-Length says.
    std::string request;
    char buf[4096];
    size_t want = std::string::npos;
    while (!stopping_ && request.size() < want) {
      if (!readable(s)) continue;
      int n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, n);
      size_t head = request.find("\r\n\r\n");
      if (head != std::string::npos && want == std::string::npos) {
        size_t at = request.find("Content-Length: ");
        size_t body = at != std::string::npos && at < head ? std::stoul(request.substr(at + 16)) : 0;
        want = head + 4 + body;
      }
    }
    {
      std::lock_guard lock(mu_);
      lastRequest_ = request;
    }
    if (mode_ == Mode::Answer) {
      send(s, answer_.data(), static_cast<int>(answer_.size()), 0);
      shutdown(s, SD_SEND);
      while (!stopping_ && readable(s) && recv(s, buf, sizeof buf, 0) > 0) {
      }
    } else {
      if (mode_ == Mode::Stall) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789";
        send(s, head.data(), static_cast<int>(head.size()), 0);
      }
      mark();
      while (!stopping_) {
        if (readable(s) && recv(s, buf, sizeof buf, 0) <= 0) break;
      }
      while (!stopping_) Sleep(20);
    }
    closesocket(s);
  }

  void mark() {
    std::lock_guard lock(mu_);
    ++reached_;
    cv_.notify_all();
  }

  Mode mode_;
  std::string answer_;
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::vector<SOCKET> fillers_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
  int reached_ = 0;
  std::string lastRequest_;
};

HttpRequest postOf(const std::string& url, size_t bodySize = 2) {
  HttpRequest req;
  req.url = url;
  req.body = bodySize == 2 ? std::string("{}") : std::string(bodySize, 'x');
  req.headers = {{"Content-Type", "application/json"}};
  return req;
}

// Answers as the server scripts them, each a fresh server.
TEST(WinHttpClientTest, AnswersKeepTheContract) {
  struct Case {
    const char* name;
    std::string answer;
    size_t maxBody;
    long status;            // when it succeeds
    std::string body;       // when it succeeds
    std::string errorPart;  // when it fails: a part of the error's text
  };
  std::vector<Case> cases = {
      {"whole", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 100, 200, "hello", ""},
      {"cut at maxBody on purpose", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 4, 200, "0123", ""},
      {"shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234", 100, 0, "",
       std::string(kAnswerCut) + ": 5 of 10 bytes"},
      {"redirect not followed", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", 100, 302, "",
       ""},
      {"no length, ends with the connection", "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\noops",
       100, 500, "oops", ""},
  };
  auto client = newHttpClient(5s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(Mode::Answer, c.answer);
    auto r = client->post(Context::background(), postOf(server.url()), c.maxBody);
    if (!c.errorPart.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().text().find(c.errorPart), std::string::npos) << r.error().text();
      EXPECT_TRUE(r.error().is(ErrorKind::ServerFailed)) << "an answer that can't be read";
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    std::string seen = server.lastRequest();
    EXPECT_EQ(seen.rfind("POST /api/x HTTP/1.1\r\n", 0), 0u) << seen;
    EXPECT_NE(seen.find("Content-Type: application/json"), std::string::npos) << seen;
    EXPECT_EQ(seen.substr(seen.size() - 2), "{}");
  }
}

TEST(WinHttpClientTest, NobodyListeningFailsAtOnce) {
  std::string url;
  {
    Server gone(Mode::Answer);  // its port is free again once it is gone
    url = gone.url();
  }
  auto client = newHttpClient(5s);
  auto start = Steady::now();
  auto r = client->post(Context::background(), postOf(url), 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("connection failed"), std::string::npos) << r.error().text();
  EXPECT_TRUE(r.error().is(ErrorKind::Unreachable)) << r.error().text();
  EXPECT_LT(Steady::now() - start, 5s);
}

// The overall limit ends a request stalled at each step, each time in time,
// with "no answer within" before the head arrived and an answer cut short after.
TEST(WinHttpClientTest, TheLimitEndsEveryStall) {
  struct Case {
    const char* name;
    Mode mode;
    size_t bodySize;
    bool cut;
  };
  const Case cases[] = {
      {"connecting", Mode::Backlog, 2, false},
      {"sending the body", Mode::Swallow, 8 << 20, false},
      {"waiting for the head", Mode::Silent, 2, false},
      {"reading the body", Mode::Stall, 2, true},
  };
  constexpr auto kLimit = 250ms;
  auto client = newHttpClient(kLimit);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(c.mode);
    auto req = postOf(server.url(), c.bodySize);
    for (int i = 0; i < kRounds; ++i) {
      auto start = Steady::now();
      auto r = client->post(Context::background(), req, 1 << 20);
      auto took = Steady::now() - start;
      ASSERT_FALSE(r.has_value()) << "round " << i;
      EXPECT_LT(took, kLimit + kMargin) << "round " << i;
      const std::string text = r.error().text();
      EXPECT_NE(text.find("no answer within 250ms"), std::string::npos) << text;
      EXPECT_EQ(text.find(kAnswerCut) != std::string::npos, c.cut) << text;
      EXPECT_TRUE(r.error().is(ErrorKind::DeadlineExceeded)) << text;
      EXPECT_EQ(r.error().is(ErrorKind::ServerFailed), c.cut) << text;
    }
  }
}

// Canceling the caller's context ends a request at each step at once, with
// the context's error; so does the context's own deadline.
TEST(WinHttpClientTest, TheContextEndsEveryStep) {
  struct Case {
    const char* name;
    Mode mode;
    size_t bodySize;
  };
  const Case cases[] = {
      {"connecting", Mode::Backlog, 2},
      {"sending the body", Mode::Swallow, 8 << 20},
      {"waiting for the head", Mode::Silent, 2},
      {"reading the body", Mode::Stall, 2},
  };
  auto client = newHttpClient(20s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(c.mode);
    auto req = postOf(server.url(), c.bodySize);
    for (int i = 0; i < kRounds; ++i) {
      auto [ctx, cancel] = withCancel(Context::background());
      std::atomic<Steady::time_point> canceledAt{Steady::time_point::max()};
      std::thread canceler([&, cancel = cancel] {
        // Once the server sees the request stuck at its step (connecting has
        // no such sign: a short while), and a little later each round.
        if (c.mode == Mode::Backlog) {
          std::this_thread::sleep_for(30ms);
        } else {
          server.waitReached(i + 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 5 * 3));
        canceledAt = Steady::now();
        cancel();
      });
      auto r = client->post(ctx, req, 1 << 20);
      auto end = Steady::now();
      canceler.join();
      ASSERT_FALSE(r.has_value()) << "round " << i;
      EXPECT_TRUE(r.error().is(ErrorKind::Canceled)) << r.error().text();
      EXPECT_LT(end - canceledAt.load(), kMargin) << "round " << i;
    }
  }
  Server silent(Mode::Silent);
  auto [ctx, cancel] = withTimeout(Context::background(), 200ms, realClock());
  auto start = Steady::now();
  auto r = client->post(ctx, postOf(silent.url()), 100);
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::DeadlineExceeded)) << r.error().text();
  EXPECT_LT(Steady::now() - start, 200ms + kMargin);
}

}  // namespace
}  // namespace tv::platform
