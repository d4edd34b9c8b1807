/*
 * Builds what the local API answers, apart from the HTTP plumbing: JSON and error answers, the
 * loopback guard, the administrator token check, the service's HMAC proof and the route table.
 * Each handler reads the first JSON value of its body, calls the engine and turns a failure into a
 * 400 answer; join and leave run under a portal deadline and report the portal's problem. The
 * status and join routes share one StatusCache, so a join in progress shows in the status.
 * findRoute picks the handler for a method and path, and lists the path's other methods for a 405.
 */
#include "agent/api/routes.h"

#include <memory>

#include "agent/api/status_cache.h"
#include "agent/engine/engine.h"
#include "build_config.h"
#include "platform/host.h"
#include "shared/admin_result.h"
#include "shared/records.h"
#include "base/sha256.h"
#include "base/text.h"

namespace tv::api {

namespace {

constexpr std::string_view kRootPage =
    "Tarvenhold is running. Open the Tarvenhold app to see this device's connections.\n";
constexpr std::string_view kBadRequest = "bad request";
constexpr std::string_view kEnterCode = "Enter the Business ID and the device code.";
// Body limits in bytes. The join route takes up to 16384 and the others up to 4096; a larger body
// reaches the handler as nullopt.
constexpr size_t kJoinLimit = 16384;
constexpr size_t kOtherLimit = 4096;
// The context deadline given to join and leave, the two steps that ask the portal.
constexpr Duration kPortalDeadline = std::chrono::seconds(30);
// Bounds on the challenge's length, both inclusive: 31 or 257 bytes gets a 400.
constexpr size_t kShortestChallenge = 32, kLongestChallenge = 256;

OJson okObject() {
  OJson j = OJson::object();
  j["ok"] = true;
  return j;
}

// A nullopt body means the route's limit was passed; it becomes an error, so every handler answers
// it as it answers bad JSON.
Result<Json> firstValue(std::optional<std::string_view> body) {
  if (!body) return fail("request body too large");
  return firstJsonValue(*body);
}

struct JoinRequest {
  std::string Portal, BusinessID, Code, DeviceName;
};
struct IDRequest {
  std::string ID;
  bool Paused = false;
};

// Shows a join in the status from its making to its end.
class JoinMark {
 public:
  // The destructor ends the mark on every way out of the handler, error returns included. Copying
  // is deleted, so each joinStarted is matched by exactly one joinEnded.
  JoinMark(StatusCache& status, std::string businessID) : status_(status), id_(std::move(businessID)) {
    status_.joinStarted(id_);
  }
  ~JoinMark() { status_.joinEnded(id_); }
  JoinMark(const JoinMark&) = delete;
  JoinMark& operator=(const JoinMark&) = delete;

 private:
  StatusCache& status_;
  std::string id_;
};

Result<JoinRequest> readJoin(std::optional<std::string_view> body) {
  Json j = TV_TRY(firstValue(body));
  JoinRequest r;
  TV_CHECK(JsonIn(j).get("portal", r.Portal).get("businessId", r.BusinessID).get("code", r.Code)
               .get("deviceName", r.DeviceName).result());
  return r;
}

// Only the pause route asks for "paused"; for the others it stays false.
Result<IDRequest> readID(std::optional<std::string_view> body, bool withPaused) {
  Json j = TV_TRY(firstValue(body));
  IDRequest r;
  JsonIn in(j);
  in.get("id", r.ID);
  if (withPaused) in.get("paused", r.Paused);
  TV_CHECK(in.result());
  return r;
}

}  // namespace

Result<Json> firstJsonValue(std::string_view text) { return parseFirstJson(text); }

Answer jsonAnswer(int status, const OJson& value) {
  return Answer{.status = status, .contentType = "application/json", .body = dumpJson(value, false) + "\n",
                .noStore = true};
}

Answer errorAnswer(int status, std::string_view message) {
  OJson j = OJson::object();
  j["error"] = message;
  return jsonAnswer(status, j);
}

PortalProblem portalProblem(const Error& e) {
  // The cause chain is walked outermost first. A kind with a problem key other than
  // service-unavailable wins at once, and its status comes from the first coded error findCode
  // finds from that point.
  for (const Error* c = &e; c; c = c->cause()) {
    if (auto key = problemKey(c->kind()); !key.empty() && key != problem::kServiceUnavailable) {
      PortalProblem p{key, std::nullopt};
      // A refusal or failure of the portal keeps its status further in.
      if (const Error* coded = c->findCode()) p.status = coded->code();
      return p;
    }
    // For example, a code of 404 gives portal-refused with status 404, and 503 or 302 gives
    // portal-failed. A 2xx code matches nothing, and the walk goes on to the cause.
    if (auto status = c->code(); status && *status >= 300 && *status < 600) {
      // A redirect is an answer the agent can't use, as a server error is.
      bool refused = *status >= 400 && *status < 500;
      return {refused ? problem::kPortalRefused : problem::kPortalFailed, status};
    }
  }
  return {};
}

Answer stepErrorAnswer(int status, const Error& e) {
  OJson j = OJson::object();
  j["error"] = e.text();
  PortalProblem p = portalProblem(e);
  if (!p.key.empty()) j["problem"] = p.key;
  if (p.status) j["portalStatus"] = *p.status;
  return jsonAnswer(status, j);
}

Answer forbiddenAnswer() {
  return Answer{.status = 403, .contentType = "text/plain; charset=utf-8", .body = "forbidden\n"};
}

Answer unauthorizedAnswer() { return errorAnswer(401, "Only an administrator of this device can do that."); }

HostPort splitHostPort(std::string_view h) {
  // The last colon splits, so "[::1]:8080" gives host "::1" and port "8080". "localhost" with no
  // colon gives {}, and so does "::1:80", because its host keeps colons without brackets.
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = h.substr(0, colon), port = h.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // "[v6]:port": the brackets go, and nothing may stand between "]" and ":".
    if (host.back() != ']') return {};
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return {};  // too many colons
  }
  return {host, port};
}

