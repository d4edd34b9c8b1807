#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/api/api_harness.h"
#include "build_config.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using testing::ApiHarness;
using ::testing::HasSubstr;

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
      {"POST", "/api/join", "wrong", "Only an administrator of this device can do that."},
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
    testing::asio::io_context io;
    testing::tcp::acceptor fake(io, testing::tcp::endpoint(testing::asio::ip::make_address("127.0.0.1"), port));
    std::thread answering([&] {
      testing::tcp::socket s(io);
      boost::system::error_code ec;
      fake.accept(s, ec);
      std::string request;
      char buf[4096];
      while (!ec && request.find("\r\n\r\n") == std::string::npos) {
        request.append(buf, s.read_some(testing::asio::buffer(buf), ec));
      }
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
      testing::asio::write(s, testing::asio::buffer(answer), ec);
    });
    Json answer;
    auto r = apiCall("GET", "/api/status", "", nullptr, &answer, 5s);
    answering.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "reading the answer: invalid JSON: number overflow parsing '" + number + "'");
  }
}

}  // namespace
}  // namespace tv
