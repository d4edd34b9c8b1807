#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "agent/api/api_harness.h"
#include "agent/api/routes.h"
#include "build_config.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using testing::ApiHarness;
using testing::RawConn;
using ::testing::HasSubstr;
using ::testing::Not;

class ApiCallTest : public ApiHarness {};

TEST_F(ApiCallTest, FillsTheAnswerOfASuccessfulCall) {
  start({testing::member("Acme", 1)});
  startServer();
  Json answer;
  auto r = apiCall("GET", "/api/status", "", nullptr, &answer);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  StatusResponse status;
  ASSERT_TRUE(readValue(answer, status).has_value());
  EXPECT_EQ(status.Version, build::kVersion);
  ASSERT_EQ(status.Memberships.size(), 1u);
  EXPECT_EQ(status.Memberships[0].ID, "acme-1");

  // A body, the custom header and the token all arrive.
  OJson body{{"id", "acme-1"}, {"paused", true}};
  ASSERT_TRUE(apiCall("POST", "/api/pause", "", &body, nullptr).has_value());
  EXPECT_TRUE(view("acme-1")->Paused);
  OJson leave{{"id", "nobody-1"}};
  auto refused = apiCall("POST", "/api/leave", kToken, &leave, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "this device isn't part of that business");
}

TEST_F(ApiCallTest, RefusalsReportTheServersWordsOrTheStatusLine) {
  startServer();
  OJson join{{"businessId", "Acme"}, {"code", "X"}};
  struct Case {
    std::string method, path, token, error;
  };
  std::vector<Case> cases{
      {"POST", "/api/join", "", "Only an administrator of this device can do that."},
      {"POST", "/api/leave", std::string(kToken), "bad request"},
      {"GET", "/nope", "", "404 Not Found"},
      {"GET", "/api/join", "", "405 Method Not Allowed"},
  };
  for (const auto& c : cases) {
    auto r = apiCall(c.method, c.path, c.token, c.path == "/api/join" ? &join : nullptr, nullptr);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().text(), c.error) << c.path << " " << c.token;
  }
  // An answer of 200 that holds no JSON can't fill a record.
  Json answer;
  auto root = apiCall("GET", "/", "", nullptr, &answer);
  ASSERT_FALSE(root.has_value());
  EXPECT_THAT(root.error().text(), HasSubstr("reading the answer: invalid JSON"));
  EXPECT_TRUE(apiCall("GET", "/", "", nullptr, nullptr).has_value());
}

// The service's cause key comes back as the error's kind, and the portal's
// status as its code; no service at all is of kind Unavailable.
TEST_F(ApiCallTest, TheCauseOfAFailedJoinComesBackAsTheErrorsKind) {
  auto none = apiCall("GET", "/api/status", "", nullptr, nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), ErrorKind::Unavailable) << none.error().text();

  startServer();
  const std::string nobody = "https://127.0.0.1:" + std::to_string(testportal::unusedPort());
  struct Case {
    std::string portal;
    testportal::Reply reply;
    ErrorKind kind;
    std::optional<long> code;
  } cases[] = {
      {nobody, {}, ErrorKind::Unreachable, std::nullopt},
      {portal->url(), {.status = 410, .body = R"({"error":"that code has expired"})"}, ErrorKind::Refused, 410},
      {portal->url(), {.status = 503}, ErrorKind::ServerFailed, 503},
  };
  for (const auto& c : cases) {
    portal->on("/api/agent/join", c.reply);
    OJson join{{"portal", c.portal}, {"businessId", "Acme"}, {"code", "X"}};
    auto r = apiCall("POST", "/api/join", kToken, &join, nullptr);
    ASSERT_FALSE(r.has_value()) << c.portal;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().text();
    EXPECT_EQ(r.error().code(), c.code) << r.error().text();
  }
  // Without a cause key the code stays the answer's status.
  OJson leave{{"id", "nobody-1"}};
  auto refused = apiCall("POST", "/api/leave", kToken, &leave, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Other);
  EXPECT_EQ(refused.error().code(), 400);
}

// A program that holds the API port in the service's place: it takes one
// connection and answers each request it reads as answer says.
class Impostor {
 public:
  using Answer = std::function<std::string(const std::string& request)>;
  Impostor(uint16_t port, Answer answer)
      : acceptor_(io_, testing::tcp::endpoint(testing::asio::ip::make_address("127.0.0.1"), port)),
        port_(port), answer_(std::move(answer)) {
    thread_ = std::thread([this] { serveOne(); });
  }
  ~Impostor() {
    // Unblocks an accept that nothing came to.
    if (!accepted_) testing::RawConn wake(port_);
    thread_.join();
  }
  // Everything the caller sent.
  std::string seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serveOne() {
    testing::tcp::socket s(io_);
    boost::system::error_code ec;
    acceptor_.accept(s, ec);
    accepted_ = true;
    boost::beast::flat_buffer buf;
    while (!ec) {
      boost::beast::http::request<boost::beast::http::string_body> req;
      boost::beast::http::read(s, buf, req, ec);
      if (ec) break;
      std::ostringstream text;
      text << req;
      {
        std::lock_guard lock(mu_);
        seen_ += text.str();
      }
      testing::asio::write(s, testing::asio::buffer(answer_(text.str())), ec);
    }
  }
  testing::asio::io_context io_;
  testing::tcp::acceptor acceptor_;
  uint16_t port_;
  Answer answer_;
  std::atomic<bool> accepted_ = false;
  std::mutex mu_;
  std::string seen_;
  std::thread thread_;
};

