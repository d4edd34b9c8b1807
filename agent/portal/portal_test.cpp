/*
 * Tests the portal client against a local TestPortal. Each test registers a Reply for a path with
 * on(), makes calls through a Client, and checks both the result and what the portal recorded:
 * method, target, headers, exact body bytes, and the connection used. The cases cover body
 * encoding and trimming, trailing slashes, answer decoding, error texts and statuses, read caps,
 * deadlines and cancellation, one client shared across threads, answers cut short, which calls may
 * reuse a connection, a certificate that isn't trusted, and bad addresses.
 */
#include "agent/portal/portal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "agent/portal/testing/test_portal.h"
#include "build_config.h"

namespace tv::portal {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::tv::testportal::Reply;
using ::tv::testportal::TestPortal;
using Clock = std::chrono::steady_clock;

// A join answer with every field filled in, so that each decoded field can be checked against it.
constexpr const char* kJoinAnswer = R"({
  "siteId": 42, "siteName": "Front desk", "role": "branch", "hostname": "acme-front-desk",
  "businessId": "ACME", "businessName": "Acme Bakery", "loginServer": "https://login.example",
  "authKey": "tskey-1", "agentSecret": "s3cret",
  "config": {"ports": [3389], "serverAddress": "100.64.0.1", "serverName": "OFFICE", "serverOnline": true}
})";

// Success or the error of a call, whatever its answer.
template <class T>
Result<void> outcome(const Result<T>& r) {
  // Lets a join result and a leave or heartbeat result share one Result<void> in the ternaries
  // below.
  if (!r) return fail(r.error());
  return {};
}

// What every request of the agent carries: its name and the version it was built as.
const std::string kUserAgent = "TarvenholdAgent/" + std::string(build::kVersion);

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test gets a fresh portal, so requests() and count() start out empty.
    auto started = TestPortal::start();
    ASSERT_TRUE(started) << started.error().text();
    portal = std::move(*started);
    // The untrusted-CA test below makes the same call and still expects a TLS failure.
    portal->trustInThisProcess();
  }

  std::unique_ptr<TestPortal> portal;
  // Made as the service makes it, so that it sends the agent's own User-Agent.
  Client client{platform::newHttpClient()};
  Context ctx = Context::background();
};

// Join: the address with or without trailing slashes, the headers and the
// exact bytes of the body, and every field of the answer.
TEST_F(PortalTest, JoinSendsTrimmedFieldsAndReadsTheAnswer) {
  portal->on("/api/agent/join", Reply{.body = kJoinAnswer});
  // Covers no trailing slash, one slash, and three slashes on the localhost form. Each of the
  // three must reach /api/agent/join, which is why the count at the end is 3.
  for (std::string base : {portal->url(), portal->url() + "/", portal->localhostUrl() + "///"}) {
    SCOPED_TRACE(base);
    // The business ID and the code carry stray whitespace that must be trimmed, while " Front desk
    // " must be sent unchanged.
    auto r = client.joinPortal(ctx, base, "  ACME \t", "\nK7-42 ", " Front desk ", "windows", "0.2.1");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->SiteID, 42);
    EXPECT_EQ(r->SiteName, "Front desk");
    EXPECT_EQ(r->Role, "branch");
    EXPECT_EQ(r->Hostname, "acme-front-desk");
    EXPECT_EQ(r->BusinessID, "ACME");
    EXPECT_EQ(r->BusinessName, "Acme Bakery");
    EXPECT_EQ(r->LoginServer, "https://login.example");
    EXPECT_EQ(r->AuthKey, "tskey-1");
    EXPECT_EQ(r->AgentSecret, "s3cret");
    EXPECT_EQ(r->Config.Ports, (List<int64_t>{{3389}}));
    EXPECT_EQ(r->Config.ServerName, "OFFICE");
    EXPECT_TRUE(r->Config.ServerOnline);

    auto req = portal->requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/agent/join");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("User-Agent"), kUserAgent);
    // The client sends no Authorization header; an absent header reads as "".
    EXPECT_EQ(req.header("Authorization"), "");
    // The body is compared byte for byte, so the key order toJson writes is part of what is
    // tested.
    EXPECT_EQ(req.body,
              R"({"businessId":"ACME","code":"K7-42","deviceName":" Front desk ","os":"windows","version":"0.2.1"})");
  }
  EXPECT_EQ(portal->count("/api/agent/join"), 3u);
}