bool guardPasses(std::string_view method, std::optional<std::string_view> host,
                 std::optional<std::string_view> custom, std::string_view apiPort) {
  HostPort hp = splitHostPort(host.value_or(""));
  // Only these two names pass, so a bracketed "[::1]" is refused. A missing Host becomes "", which
  // splits to an empty host and fails too.
  if (hp.host != "127.0.0.1" && hp.host != "localhost") return false;
  if (hp.port != apiPort) return false;
  // HEAD is not GET here, so a HEAD request needs the custom header as well.
  if (method == "GET") return true;
  return custom && *custom == "1";
}

bool sameInConstantTime(std::string_view a, std::string_view b) {
  // Only a difference in length ends the comparison early.
  if (a.size() != b.size()) return false;
  // Every byte is looked at, so the time taken tells nothing of where the
  // first difference lies.
  volatile unsigned char diff = 0;
  // Being volatile, diff can't be optimised into a loop that stops at the first differing byte.
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool adminPasses(std::optional<std::string_view> authorization, std::string_view token) {
  std::string_view given = authorization.value_or("");
  // The "Bearer " prefix is optional, so a bare token in the header passes too.
  if (given.starts_with("Bearer ")) given.remove_prefix(7);
  // An empty server token refuses everyone, even a client that sends an empty header.
  return !token.empty() && sameInConstantTime(given, token);
}

std::string serviceProof(std::string_view token, std::string_view address, std::string_view challenge) {
  std::string message = "tarvenhold service proof\n";
  message.append(address);
  message += '\n';
  message.append(challenge);
  // The HMAC is 32 bytes, so the proof is 64 hex characters.
  return hexText(hmacSha256(token, message));
}

std::vector<Route> routeTable(Engine& engine, std::string token) {
  std::vector<Route> routes;
  routes.push_back(Route{.method = "GET", .path = "/", .handle = [](const Context&, auto, auto) {
                           return Answer{.contentType = "text/plain; charset=utf-8", .body = std::string(kRootPage)};
                         }});
  // Shared by the status and join handlers and kept alive by their captures; body() hands out a
  // shared string that the server sends without copying.
  auto status = std::make_shared<StatusCache>(engine, platform::hostName, realClock());
  routes.push_back(Route{.method = "GET", .path = "/api/status", .handle = [status](const Context&, auto, auto) {
                           return Answer{.contentType = "application/json", .noStore = true, .shared = status->body()};
                         }});
  routes.push_back(Route{
      .method = "POST", .path = "/api/join", .admin = true, .bodyLimit = kJoinLimit, .blocking = true,
      .handle = [&engine, status](const Context& ctx, std::optional<std::string_view> body, std::string_view) {
        auto req = readJoin(body);
        if (!req) return errorAnswer(400, kBadRequest);
        if (req->Portal.empty()) req->Portal = std::string(build::kDefaultPortal);
        // The trimmed Business ID names the mark, but the engine gets the fields as they were
        // sent.
        if (trimSpace(req->BusinessID).empty() || trimSpace(req->Code).empty()) return errorAnswer(400, kEnterCode);
        // The status shows the join while it runs, so that the app can say
        // that the portal is being asked now.
        JoinMark mark(*status, std::string(trimSpace(req->BusinessID)));
        auto limited = withTimeout(ctx, kPortalDeadline, realClock());
        // The guard cancels the deadline context when the handler returns, whatever the outcome.
        CancelGuard end(limited.cancel);
        auto joined = engine.Join(limited.ctx, req->Portal, req->BusinessID, req->Code, req->DeviceName);
        if (!joined) return stepErrorAnswer(400, joined.error());
        OJson j = okObject();
        j["membership"] = toJson(*joined);
        return jsonAnswer(200, j);
      }});
  routes.push_back(Route{.method = "POST", .path = "/api/leave", .admin = true, .bodyLimit = kOtherLimit,
                         .blocking = true,
                         .handle = [&engine](const Context& ctx, std::optional<std::string_view> body, std::string_view) {
                           auto req = readID(body, false);
                           if (!req || req->ID.empty()) return errorAnswer(400, kBadRequest);
                           auto limited = withTimeout(ctx, kPortalDeadline, realClock());
                           CancelGuard end(limited.cancel);
                           if (auto r = engine.Leave(limited.ctx, req->ID); !r) {
                             return stepErrorAnswer(400, r.error());
                           }
                           return jsonAnswer(200, okObject());
                         }});
  // Pause needs no administrator and gets no portal deadline; its error is plain text, without
  // problem keys.
  routes.push_back(Route{.method = "POST", .path = "/api/pause", .bodyLimit = kOtherLimit, .blocking = true,
                         .handle = [&engine](const Context&, std::optional<std::string_view> body, std::string_view) {
                           auto req = readID(body, true);
                           if (!req || req->ID.empty()) return errorAnswer(400, kBadRequest);
                           if (auto r = engine.SetPaused(req->ID, req->Paused); !r) {
                             return errorAnswer(400, r.error().text());
                           }
                           return jsonAnswer(200, okObject());
                         }});
  routes.push_back(Route{.method = "POST", .path = "/api/setup", .bodyLimit = kOtherLimit,
                         .handle = [&engine](const Context&, std::optional<std::string_view> body, std::string_view) {
                           // A body that can't be read selects every membership.
                           auto req = readID(body, false);
                           // An empty ID is passed when the body is unreadable.
                           engine.RerunSetup(req ? req->ID : std::string());
                           return jsonAnswer(200, okObject());
                         }});
  routes.push_back(Route{
      .method = "POST", .path = "/api/proof", .bodyLimit = kOtherLimit,
      .handle = [token](const Context&, std::optional<std::string_view> body, std::string_view localAddress) {
        auto j = firstValue(body);
        std::string challenge;
        // The challenge is checked before the token, so a malformed request gets 400 even when the
        // service has no token.
        if (!j || !JsonIn(*j).get("challenge", challenge).result() || challenge.size() < kShortestChallenge ||
            challenge.size() > kLongestChallenge) {
          return errorAnswer(400, kBadRequest);
        }
        if (token.empty()) return errorAnswer(503, "the service has no administrator token; see agent.log");
        OJson answer = OJson::object();
        // localAddress ties the proof to the address that took this connection.
        answer["proof"] = serviceProof(token, localAddress, challenge);
        return jsonAnswer(200, answer);
      }});
  return routes;
}

const Route* findRoute(const std::vector<Route>& routes, std::string_view method, std::string_view path,
                       bool* pathKnown, std::string* allowed) {
  *pathKnown = false;
  allowed->clear();
  for (const Route& r : routes) {
    if (r.path != path) continue;
    // A GET route answers HEAD too, as HTTP asks of every server.
    if (r.method == method || (method == "HEAD" && r.method == "GET")) return &r;
    *pathKnown = true;
    // For example, DELETE on /api/join gives nullptr, pathKnown true and allowed "POST". POST on
    // "/" gives allowed "GET, HEAD".
    if (!allowed->empty()) *allowed += ", ";
    *allowed += r.method;
    if (r.method == "GET") *allowed += ", HEAD";
  }
  return nullptr;
}

}  // namespace tv::api