std::string httpAnswer(int status, std::string body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(ApiCallTest, TheTokenGoesOnlyToAProgramThatProvesItIsTheService) {
  // The real service, listening elsewhere, for a program that passes the
  // challenge on to it.
  const uint16_t realPort = testing::freePort();
  platform::setEnv("TARVENHOLD_API", "127.0.0.1:" + std::to_string(realPort));
  start({testing::member("Acme", 1)});
  startServer();
  platform::setEnv("TARVENHOLD_API", hostPort);  // the impostor's address
  auto relay = [&](const std::string& request) {
    RawConn real(realPort);
    real.send(request);
    std::string a = real.readAll(2s);
    return a;
  };
  const std::string prefix = "the program listening on " + hostPort +
                             " could not prove that it is the Tarvenhold service, so the administrator token was not sent: ";
  struct Case {
    std::string name;
    Impostor::Answer answer;
    std::string error;
  };
  std::vector<Case> cases{
      {"says ok to everything", [](const std::string&) { return httpAnswer(200, "{\"ok\":true}"); },
       "its proof is wrong"},
      {"makes up a proof",
       [](const std::string&) { return httpAnswer(200, "{\"proof\":\"" + std::string(64, 'a') + "\"}"); },
       "its proof is wrong"},
      {"knows no such route", [](const std::string&) { return httpAnswer(404, "404 page not found\n"); },
       "404 Not Found"},
      {"passes the challenge on to the service", relay, "its proof is wrong"},
  };
  for (const auto& c : cases) {
    Impostor impostor(port, c.answer);
    OJson body{{"id", "acme-1"}};
    auto r = apiCall("POST", "/api/leave", kToken, &body, nullptr, 5s);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), prefix + c.error) << c.name;
    EXPECT_THAT(impostor.seen(), HasSubstr("POST /api/proof")) << c.name;
    EXPECT_THAT(impostor.seen(), Not(HasSubstr(std::string(kToken)))) << c.name;
    EXPECT_THAT(impostor.seen(), Not(HasSubstr("Authorization"))) << c.name;
  }
  EXPECT_TRUE(view("acme-1").has_value());  // nothing reached the service's leave

  // The service itself proves it, on the connection that then carries the token.
  platform::setEnv("TARVENHOLD_API", "127.0.0.1:" + std::to_string(realPort));
  portal->on("/api/agent/leave", testportal::Reply{.body = "{}"});
  OJson body{{"id", "acme-1"}};
  auto left = apiCall("POST", "/api/leave", kToken, &body, nullptr);
  EXPECT_TRUE(left.has_value()) << left.error().text();
  EXPECT_FALSE(view("acme-1").has_value());
  // A token the service doesn't hold proves nothing either, and is not sent.
  auto wrong = apiCall("POST", "/api/leave", std::string(64, 'f'), &body, nullptr);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().text(), HasSubstr("could not prove that it is the Tarvenhold service"));
}

TEST_F(ApiCallTest, GuardRefusalGivesTheStatusLine) {
  // The address names a loopback host the guard doesn't accept.
  hostPort = "127.0.0.2:" + std::to_string(port);
  platform::setEnv("TARVENHOLD_API", hostPort);
  startServer();
  auto r = apiCall("GET", "/api/status", "", nullptr, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "403 Forbidden");
}

TEST_F(ApiCallTest, NoServiceMeansNotRunning) {
  // Nothing listens on the port.
  auto r = apiCall("GET", "/api/status", "", nullptr, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "the Tarvenhold service isn't running");

  // A server that was shut down answers no more.
  startServer();
  ASSERT_TRUE(apiCall("GET", "/api/status", "", nullptr, nullptr).has_value());
  stopServer();
  auto after = apiCall("GET", "/api/status", "", nullptr, nullptr);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), "the Tarvenhold service isn't running");
}

TEST_F(ApiCallTest, SilentServiceRunsIntoTheTimeLimit) {
  // A listener that accepts and never answers.
  testing::asio::io_context io;
  testing::tcp::acceptor quiet(io, testing::tcp::endpoint(testing::asio::ip::make_address("127.0.0.1"), port));
  auto began = std::chrono::steady_clock::now();
  auto r = apiCall("GET", "/api/status", "", nullptr, nullptr, 200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "the Tarvenhold service isn't running");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

// Whatever answers on the port, a number in its status answer that no double
// holds fails the call with the reading step's words instead of aborting it.
TEST_F(ApiCallTest, NumberBeyondADoubleInAnAnswerIsAnError) {
  for (std::string number : {"1e400", "-1e400"}) {
    SCOPED_TRACE(number);
    std::string body = R"({"version":"0.2.1","memberships":[{"id":"acme-1","slot":)" + number + "}]}";
    Impostor impostor(port, [&](const std::string&) {
      return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    });
    Json answer;
    auto r = apiCall("GET", "/api/status", "", nullptr, &answer, 5s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "reading the answer: invalid JSON: number overflow parsing '" + number + "'");
  }
}

}  // namespace
}  // namespace tv