// mainServerOf goes along only when there is a business to name; an answer
// is given as read, complete or not, so that its caller can tell the portal
// the device left.
TEST_F(PortalTest, JoinNamesTheBusinessThisPCIsTheMainServerOfWhenThereIsOne) {
  // The business ID " ACME " must show up trimmed in the expected fields below.
  JoinRequest plain{.BusinessID = " ACME ", .Code = "K7-42", .DeviceName = "Office", .OS = "linux", .Version = "0.2.1"};
  JoinRequest server = plain;
  // The quotes in the name must come out escaped in the body.
  server.MainServer = MainServerOf{.BusinessID = "BAKERY", .BusinessName = "Bakery \"Best\""};
  const std::string fields = R"({"businessId":"ACME","code":"K7-42","deviceName":"Office","os":"linux","version":"0.2.1")";
  struct Case {
    const char* name;
    JoinRequest req;
    std::string body;
  } cases[] = {
      {"no main server", plain, fields + "}"},
      {"main server of another business", server,
       fields + R"(,"mainServerOf":{"businessId":"BAKERY","businessName":"Bakery \"Best\""}})"},
  };
  // This answer has no authKey. sendJoin still succeeds, which shows that it does not apply
  // checkComplete.
  portal->on("/api/agent/join", Reply{.body = R"({"siteId":9,"agentSecret":"s","loginServer":"https://l"})"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.sendJoin(ctx, portal->url(), c.req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(portal->requests().back().body, c.body);
    EXPECT_EQ(r->SiteID, 9);
    EXPECT_EQ(r->AgentSecret, "s");
    // The same answer fails checkComplete, which is what joinPortal would return.
    EXPECT_EQ(checkComplete(*r).error().text(), "the portal's answer was incomplete");
  }
}

TEST_F(PortalTest, HeartbeatBodyLeavesOutWhatItLacks) {
  portal->on("/api/agent/heartbeat",
             Reply{.body = R"({"config":{"serverName":"OFFICE","machines":[{"name":"a","you":true}]},"left":true})"});
  // The IP is empty but is still sent as "ip":""; only ServerReachable, Checks and Error are ever
  // left out.
  HeartbeatRequest bare{.SiteID = 7, .Secret = "s", .IP = "", .Version = "0.2.1", .OS = "windows"};
  HeartbeatRequest emptyChecks = bare;
  // An empty list of checks must encode exactly like one that is absent.
  emptyChecks.Checks = std::vector<Check>{};
  HeartbeatRequest full = bare;
  full.IP = "100.64.0.2";
  full.Online = true;
  full.Paused = true;
  // false is set, not absent, so serverReachable:false must appear.
  full.ServerReachable = false;
  // The first check has empty info, and the expected body shows "info" left out for it.
  full.Checks = std::vector<Check>{{"rdp", true, ""}, {"backup", false, "no folder"}};
  struct Case {
    const char* name;
    HeartbeatRequest req;
    const char* body;
  } cases[] = {
      {"nothing to report", bare,
       R"({"siteId":7,"secret":"s","ip":"","version":"0.2.1","os":"windows","online":false,"paused":false})"},
      {"empty checks", emptyChecks,
       R"({"siteId":7,"secret":"s","ip":"","version":"0.2.1","os":"windows","online":false,"paused":false})"},
      {"everything", full,
       R"({"siteId":7,"secret":"s","ip":"100.64.0.2","version":"0.2.1","os":"windows","online":true,"paused":true,)"
       R"("serverReachable":false,"checks":[{"name":"rdp","ok":true},{"name":"backup","ok":false,"info":"no folder"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A trailing slash on the base must still hit /api/agent/heartbeat.
    auto r = client.sendHeartbeat(ctx, portal->url() + "/", c.req);
    ASSERT_TRUE(r) << r.error().text();
    // left and config come from one answer shared by all three cases.
    EXPECT_TRUE(r->Left);
    EXPECT_EQ(r->Config.ServerName, "OFFICE");
    ASSERT_TRUE(r->Config.Machines);
    EXPECT_TRUE(r->Config.Machines->at(0).You);
    auto req = portal->requests().back();
    EXPECT_EQ(req.target, "/api/agent/heartbeat");
    EXPECT_EQ(req.header("User-Agent"), kUserAgent);
    EXPECT_EQ(req.body, c.body);
  }
}

TEST_F(PortalTest, LeaveSendsSecretAndSiteAndIgnoresTheAnswerBody) {
  // An HTML body that isn't JSON: leave passes no answer, so it is never parsed.
  portal->on("/api/agent/leave", Reply{.body = "<html>bye</html>", .headers = {{"Content-Type", "text/html"}}});
  auto r = client.leavePortal(ctx, portal->url() + "//", 42, "s3cret");
  ASSERT_TRUE(r) << r.error().text();
  auto req = portal->requests().back();
  EXPECT_EQ(req.target, "/api/agent/leave");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), kUserAgent);
  // Leave's body order is secret, then siteId.
  EXPECT_EQ(req.body, R"({"secret":"s3cret","siteId":42})");
}

