/*
 * Tests for the local HTTP API server, run on the ApiHarness fixture, which supplies an engine, a
 * portal double, a network hook and the server under test. Each test calls startServer, optionally
 * with another token or options, then talks to it through the harness's request and post helpers
 * or through RawConn sockets that send raw bytes. Answers are checked by status, by headers or
 * byte for byte. The tests cover the guard on Host and the custom header, the administrator token,
 * routing, each endpoint's refusals, timeouts, buffer limits and shutdown.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "agent/api/api_harness.h"
#include "agent/api/routes.h"
#include "agent/setup/server_setup.h"
#include "build_config.h"
#include "platform/console.h"
#include "platform/host.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using testing::ApiHarness;
using testing::joinAnswer;
using testing::RawConn;
using testing::splitAnswer;
using ::testing::HasSubstr;
using testportal::Reply;

// Body of GET /; its 81 bytes are also the Content-Length expected for both GET and HEAD of that
// route.
constexpr std::string_view kRootPage =
    "Tarvenhold is running. Open the Tarvenhold app to see this device's connections.\n";

class ApiServerTest : public ApiHarness {
 protected:
  // Builds the exact /api/status body for the given membership views: version, OS, host name,
  // default portal and views, dumped the way the server does and ended with a newline, so raw
  // answers can be compared against it byte for byte.
  std::string statusBody(const std::vector<MemberView>& views) {
    StatusResponse r{std::string(build::kVersion), platform::osName(), platform::hostName(),
                     std::string(build::kDefaultPortal), views};
    return dumpJson(toJson(r), false) + "\n";
  }
};

TEST_F(ApiServerTest, GuardLetsOnlyLoopbackNamesWithTheApiPortAndTheCustomHeaderThrough) {
  startServer();
  const std::string p = std::to_string(port);
  struct Case {
    std::string method, path, host, extra;
    int status;
  };
  std::vector<Case> cases{
      {"GET", "/api/status", "127.0.0.1:" + p, "", 200},
      {"GET", "/api/status", "localhost:" + p, "", 200},
      {"GET", "/api/status", "[::1]:" + p, "", 403},
      {"GET", "/api/status", "LOCALHOST:" + p, "", 403},
      {"GET", "/api/status", "127.0.0.1", "", 403},
      {"GET", "/api/status", "127.0.0.1:80", "", 403},
      {"GET", "/api/status", "127.0.0.1:47800", "", 403},
      {"GET", "/api/status", "127.0.0.1:0" + p, "", 403},
      {"GET", "/api/status", "127.0.0.2:" + p, "", 403},
      {"GET", "/api/status", "127.0.0.1:" + p, "Host: 127.0.0.1:" + p + "\r\n", 403},  // two Host headers
      {"POST", "/api/pause", "127.0.0.1:" + p, "", 403},
      {"POST", "/api/pause", "127.0.0.1:" + p, "X-Tarvenhold: true\r\n", 403},
      {"POST", "/api/pause", "127.0.0.1:" + p, "X-Tarvenhold: 2\r\n", 403},
      {"POST", "/api/pause", "127.0.0.1:" + p, "X-Tarvenhold: 1\r\n", 400},
      {"POST", "/api/pause", "localhost:" + p, "x-tarvenhold: 1\r\n", 400},
      {"HEAD", "/api/status", "127.0.0.1:" + p, "", 403},
      {"get", "/api/status", "127.0.0.1:" + p, "", 403},
      {"PUT", "/nowhere", "127.0.0.1:" + p, "", 403},
  };
  // The method is sent as given, so the lowercase "get" case shows that methods are matched
  // case-sensitively, and PUT /nowhere shows that the guard answers before routing would give 404.
  for (const auto& c : cases) {
    auto a = request(c.method, c.path, "", c.extra, c.host);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.host << " " << c.extra;
    // HEAD answers carry no body, so only the status is compared for them.
    if (c.status == 403 && c.method != "HEAD") {
      EXPECT_EQ(a.body, "forbidden\n") << c.host;
      EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }

  // Without any Host header (HTTP/1.0).
  RawConn c(port);
  // HTTP/1.0 allows a request without Host; the guard still refuses it rather than letting it
  // through.
  c.send("GET /api/status HTTP/1.0\r\n\r\n");
  EXPECT_EQ(splitAnswer(c.readAll()).status, 403);
}

// The allowed port is read from TARVENHOLD_API at each request rather than from the listening
// socket: once it names 5000, the port actually listened on is refused and 5000 passes.
TEST_F(ApiServerTest, GuardTakesThePortFromTheAddressAtEachRequest) {
  startServer();
  const std::string p = std::to_string(port);
  platform::setEnv("TARVENHOLD_API", "127.0.0.1:5000");
  EXPECT_EQ(request("GET", "/api/status", "", "", "127.0.0.1:" + p).status, 403);
  EXPECT_EQ(request("GET", "/api/status", "", "", "127.0.0.1:5000").status, 200);
  // Restores the address for later tests; the checks above use EXPECT, so this line runs even when
  // they fail.
  platform::setEnv("TARVENHOLD_API", hostPort);
}

TEST_F(ApiServerTest, AnswersAreExactToTheByte) {
  startServer();
  RawConn c(port);
  c.send("GET / HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n\r\n");
  // Header order is fixed: Content-Type, then Cache-Control for JSON answers, then Connection,
  // then Content-Length.
  EXPECT_EQ(c.readAll(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                         "Content-Length: 81\r\n\r\n" + std::string(kRootPage));
  EXPECT_EQ(kRootPage.size(), 81u);

  RawConn f(port);
  // Without X-Tarvenhold this POST is refused; "forbidden\n" is the 10-byte body.
  f.send("POST /api/pause HTTP/1.1\r\nHost: " + hostPort + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(f.readAll(), "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
                         "Connection: close\r\nContent-Length: 10\r\n\r\nforbidden\n");

  RawConn s(port);
  s.send("GET /api/status HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n\r\n");
  std::string body = statusBody({});
  // With an empty engine, memberships is the last field and is an empty array.
  EXPECT_THAT(body, HasSubstr("\"memberships\":[]}\n"));
  EXPECT_EQ(s.readAll(), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
                         "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);

  // An empty leave body fails parsing; {"error":"bad request"} is 23 bytes plus the newline,
  // giving Content-Length 24.
  auto bad = post("/api/leave", "", true);
  EXPECT_EQ(bad.head, "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
                      "Connection: close\r\nContent-Length: 24\r\n");
  EXPECT_EQ(bad.body, "{\"error\":\"bad request\"}\n");

  // Kept alive or not, in either version; with Allow; the head alone.
  const std::string host = "Host: " + hostPort + "\r\n";
  // Shared pieces of the expected answers. A kept-alive 1.1 answer has no Connection header, a 1.0
  // answer echoes keep-alive only when asked, and HEAD keeps the GET Content-Length but drops the
  // body.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string request, answer;
  } cases[] = {
      {"kept alive", "GET /api/status HTTP/1.1\r\n" + host + "\r\n", ok + length + body},
      {"1.0 kept alive", "GET /api/status HTTP/1.0\r\n" + host + "Connection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
       "Connection: keep-alive\r\n" + length + body},
      {"1.0", "GET /api/status HTTP/1.0\r\n" + host + "\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n" + length + body},
      {"head", "HEAD /api/status HTTP/1.1\r\n" + host + "X-Tarvenhold: 1\r\nConnection: close\r\n\r\n",
       ok + "Connection: close\r\n" + length},
      {"allow", "DELETE /api/status HTTP/1.1\r\n" + host + "X-Tarvenhold: 1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nAllow: GET, HEAD\r\n"
       "Connection: close\r\nContent-Length: 19\r\n\r\nmethod not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn k(port);
    k.send(c.request);
    // The time bound ends the read on kept-alive connections, where no close follows the answer.
    EXPECT_EQ(k.readAll(std::chrono::milliseconds(500)), c.answer);
  }
}

// HEAD on a GET route passes the guard only with X-Tarvenhold and gives GET's headers,
// Content-Length 81 included, with an empty body.
TEST_F(ApiServerTest, HeadOfAGetRouteGivesItsHeadersWithoutTheBody) {
  startServer();
  auto a = request("HEAD", "/", "", "X-Tarvenhold: 1\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Length"), "81");
  EXPECT_EQ(a.body, "");
}

// The token is accepted bare or after "Bearer " with a single space. The scheme is case-sensitive,
// and any change at either end, or in length, fails. Accepted requests still get 400 because their
// body is empty, which shows that authorization is judged first.
TEST_F(ApiServerTest, AdministratorCheckComesBeforeTheBody) {
  startServer();
  // Copies with the first or last character overwritten, so the comparison is checked at both ends
  // of the token.
  std::string wrongFirst = std::string(kToken), wrongLast = std::string(kToken);
  wrongFirst[0] = '1';
  wrongLast.back() = '0';
  struct Case {
    std::string authorization;
    bool passes;
  };
  std::vector<Case> cases{
      {"", false},
      {"Bearer " + std::string(kToken), true},
      {std::string(kToken), true},
      {"Bearer " + wrongFirst, false},
      {"Bearer " + wrongLast, false},
      {"Bearer " + std::string(kToken).substr(1), false},
      {"Bearer " + std::string(kToken) + "0", false},
      {"bearer " + std::string(kToken), false},
      {"Bearer  " + std::string(kToken), false},
      {"Basic " + std::string(kToken), false},
  };
  // Join and leave share the same check and the same 401 text.
  for (std::string path : {"/api/join", "/api/leave"}) {
    for (const auto& c : cases) {
      std::string extra = "X-Tarvenhold: 1\r\n";
      if (!c.authorization.empty()) extra += "Authorization: " + c.authorization + "\r\n";
      auto a = request("POST", path, "", extra);
      if (c.passes) {
        EXPECT_EQ(a.status, 400) << path << " " << c.authorization;
        EXPECT_EQ(a.body, "{\"error\":\"bad request\"}\n");
      } else {
        EXPECT_EQ(a.status, 401) << path << " " << c.authorization;
        EXPECT_EQ(a.body, "{\"error\":\"Only an administrator of this device can do that.\"}\n");
      }
    }
  }

  // A refused request is answered without waiting for its body, which is
  // never sent here.
  RawConn c(port);
  // Content-Length promises 100 bytes that never come; a 401 within two seconds shows that the
  // token is checked before the server waits for any body.
  c.send("POST /api/join HTTP/1.1\r\nHost: " + hostPort + "\r\nX-Tarvenhold: 1\r\nContent-Length: 100\r\n\r\n");
  EXPECT_EQ(splitAnswer(c.readAll(2s)).status, 401);
}

// With an empty server token even "Bearer " followed by nothing is refused, so an empty presented
// token never matches; GET /api/status needs no token and still answers.
TEST_F(ApiServerTest, EmptyServerTokenRefusesEveryJoinAndLeave) {
  startServer("");
  for (std::string auth : {"", "Bearer ", "Bearer x"}) {
    auto a = request("POST", "/api/leave", "{\"id\":\"x\"}", "X-Tarvenhold: 1\r\nAuthorization: " + auth + "\r\n");
    EXPECT_EQ(a.status, 401) << auth;
  }
  EXPECT_EQ(request("GET", "/api/status").status, 200);
}

// Paths match exactly, so a trailing slash or a bare prefix gives 404, while a query string is
// ignored for routing; 405 answers list the allowed methods in Allow.
TEST_F(ApiServerTest, UnknownPathsAndMethodsAnswer404And405AfterTheGuard) {
  startServer();
  struct Case {
    std::string method, path;
    int status;
    std::string allow;
  };
  std::vector<Case> cases{
      {"GET", "/nope", 404, ""},
      {"GET", "/api/status/", 404, ""},
      {"GET", "/api", 404, ""},
      {"GET", "/api/join", 405, "POST"},
      {"POST", "/", 405, "GET, HEAD"},
      {"DELETE", "/api/status", 405, "GET, HEAD"},
      {"GET", "/api/status?x=1", 200, ""},
  };
  for (const auto& c : cases) {
    auto a = request(c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.header("Allow"), c.allow) << c.method << " " << c.path;
  }
  // The guard runs before routing, so a bad Host gives 403 even on an unknown path.
  EXPECT_EQ(request("GET", "/nope", "", "", "localhost:1").status, 403);
  // An explicit empty extra drops the custom header the default supplies (the same POST above got
  // 405), so the guard refuses it before the method check.
  EXPECT_EQ(request("POST", "/", "", "").status, 403);
}

// Both runners are waited to online before the server starts; memberships come back in engine
// order.
TEST_F(ApiServerTest, StatusListsTheEngineMemberships) {
  start({ours("Acme", 1), ours("Beta", 2, "server")});
  ASSERT_TRUE(waitPhase("acme-1", "online"));
  ASSERT_TRUE(waitPhase("beta-2", "online"));
  startServer();
  auto a = request("GET", "/api/status", "", "");
  ASSERT_EQ(a.status, 200);
  auto got = fromJsonText<StatusResponse>(a.body);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Version, build::kVersion);
  EXPECT_EQ(got->OS, platform::osName());
  EXPECT_EQ(got->DeviceName, platform::hostName());
  EXPECT_EQ(got->DefaultPortal, build::kDefaultPortal);
  ASSERT_EQ(got->Memberships.size(), 2u);
  EXPECT_EQ(got->Memberships[0].ID, "acme-1");
  EXPECT_EQ(got->Memberships[0].LocalHost, "127.0.0.2");
  EXPECT_EQ(got->Memberships[1].ID, "beta-2");
  EXPECT_EQ(got->Memberships[1].Status.Phase, "online");
}

// The portal double answers the join, and the network hook blocks on hold, so the new runner stays
// in phase "starting" and the answer is predictable.
TEST_F(ApiServerTest, JoinAnswersWithTheNewMembership) {
  startServer();
  portal->on("/api/agent/join", Reply{.body = joinAnswer("Acme", 42, "branch", "Acme Dental")});
  // Keeps the new runner "starting", so the answer is known. Shared with the
  // runner, which may still be inside wait() when this test body ends.
  auto hold = std::make_shared<Event>();
  net->setUp([hold](const Context&, const overlay::NodeOptions&, int) {
    hold->wait();
    return Result<void>{};
  });
  // Keys in other letter case, and text behind the first value, are fine.
  auto a = post("/api/join",
                "{\"PORTAL\":\"" + portal->url() + "\",\"BusinessID\":\"Acme\",\"CODE\":\"ABCD-1234\","
                "\"devicename\":\"PC 1\"} trailing text",
                true);
  // Released before the asserts, so a failing ASSERT cannot leave the runner blocked in wait().
  hold->set();
  ASSERT_EQ(a.status, 200) << a.body;
  // The membership id comes from the portal answer: joinAnswer("Acme", 42, …) gives acme-42.
  auto view = this->view("acme-42");
  ASSERT_TRUE(view.has_value());
  auto got = parseJson(a.body);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["ok"], true);
  EXPECT_EQ((*got)["membership"]["id"], "acme-42");
  EXPECT_EQ((*got)["membership"]["businessName"], "Acme Dental");
  EXPECT_EQ((*got)["membership"]["status"]["phase"], "starting");
  auto sent = requestsTo("/api/agent/join");
  ASSERT_EQ(sent.size(), 1u);
  // Whatever key case the caller used, the request sent to the portal uses camelCase keys.
  EXPECT_THAT(sent[0].body, HasSubstr("\"businessId\":\"Acme\",\"code\":\"ABCD-1234\",\"deviceName\":\"PC 1\""));
}

TEST_F(ApiServerTest, JoinRefusalsAnswer400AndChangeNothing) {
  startServer();
  portal->on("/api/agent/join", Reply{.body = joinAnswer("Acme", 42, "branch")});
  const std::string url = portal->url();
  struct Case {
    std::string body, error;
  };
  // Empty, broken, non-object or wrongly typed bodies, and a 16384-character code that exceeds the
  // body limit, give "bad request". Blank fields after trimming, or a missing code, give the Enter
  // text. A plain http portal is refused by the service itself.
  std::vector<Case> cases{
      {"", "bad request"},
      {"{", "bad request"},
      {"not json", "bad request"},
      {"[1]", "bad request"},
      {"{\"businessId\": 5, \"code\": \"X\"}", "bad request"},
      {"{\"portal\":\"" + url + "\",\"businessId\":\"Acme\",\"code\":\"" + std::string(16384, 'x') + "\"}",
       "bad request"},
      {"{\"portal\":\"" + url + "\",\"businessId\":\"   \",\"code\":\"X\"}", "Enter the Business ID and the device code."},
      {"{\"portal\":\"" + url + "\",\"businessId\":\"Acme\",\"code\":\" \\n\"}", "Enter the Business ID and the device code."},
      {"{\"portal\":\"" + url + "\",\"businessId\":\"Acme\"}", "Enter the Business ID and the device code."},
      {"{\"portal\":\"http://127.0.0.1:1\",\"businessId\":\"Acme\",\"code\":\"X\"}",
       "the portal address must start with https://"},
  };
  for (const auto& c : cases) {
    auto a = post("/api/join", c.body, true);
    EXPECT_EQ(a.status, 400) << c.body.substr(0, 80);
    // Expected error bodies are built with dumpJson so that their escaping and layout match the
    // server's.
    EXPECT_EQ(a.body, dumpJson(OJson{{"error", c.error}}, false) + "\n") << c.body.substr(0, 80);
  }
  // Every refusal is decided locally: the portal is never called and no membership appears.
  EXPECT_EQ(portal->count("/api/agent/join"), 0u);
  EXPECT_TRUE(engine->Snapshot().empty());
}

// A join that fails at the portal says why beside its text: the cause as a
// stable key, and the portal's status when it answered.
TEST_F(ApiServerTest, JoinFailuresAtThePortalCarryTheirCause) {
  // Each case sets the portal double's reply, or points the join at another portal, then checks
  // the problem key, portalStatus and part of the error text.
  startServer();
  auto untrusted = testportal::TestPortal::start({.untrustedCertificate = true});
  ASSERT_TRUE(untrusted.has_value()) << untrusted.error().text();
  // An address on an unused port, so the connection itself fails.
  const std::string nobody = "https://127.0.0.1:" + std::to_string(testportal::unusedPort());
  struct Case {
    std::string name, portal;
    Reply reply;
    std::string problem;
    int64_t portalStatus = 0;  // 0: none in the answer
    std::string error;         // a part of the error text
  } cases[] = {
      {"nobody listens", nobody, {}, "portal-unreachable", 0, "connection failed"},
      {"never answers", portal->url(), Reply{.never = true}, "portal-timeout", 0, "no answer within 5s"},
      {"untrusted certificate", (*untrusted)->url(), {}, "portal-tls", 0, "TLS: "},
      {"refuses", portal->url(), Reply{.status = 403, .body = R"({"error":"that device code has expired"})"},
       "portal-refused", 403, "that device code has expired"},
      {"fails", portal->url(), Reply{.status = 502, .body = "<html>bad gateway</html>"}, "portal-failed", 502,
       "portal answered 502"},
      {"redirects", portal->url(), Reply{.status = 302, .headers = {{"Location", "/elsewhere"}}}, "portal-failed", 302,
       "portal answered 302"},
      {"cuts its answer short", portal->url(),
       Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"siteId\":"},
       "portal-failed", 0, "answer cut short"},
  };
  // Each case overwrites the join handler left by the one before.
  for (const auto& c : cases) {
    portal->on("/api/agent/join", c.reply);
    auto a = post("/api/join", "{\"portal\":\"" + c.portal + "\",\"businessId\":\"Acme\",\"code\":\"C\"}", true);
    EXPECT_EQ(a.status, 400) << c.name;
    auto j = parseJson(a.body);
    ASSERT_TRUE(j.has_value()) << c.name << ": " << a.body;
    std::string error, problem;
    int64_t status = 0;
    ASSERT_TRUE(JsonIn(*j).get("error", error).get("problem", problem).get("portalStatus", status).result());
    EXPECT_EQ(problem, c.problem) << c.name << ": " << a.body;
    EXPECT_EQ(status, c.portalStatus) << c.name << ": " << a.body;
    EXPECT_THAT(error, HasSubstr(c.error)) << c.name;
  }
  // A refusal of the service's own has no cause key.
  auto own = post("/api/join", "{\"portal\":\"http://127.0.0.1:1\",\"businessId\":\"Acme\",\"code\":\"C\"}", true);
  // The whole body is compared, so no problem or portalStatus key may be present.
  EXPECT_EQ(own.body, "{\"error\":\"the portal address must start with https://\"}\n");
  EXPECT_TRUE(engine->Snapshot().empty());
}

// The status names a join from the moment the service takes it up until it
// has answered.
TEST_F(ApiServerTest, StatusShowsAJoinWhileItRuns) {
  // The portal handler blocks until release, holding the join open while the status is read; it
  // then refuses, so no membership remains afterwards.
  startServer();
  Event arrived, release;
  portal->on("/api/agent/join", [&](const testportal::Request&) {
    arrived.set();
    release.wait();
    return Reply{.status = 403, .body = R"({"error":"no"})"};
  });
  // Returns the status's Joining field, or a marker when the answer does not parse.
  auto joining = [&] {
    auto st = fromJsonText<StatusResponse>(request("GET", "/api/status").body);
    return st ? st->Joining : std::string("(unreadable)");
  };
  // When no join runs, Joining is empty and the "joining" key is left out of the body altogether.
  EXPECT_EQ(joining(), "");
  EXPECT_EQ(request("GET", "/api/status").body.find("joining"), std::string::npos);
  // Runs the join on another thread, so this thread can read the status while the join is blocked.
  auto answer = std::async(std::launch::async, [&] {
    return post("/api/join", "{\"portal\":\"" + portal->url() + "\",\"businessId\":\" Acme \",\"code\":\"C\"}", true);
  });
  ASSERT_TRUE(arrived.waitFor(10s));
  // The Business ID is shown trimmed: " Acme " becomes "Acme".
  EXPECT_EQ(joining(), "Acme");
  release.set();
  EXPECT_EQ(answer.get().status, 400);
  // The field is cleared once the join has answered, even when it failed.
  EXPECT_EQ(joining(), "");
}

TEST_F(ApiServerTest, LeaveForgetsTheMembership) {
  start({ours("Acme", 1)});
  startServer();
  portal->on("/api/agent/leave", Reply{.body = "{}"});
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // An empty id, or a 4096-character id that exceeds the body limit, gives "bad request"; an
  // unknown id gets its own text. Keys match in any case, as "Id" shows.
  std::vector<Case> cases{
      {"", 400, "{\"error\":\"bad request\"}\n"},
      {"{\"id\":\"\"}", 400, "{\"error\":\"bad request\"}\n"},
      {"{\"id\":\"" + std::string(4096, 'a') + "\"}", 400, "{\"error\":\"bad request\"}\n"},
      {"{\"id\":\"nobody-9\"}", 400, "{\"error\":\"this device isn't part of that business\"}\n"},
      {"{\"Id\":\"acme-1\"}", 200, "{\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    auto a = post("/api/leave", c.body, true);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(a.body, c.answer) << c.body.substr(0, 40);
  }
  // The successful leave removed the only membership.
  EXPECT_TRUE(engine->Snapshot().empty());
}

// Keys match in any case; a missing "paused" means false, which switches the membership back on.
TEST_F(ApiServerTest, PauseSwitchesAMembershipOffAndOn) {
  start({ours("Acme", 1)});
  startServer();
  // The status answer follows every switch, however soon it is asked.
  auto statusPaused = [&] {
    // Reads the status right after each switch, to show that it already reflects the new state.
    auto got = fromJsonText<StatusResponse>(request("GET", "/api/status").body);
    return got.has_value() && got->Memberships.size() == 1 && got->Memberships[0].Paused;
  };
  EXPECT_FALSE(statusPaused());
  auto a = post("/api/pause", "{\"ID\":\"acme-1\",\"PAUSED\":true}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  EXPECT_TRUE(view("acme-1")->Paused);
  EXPECT_TRUE(statusPaused());
  // Without "paused" the membership is switched on.
  EXPECT_EQ(post("/api/pause", "{\"id\":\"acme-1\"}").status, 200);
  EXPECT_FALSE(view("acme-1")->Paused);
  EXPECT_FALSE(statusPaused());

  struct Case {
    std::string body, error;
  };
  // Each refusal leaves the membership as it was. A missing id or a non-boolean paused is
  // rejected, and so is a 4096-space pad field, which makes the body too large although it is
  // valid JSON.
  std::vector<Case> cases{
      {"", "bad request"},
      {"{\"paused\":true}", "bad request"},
      {"{\"id\":\"acme-1\",\"paused\":\"yes\"}", "bad request"},
      {"{\"id\":\"acme-1\",\"pad\":\"" + std::string(4096, ' ') + "\",\"paused\":true}", "bad request"},
      {"{\"id\":\"nobody-9\",\"paused\":true}", "this device isn't part of that business"},
  };
  for (const auto& c : cases) {
    auto r = post("/api/pause", c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 40);
    EXPECT_EQ(r.body, dumpJson(OJson{{"error", c.error}}, false) + "\n");
  }
  EXPECT_FALSE(view("acme-1")->Paused);
}

TEST_F(ApiServerTest, SetupAnswersOkWhateverTheBodyAndRunsTheSetupItSelects) {
  // Each run of this setup script adds a line to server-setup.sh.runs.
  setup = posixShellSetup();
  // "$0" is the script's own path, so each run appends one line to the .runs file beside it.
  setup->script = "echo run >> \"$0.runs\"\necho 'TARVENHOLD_CHECKS []'\n";
  setup->productFolder = dir.path() / "product";
  auto runs = [&] {
    std::string text = testing::readText(dir.path() / "data" / "server-setup.sh.runs");
    // readText reports an absent file as text starting with "<missing", which counts as zero runs.
    return text.starts_with("<missing") ? 0 : std::count(text.begin(), text.end(), '\n');
  };
  auto idle = [&] {
    auto v = view("acme-1");
    // Waiting for online, finished checks and no setup running means that the previous run is
    // complete before the next count.
    return v && v->Status.Phase == "online" && v->Status.Checks && !v->Status.SetupRunning;
  };
  start({ours("Acme", 1, "server")});
  startServer();
  ASSERT_TRUE(testing::eventually([&] { return idle() && runs() == 1; }));  // the run at start

  struct Case {
    std::string body;
    bool runs;
  };
  // An empty, broken or over-limit body runs setup for every membership; an unknown id runs
  // nothing but still answers ok.
  std::vector<Case> cases{
      {"", true},  // every membership
      {"{\"id\":\"acme-1\"}", true},
      {"{\"id\":\"nobody-9\"}", false},
      {"{broken", true},
      {std::string(5000, '{'), true},  // over the limit
  };
  long want = 1;
  for (const auto& c : cases) {
    auto a = post("/api/setup", c.body);
    EXPECT_EQ(a.status, 200) << c.body.substr(0, 20);
    EXPECT_EQ(a.body, "{\"ok\":true}\n");
    want += c.runs ? 1 : 0;
    EXPECT_TRUE(testing::eventually([&] { return runs() == want && idle(); })) << c.body.substr(0, 20);
  }
  // Leaves time for a late extra run to show up in the count below.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(runs(), want);  // and the last one started nothing late
}

TEST_F(ApiServerTest, ConnectionCarriesSeveralRequestsAndAnswersExpectContinue) {
  startServer();
  RawConn c(port);
  // Two pipelined requests in one send; the second asks for 100 Continue although its body has
  // already been sent.
  c.send("GET / HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n"
         "POST /api/setup HTTP/1.1\r\nHost: " + hostPort + "\r\nX-Tarvenhold: 1\r\nContent-Length: 2\r\n"
         "Expect: 100-continue\r\nConnection: close\r\n\r\n{}");
  std::string all = c.readAll();
  // The first answer ends with the root page, and the interim 100 Continue comes before the second
  // answer's 200.
  EXPECT_THAT(all, HasSubstr(std::string(kRootPage) + "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(all, ::testing::EndsWith("{\"ok\":true}\n"));
}

// The header timeout ends a connection whose head never completes, without any answer.
TEST_F(ApiServerTest, SlowHeadersAreCutOffAfterTheHeaderTimeout) {
  startServer(std::string(kToken), APIServerOptions{.headerTimeout = 200ms});
  RawConn partial(port);
  partial.send("GET / HTTP/1.1\r\nHost: ");
  EXPECT_TRUE(partial.closedSilently(3s));

  // A slow body is waited for within its own deadline.
  RawConn slowBody(port);
  slowBody.send("POST /api/setup HTTP/1.1\r\nHost: " + hostPort +
                "\r\nX-Tarvenhold: 1\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{");
  // Still open after 400 ms, twice the header timeout, so a body is not subject to the header
  // deadline.
  EXPECT_FALSE(slowBody.closedSilently(400ms));
  slowBody.send("}");
  EXPECT_EQ(splitAnswer(slowBody.readAll()).status, 200);
}

// Stalls of each kind: a short fixed-length body, a partial chunk, a missing final chunk, and an
// Expect: 100-continue with no body following. Each one must be closed by the server well within
// four seconds.
TEST_F(ApiServerTest, BodiesThatStallAreCutOffAfterTheBodyTimeout) {
  startServer(std::string(kToken), APIServerOptions{.bodyTimeout = 300ms});
  std::string head = "POST /api/setup HTTP/1.1\r\nHost: " + hostPort + "\r\nX-Tarvenhold: 1\r\n";
  std::vector<std::string> stalls{
      head + "Content-Length: 5\r\n\r\n{",
      head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{",
      head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n",  // the last chunk never comes
      head + "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n",
  };
  for (const auto& stall : stalls) {
    RawConn c(port);
    c.send(stall);
    auto began = std::chrono::steady_clock::now();
    c.readAll(5s);
    EXPECT_TRUE(c.peerClosed()) << stall;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4s) << stall;
  }
  // The server still answers new requests after cutting the stalled ones off.
  EXPECT_EQ(request("GET", "/api/status").status, 200);
}

TEST_F(ApiServerTest, StatusStillAnswersBesideAThousandStalledBodies) {
  // As on a machine with the usual limit of 1,024 open files per process,
  // plus room for this test's own 1,100 connections.
  const int64_t before = platform::raiseOpenFileLimit();
  // Skips where no limit can be set; otherwise 1600 leaves room for the 1100 client sockets opened
  // here.
  if (!platform::setOpenFileLimit(1600)) GTEST_SKIP() << "no limit of open files to set here";
  startServer();
  testing::asio::io_context io;
  std::vector<testing::tcp::socket> stalled;
  const std::string request =
      "POST /api/setup HTTP/1.1\r\nHost: " + hostPort + "\r\nX-Tarvenhold: 1\r\nContent-Length: 100\r\n\r\n{";
  // Each connection promises 100 body bytes and sends one, so the server holds it open as a
  // stalled body.
  for (int i = 0; i < 1100; ++i) {
    boost::system::error_code ec;
    testing::tcp::socket s(io);
    s.connect(testing::tcp::endpoint(testing::asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) testing::asio::write(s, testing::asio::buffer(request), ec);
    ASSERT_FALSE(ec) << "connection " << i << ": error " << ec.value();
    stalled.push_back(std::move(s));
  }
  Json answer;
  // The status must still be answered, within 10 seconds, while all the stalled connections are
  // open.
  auto status = apiCall("GET", "/api/status", "", nullptr, &answer, 10s);
  EXPECT_TRUE(status.has_value()) << status.error().text();
  // The oldest stalled ones made room.
  char byte;
  bool closed = false;
  // An EOF on the first stalled socket shows that the server closed the oldest connection to make
  // room.
  stalled.front().async_read_some(testing::asio::buffer(&byte, 1), [&](boost::system::error_code ec, size_t) {
    closed = ec == testing::asio::error::eof;
  });
  io.run_for(2s);
  EXPECT_TRUE(closed);
  // Closing the client sockets and running the context to completion lets the pending read handler
  // finish before the limit is restored.
  stalled.clear();
  io.run();
  platform::setOpenFileLimit(before);
}

// Each body would grow the read buffer without bound if it were kept: a 32 MiB (33,554,432-byte)
// chunk-size line, about 32 MB of chunk extensions, a 32 MiB trailer, or two million trailer
// lines.
TEST_F(ApiServerTest, ChunkSizeLinesAndTrailersCannotGrowTheReadBuffer) {
  startServer();
  std::string head = "POST /api/setup HTTP/1.1\r\nHost: " + hostPort +
                     "\r\nX-Tarvenhold: 1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string manyExtensions;  // small chunks, each with a long extension
  // Each piece is 4 + 2000 + 2 + 1 + 2 = 2009 bytes, so 16000 of them come to 32,144,000 bytes.
  for (int i = 0; i < 16000; ++i) manyExtensions += "1;x=" + std::string(2000, 'e') + "\r\n{\r\n";
  struct Case {
    std::string name, body;
  };
  std::vector<Case> cases{
      {"one endless chunk-size line", "1;x=" + std::string(32 << 20, 'e')},
      {"many chunks with extensions", manyExtensions},
      {"endless trailers", "1\r\n{\r\n0\r\n" + std::string(32 << 20, 't')},
      {"many trailers", "1\r\n{\r\n0\r\n" + [] {
         std::string t;
         for (int i = 0; i < 2000000; ++i) t += "T" + std::to_string(i) + ": v\r\n";
         return t;
       }()},
  };
  for (const auto& c : cases) {
    RawConn conn(port);
    conn.send(head);
    // sendWhileOpen stops once the server closes, so fewer bytes sent than the body holds shows an
    // early cut-off.
    size_t sent = conn.sendWhileOpen(c.body);
    std::string answer = conn.readAll(5s);
    // The server ends the request long before all of it arrived.
    EXPECT_TRUE(conn.peerClosed()) << c.name;
    EXPECT_LT(sent, c.body.size()) << c.name;
    // The server may close without answering; if it does answer, the answer is 400.
    if (!answer.empty()) {
      EXPECT_EQ(splitAnswer(answer).status, 400) << c.name;
    }
  }
  EXPECT_EQ(request("GET", "/api/status").status, 200);
}

// The proof depends on both the token and the host:port of the connection, so a proof made for
// another address or another token differs.
TEST_F(ApiServerTest, ProofAnswersTheChallengeForTheAddressOfTheConnection) {
  startServer();
  std::string challenge(64, 'c');
  auto a = post("/api/proof", "{\"challenge\":\"" + challenge + "\"}");
  ASSERT_EQ(a.status, 200) << a.body;
  auto got = parseJson(a.body);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["proof"], api::serviceProof(kToken, hostPort, challenge));
  EXPECT_NE(api::serviceProof(kToken, "127.0.0.1:1", challenge), api::serviceProof(kToken, hostPort, challenge));
  EXPECT_NE(api::serviceProof("other", hostPort, challenge), api::serviceProof(kToken, hostPort, challenge));

  // A missing, short or non-string challenge gives 400.
  for (std::string body : {"", "{}", "{\"challenge\":\"short\"}", "{\"challenge\":7}"}) {
    EXPECT_EQ(post("/api/proof", body).status, 400) << body;
  }
  // Without the custom header a POST is refused by the guard.
  EXPECT_EQ(request("POST", "/api/proof", "{\"challenge\":\"" + challenge + "\"}", "").status, 403);
  stopServer();
  // Restarted with no token, proof is unavailable and answers 503.
  startServer("");
  auto none = post("/api/proof", "{\"challenge\":\"" + challenge + "\"}");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "{\"error\":\"the service has no administrator token; see agent.log\"}\n");
}

// Shutdown must let the join blocked at the portal finish, while closing idle connections and the
// listener.
TEST_F(ApiServerTest, ShutdownLetsARequestInProgressFinish) {
  startServer();
  Event arrived, release;
  portal->on("/api/agent/join", [&](const testportal::Request&) {
    arrived.set();
    release.wait();
    return Reply{.body = joinAnswer("Acme", 42, "branch")};
  });
  // This connection sends one request and then stays idle, so shutdown answers it and then closes
  // it.
  RawConn idle(port);  // between requests: closed at once
  idle.send("GET / HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n");
  auto joining = std::async(std::launch::async, [&] {
    return post("/api/join", "{\"portal\":\"" + portal->url() + "\",\"businessId\":\"Acme\",\"code\":\"C\"}", true);
  });
  ASSERT_TRUE(arrived.waitFor(10s));
  auto stopping = std::async(std::launch::async, [&] { return server->shutdown(10s); });
  EXPECT_EQ(splitAnswer(idle.readAll()).status, 200);  // its first answer, then the close
  // New connections are refused once the listener is closed.
  EXPECT_TRUE(testing::eventually([&] { return !RawConn(port).connected(); }));
  // Shutdown is still waiting on the join in progress.
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);

  release.set();
  auto a = joining.get();
  EXPECT_EQ(a.status, 200) << a.body;
  // The answer finished during shutdown tells the client that the connection closes.
  EXPECT_EQ(a.header("Connection"), "close");
  auto stopped = stopping.get();
  EXPECT_TRUE(stopped.has_value()) << stopped.error().text();
  // serving is the thread running serve; served holds its result, which succeeds after a clean
  // shutdown.
  serving.join();
  EXPECT_TRUE(served.has_value());
  EXPECT_TRUE(view("acme-42").has_value());
}

// A body that never arrives outlasts a 100 ms grace. Shutdown then reports DeadlineExceeded and
// closes the connection without an answer, while serve itself still returns success.
TEST_F(ApiServerTest, ShutdownCutsOffWhatOutlastsTheGrace) {
  startServer();
  RawConn stuck(port);  // a body that never comes
  stuck.send("POST /api/setup HTTP/1.1\r\nHost: " + hostPort + "\r\nX-Tarvenhold: 1\r\nContent-Length: 5\r\n\r\n");
  ASSERT_FALSE(stuck.closedSilently(100ms));
  auto stopped = server->shutdown(100ms);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().is(ErrorKind::DeadlineExceeded));
  EXPECT_TRUE(stuck.closedSilently(2s));
  serving.join();
  EXPECT_TRUE(served.has_value());
}

TEST_F(ApiServerTest, SecondServerOnTheSamePortFailsToListen) {
  startServer();
  // A second server on the same engine, with an empty token, tries to listen on the address
  // already taken.
  auto other = newAPIServer(*engine, "");
  auto r = other->listen();
  ASSERT_FALSE(r.has_value());
  // The error text names the address it tried to listen on.
  EXPECT_THAT(r.error().text(), HasSubstr("listening on " + hostPort + ": "));
  EXPECT_EQ(server->address(), hostPort);
  // serve fails on a server whose listen failed, and the first server's address is unaffected.
  EXPECT_FALSE(other->serve().has_value());
}

}  // namespace
}  // namespace tv