TEST_F(PortalTest, JoinAnswerMissingWhatTheNodeNeedsIsIncomplete) {
  struct Case {
    const char* name;
    const char* answer;
    bool ok;
  } cases[] = {
      {"no site id", R"({"siteId":0,"loginServer":"https://l","authKey":"k","agentSecret":"s"})", false},
      {"site id absent", R"({"loginServer":"https://l","authKey":"k"})", false},
      {"no login server", R"({"siteId":1,"loginServer":"","authKey":"k","agentSecret":"s"})", false},
      {"no auth key", R"({"siteId":1,"loginServer":"https://l","agentSecret":"s"})", false},
      {"null answer", "null", false},
      {"no agent secret", R"({"siteId":1,"loginServer":"https://l","authKey":"k","agentSecret":""})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each on() call replaces the reply for the path, since every case sends to the same path.
    portal->on("/api/agent/join", Reply{.body = c.answer});
    auto r = client.joinPortal(ctx, portal->url(), "ACME", "code", "pc", "windows", "0.2.1");
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->AgentSecret, "");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "the portal's answer was incomplete");
    }
  }
}

// Any status of 300 or more is the portal's error: its "error" text when it
// has one, else the status; a redirect is not followed.
TEST_F(PortalTest, ErrorAnswersCarryThePortalsMessageOrTheStatus) {
  struct Case {
    const char* name;
    Reply reply;
    std::string text;
  } cases[] = {
      {"403 with a message", Reply{.status = 403, .body = R"({"error":"this device code was already used"})"},
       "this device code was already used"},
      {"403 empty body", Reply{.status = 403}, "portal answered 403"},
      {"403 empty message", Reply{.status = 403, .body = R"({"error":""})"}, "portal answered 403"},
      {"message not a text", Reply{.status = 400, .body = R"({"error":17})"}, "portal answered 400"},
      {"HTML error page",
       Reply{.status = 502, .body = "<html><h1>Bad Gateway</h1></html>", .headers = {{"Content-Type", "text/html"}}},
       "portal answered 502"},
      {"redirect", Reply{.status = 302, .body = R"({"error":""})", .headers = {{"Location", "/elsewhere"}}},
       "portal answered 302"},
      {"removed", Reply{.status = 410, .body = R"({"error":"gone"})"}, "gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    portal->on("/api/agent/heartbeat", c.reply);
    size_t before = portal->requests().size();
    auto r = client.sendHeartbeat(ctx, portal->url(), HeartbeatRequest{.SiteID = 1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    // The status is recoverable for every case, redirect included.
    EXPECT_EQ(portalStatus(r.error()), c.reply.status);
    EXPECT_EQ(portal->requests().size(), before + 1) << "the client followed a redirect";
  }
  // The status stays testable when a caller wraps the error.
  portal->on("/api/agent/leave", Reply{.status = 410});
  auto left = client.leavePortal(ctx, portal->url(), 1, "s");
  ASSERT_FALSE(left);
  // Wrapping the error keeps the 410 findable.
  EXPECT_EQ(portalStatus(Error::wrap("heartbeat", left.error())), 410);
  // An error made without a code has no status.
  EXPECT_EQ(portalStatus(Error("plain")), std::nullopt);
}

TEST_F(PortalTest, SuccessAnswerThatDoesNotDecodeIsTheDecodingError) {
  // Valid JSON, but longer than the cap: only its first MiB is read.
  std::string huge = R"({"config":{"serverName":")" + std::string(2 << 20, 'x') + R"("}})";
  struct Case {
    const char* name;
    std::string body;
    std::string text;
  } cases[] = {
      {"not JSON", "<html>hello</html>", "invalid JSON"},
      {"cut at 1 MiB", huge, "invalid JSON"},
      {"config is a text", R"({"config":"ports"})", "field config: want an object, got string"},
      {"left is a number", R"({"left":1})", "field left: want true or false, got number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    portal->on("/api/agent/heartbeat", Reply{.body = c.body});
    auto r = client.sendHeartbeat(ctx, portal->url(), HeartbeatRequest{.SiteID = 1});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), StartsWith(c.text));
    // A decoding failure of a 200 answer carries no portal status.
    EXPECT_EQ(portalStatus(r.error()), std::nullopt);
  }
  // A join's answer that can't be used is the portal's failure, for the
  // window's words, whatever its status said.
  struct JoinCase {
    const char* body;
    std::string text;
  } joins[] = {
      {R"({"siteId":"42"})", "field siteId: want an integer, got string"},
      {"<html>hello</html>", "invalid JSON"},
      {R"({"siteId":42})", "the portal's answer was incomplete"},
  };
  for (const auto& c : joins) {
    SCOPED_TRACE(c.body);
    portal->on("/api/agent/join", Reply{.body = c.body});
    auto j = client.joinPortal(ctx, portal->url(), "ACME", "c", "pc", "windows", "0.2.1");
    ASSERT_FALSE(j);
    EXPECT_THAT(j.error().text(), StartsWith(c.text));
    EXPECT_TRUE(j.error().is(ErrorKind::ServerFailed));
  }
}

TEST_F(PortalTest, ClientReadsAtMostTheGivenBodyBytes) {
  // A body of 100001 bytes: 100000 'a' followed by one 'b'.
  portal->on("/x", Reply{.body = std::string(100000, 'a') + "b"});
  auto http = platform::newHttpClient();
  // A cap of 10 reads the first 10 bytes. This is not an error and the status stays 200, unlike an
  // answer that is cut short.
  auto r = http->post(ctx, {.url = portal->url() + "/x", .body = "{}"}, 10);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(10, 'a'));
  // A cap of exactly the body size reads all of it, the final 'b' included.
  auto whole = http->post(ctx, {.url = portal->url() + "/x", .body = "{}"}, 100001);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->body.size(), 100001u);
}

// No answer at all: the step's words, then the cause, which stays testable.
TEST_F(PortalTest, PortalThatNeverAnswersEndsAtTheCallersDeadline) {
  portal->on("/api/agent/heartbeat", Reply{.never = true});
  // Long enough for the request to reach the portal on a loaded machine (or
  // under a sanitizer), far below the client's own 20 s.
  auto [c, cancel] = withTimeout(ctx, std::chrono::seconds(1), realClock());
  auto start = Clock::now();
  auto r = client.sendHeartbeat(c, portal->url(), HeartbeatRequest{.SiteID = 1});
  cancel();
  ASSERT_FALSE(r);
  // A loose bound that still shows the call ended at the caller's deadline, not at the client's 20
  // s.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_THAT(r.error().text(), StartsWith("can't reach the portal: "));
  // The deadline kind can still be reached through the wrapper.
  EXPECT_TRUE(r.error().is(ErrorKind::DeadlineExceeded));
  ASSERT_NE(r.error().cause(), nullptr);
  // The text is the prefix followed by the cause's own text, with nothing in between.
  EXPECT_EQ(r.error().text(), "can't reach the portal: " + r.error().cause()->text());
  // The request was sent once and not retried after the deadline.
  EXPECT_EQ(portal->count("/api/agent/heartbeat"), 1u);
}

TEST_F(PortalTest, PortalThatNeverAnswersEndsAtTheClientsOwnLimit) {
  portal->on("/api/agent/join", Reply{.never = true});
  // A client whose own limit is 300 ms, with no deadline on the context.
  Client quick(platform::newHttpClient(std::chrono::milliseconds(300)), "0.2.1");
  auto start = Clock::now();
  auto r = quick.joinPortal(ctx, portal->url(), "ACME", "c", "pc", "windows", "0.2.1");
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_THAT(r.error().text(), StartsWith("can't reach the portal: "));
  EXPECT_THAT(r.error().text(), HasSubstr("no answer within 300ms"));
  // Running out of the client's own time is not reported as a cancel.
  EXPECT_FALSE(r.error().is(ErrorKind::Canceled));
}

TEST_F(PortalTest, CancellingTheContextEndsTheRequestAtOnce) {
  portal->on("/api/agent/heartbeat", Reply{.never = true});
  auto [c, cancel] = withCancel(ctx);
  // Waits until the portal has recorded the request, so the cancel lands while the request is in
  // flight, not before it is sent.
  std::thread canceller([&, cancel = cancel] {
    while (portal->count("/api/agent/heartbeat") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cancel();
  });
  auto start = Clock::now();
  auto r = client.sendHeartbeat(c, portal->url(), HeartbeatRequest{.SiteID = 1});
  auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  // Well under a second, so the request ended at the cancel rather than waiting for the client's
  // own limit.
  EXPECT_LT(took, std::chrono::milliseconds(900));
  EXPECT_THAT(r.error().text(), StartsWith("can't reach the portal: "));
  EXPECT_TRUE(r.error().is(ErrorKind::Canceled));

  // A context that has ended sends nothing.
  auto again = client.leavePortal(c, portal->url(), 1, "s");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::Canceled));
  // The portal recorded no leave.
  EXPECT_EQ(portal->count("/api/agent/leave"), 0u);
}

TEST_F(PortalTest, ConcurrentRequestsShareOneClient) {
  std::atomic<int> seen{0};
  // The body starts with {"siteId": (10 characters), so substr(10, 1) is the first digit of the
  // site ID, here 1 through 8.
  portal->on("/api/agent/heartbeat", [&](const testportal::Request& req) {
    ++seen;
    // The 20 ms delay keeps the eight requests overlapping.
    return Reply{.body = R"({"config":{"serverName":")" + req.body.substr(10, 1) + R"("}})",
                 .delay = std::chrono::milliseconds(20)};
  });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 1; i <= 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = client.sendHeartbeat(ctx, portal->url(), HeartbeatRequest{.SiteID = i});
      // Each thread must get back the answer to its own site, which shows replies are not crossed
      // between threads.
      if (r && r->Config.ServerName == std::to_string(i)) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
  // The portal saw exactly eight requests, none of them repeated.
  EXPECT_EQ(seen.load(), 8);
}

// A number that no double holds is a decoding error of a success answer, and
// ignored like any body that doesn't decode in an error answer.
TEST_F(PortalTest, NumbersBeyondADoubleInAnswers) {
  struct Case {
    const char* name;
    std::string path;
    Reply reply;
    std::string text;
  } cases[] = {
      {"join site id", "/api/agent/join",
       Reply{.body = R"({"siteId":1e400,"loginServer":"https://l","authKey":"k"})"},
       "invalid JSON: number overflow parsing '1e400'"},
      {"heartbeat port", "/api/agent/heartbeat", Reply{.body = R"({"config":{"ports":[3389,-1e400]}})"},
       "invalid JSON: number overflow parsing '-1e400'"},
      {"error answer", "/api/agent/join", Reply{.status = 403, .body = R"({"error":"no","n":-1e400})"},
       "portal answered 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    portal->on(c.path, c.reply);
    Result<void> r = c.path == "/api/agent/join"
                         ? outcome(client.joinPortal(ctx, portal->url(), "ACME", "c", "pc", "windows", "0.2.1"))
                         : outcome(client.sendHeartbeat(ctx, portal->url(), HeartbeatRequest{.SiteID = 1}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // A leave's answer is never decoded.
  portal->on("/api/agent/leave", Reply{.body = "1e400"});
  // The leave succeeds even though "1e400" would not parse.
  EXPECT_TRUE(client.leavePortal(ctx, portal->url(), 1, "s"));
}

// An answer whose body ends before its end is no answer, however much of it
// reads as JSON: a join, heartbeat or leave that gets one fails.
TEST_F(PortalTest, AnswerCutShortIsAnError) {
  const std::string whole = R"({"config":{"serverName":"OFFICE"},"left":false})";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  char size[16];
  // The chunk size is written in hex to match the whole body, so only the final zero chunk is
  // missing.
  std::snprintf(size, sizeof size, "%zx", whole.size());
  struct Case {
    const char* name;
    std::string raw;
  } cases[] = {
      {"fewer bytes than its length", ok + "Content-Length: 200\r\n\r\n" + whole},
      {"chunked without its last chunk", ok + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + whole + "\r\n"},
      {"cut inside a chunk", ok + "Transfer-Encoding: chunked\r\n\r\n400\r\n" + whole},
      {"error answer", "HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\n\r\n{\"error\":\"no\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    portal->on("/api/agent/heartbeat", Reply{.raw = c.raw});
    auto r = client.sendHeartbeat(ctx, portal->url(), HeartbeatRequest{.SiteID = 1});
    ASSERT_FALSE(r) << "the answer was taken: " << r->Config.ServerName;
    EXPECT_THAT(r.error().text(), StartsWith("can't reach the portal: "));
    EXPECT_THAT(r.error().text(), HasSubstr(platform::kAnswerCut));
    EXPECT_EQ(portalStatus(r.error()), std::nullopt);
  }
  // The leave fails too, although it never decodes its body.
  portal->on("/api/agent/leave", Reply{.raw = cases[0].raw});
  auto left = client.leavePortal(ctx, portal->url(), 1, "s");
  ASSERT_FALSE(left);
  EXPECT_THAT(left.error().text(), HasSubstr(platform::kAnswerCut));

  // A body that ends with the connection, having named no length, is whole.
  portal->on("/api/agent/heartbeat", Reply{.raw = ok + "Connection: close\r\n\r\n" + whole});
  auto closed = client.sendHeartbeat(ctx, portal->url(), HeartbeatRequest{.SiteID = 1});
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_EQ(closed->Config.ServerName, "OFFICE");
}

// A server may close a kept-alive connection just as a request arrives on it,
// having acted on it. A join or a leave goes on a connection of its own, so
// that nothing sends it a second time (a device code is good for one join);
// heartbeats may share one.
TEST_F(PortalTest, JoinAndLeaveAreSentOnceOnAConnectionOfTheirOwn) {
  portal->on("/api/agent/heartbeat", Reply{.body = "{}"});
  // Join and leave close the connection without answering.
  portal->on("/api/agent/join", Reply{.hangUp = true});
  portal->on("/api/agent/leave", Reply{.hangUp = true});
  auto lastBeat = [&] {
    auto r = client.sendHeartbeat(ctx, portal->url(), HeartbeatRequest{.SiteID = 1});
    EXPECT_TRUE(r) << r.error().text();
    // The connection that the latest request used.
    return portal->requests().back().connection;
  };
  uint64_t kept = lastBeat();
  // Two heartbeats in a row must share one connection.
  ASSERT_EQ(lastBeat(), kept) << "heartbeats should keep their connection";

  for (std::string path : {"/api/agent/join", "/api/agent/leave"}) {
    SCOPED_TRACE(path);
    kept = lastBeat();
    auto r = path == "/api/agent/join"
                 ? outcome(client.joinPortal(ctx, portal->url(), "ACME", "c", "pc", "windows", "0.2.1"))
                 : client.leavePortal(ctx, portal->url(), 1, "s");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), StartsWith("can't reach the portal: "));
    // Exactly one request: nothing was sent again after the hang-up.
    EXPECT_EQ(portal->count(path), 1u) << "sent again after the portal hung up";
    // The join or leave used a connection other than the heartbeats' kept one.
    EXPECT_NE(portal->requests().back().connection, kept);
  }
}

TEST(PortalReach, CertificateOfAnUntrustedCAFailsBeforeAnythingIsSent) {
  auto started = TestPortal::start({.untrustedCertificate = true});
  ASSERT_TRUE(started) << started.error().text();
  auto& portal = *started;
  // Even after trustInThisProcess, the leave fails with a TLS error and the portal records no
  // request.
  portal->trustInThisProcess();
  Client client(platform::newHttpClient(), "0.2.1");
  auto r = client.leavePortal(Context::background(), portal->url(), 1, "s3cret");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("can't reach the portal: "));
  EXPECT_THAT(r.error().text(), HasSubstr("TLS"));
  EXPECT_EQ(portalStatus(r.error()), std::nullopt);
  EXPECT_TRUE(portal->requests().empty());
}

TEST(PortalReach, NothingListeningOrNoAddressAtAll) {
  Client client(platform::newHttpClient(), "0.2.1");
  auto ctx = Context::background();
  // Nothing listens on that port, so the cause reports that the connection failed.
  auto refused = client.leavePortal(ctx, "https://127.0.0.1:" + std::to_string(testportal::unusedPort()), 1, "s");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), StartsWith("can't reach the portal: "));
  ASSERT_NE(refused.error().cause(), nullptr);
  EXPECT_THAT(refused.error().cause()->text(), HasSubstr("connection failed"));

  // Not an address to send anything to: the error is returned as it is.
  for (const char* bad : {"portal.example", "ftp://127.0.0.1", "https://", "https://127.0.0.1 /x"}) {
    SCOPED_TRACE(bad);
    auto r = client.leavePortal(ctx, bad, 1, "s");
    ASSERT_FALSE(r);
    // The address error comes back as it is, without the "can't reach the portal" prefix.
    EXPECT_THAT(r.error().text(), StartsWith("invalid portal address"));
  }
}

}  // namespace
}  // namespace tv::portal
