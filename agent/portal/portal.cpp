/*
 * Builds the JSON bodies the agent posts to the portal for join, heartbeat and leave, reads the
 * answers back into their structs, and sends each through one shared HTTP client. Every call goes
 * through Client::postJSON, which checks the address, posts with a fixed Content-Type and
 * User-Agent, and turns the outcome into one of three errors: the portal can't be reached, a
 * status of 300 or more becomes a portalError, or a success body that doesn't parse is marked
 * ServerFailed by unusable. sendJoin returns the decoded join answer as it is, and joinPortal adds
 * the checkComplete rule on top. sendHeartbeat is the only call sent as idempotent.
 */
#include "agent/portal/portal.h"

#include "base/format.h"
#include "base/text.h"

namespace tv::portal {

OJson toJson(const JoinRequest& r) {
  OJson j = OJson::object();
  // Only the business ID and the code are trimmed; the device name, OS and version go out exactly
  // as given. For example, "  ACME \t" is sent as "ACME".
  j["businessId"] = std::string(trimSpace(r.BusinessID));
  j["code"] = std::string(trimSpace(r.Code));
  j["deviceName"] = r.DeviceName;
  j["os"] = r.OS;
  j["version"] = r.Version;
  // mainServerOf is added only when the optional holds a value, so a plain join's body carries
  // exactly the five fields above.
  if (r.MainServer) {
    OJson m = OJson::object();
    m["businessId"] = r.MainServer->BusinessID;
    m["businessName"] = r.MainServer->BusinessName;
    j["mainServerOf"] = std::move(m);
  }
  return j;
}

OJson toJson(const HeartbeatRequest& r) {
  OJson j = OJson::object();
  j["siteId"] = r.SiteID;
  j["secret"] = r.Secret;
  j["ip"] = r.IP;
  j["version"] = r.Version;
  j["os"] = r.OS;
  j["online"] = r.Online;
  j["paused"] = r.Paused;
  // An unset ServerReachable is left out, while false is sent, so "no result" and "unreachable"
  // stay distinct. Checks is left out both when absent and when empty.
  if (r.ServerReachable) j["serverReachable"] = *r.ServerReachable;
  if (r.Checks && !r.Checks->empty()) j["checks"] = listJson(r.Checks, [](const Check& c) { return ::tv::toJson(c); });
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

OJson leaveJson(int64_t siteID, std::string_view secret) {
  OJson j = OJson::object();
  j["secret"] = std::string(secret);
  j["siteId"] = siteID;
  return j;
}

// A field of the wrong type fails the read with an error that names it, such as "field siteId:
// want an integer, got string". A field that is absent leaves out's default, which checkComplete
// catches later.
Result<void> readValue(const Json& j, JoinResponse& out) {
  return JsonIn(j)
      .get("siteId", out.SiteID)
      .get("siteName", out.SiteName)
      .get("role", out.Role)
      .get("hostname", out.Hostname)
      .get("businessId", out.BusinessID)
      .get("businessName", out.BusinessName)
      .get("loginServer", out.LoginServer)
      .get("authKey", out.AuthKey)
      .get("agentSecret", out.AgentSecret)
      .get("config", out.Config)
      .result();
}

Result<void> readValue(const Json& j, HeartbeatResponse& out) {
  return JsonIn(j).get("config", out.Config).get("left", out.Left).result();
}

Result<void> checkComplete(const JoinResponse& r) {
  // The agent secret is not required: an answer whose agentSecret is empty still passes.
  if (r.SiteID == 0 || r.LoginServer.empty() || r.AuthKey.empty()) {
    return fail(Error("the portal's answer was incomplete", ErrorKind::ServerFailed));
  }
  return {};
}

// The status is stored as the error's code so that portalStatus can still find it after callers
// wrap the error.
Error portalError(long status, std::string message) { return Error(std::move(message)).withCode(status); }

std::optional<long> portalStatus(const Error& e) {
  if (const Error* c = e.findCode()) return c->code();
  return std::nullopt;
}

std::string endpoint(std::string_view portal, std::string_view path) {
  while (!portal.empty() && portal.back() == '/') portal.remove_suffix(1);
  return std::string(portal) + std::string(path);
}

namespace {

// Only absolute http(s) addresses with a host are sent anywhere.
Result<void> checkAddress(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return fail(errorf("invalid portal address %q: want an http or https address", url));
  }
  if (rest.empty() || rest.front() == '/' || rest.front() == ':' || rest.front() == '?') {
    return fail(errorf("invalid portal address %q: no host", url));
  }
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7F) return fail(errorf("invalid portal address %q: white space or control character", url));
  }
  return {};
}

}  // namespace

namespace {

// A success answer that can't be used: the portal failed, whatever its status
// said. The text stays the decoder's.
Error unusable(Error e) {
  // The text is copied before e is moved into the cause, so the new error reads exactly like the
  // decoder's message while its kind becomes ServerFailed.
  std::string text = e.text();
  return Error(std::move(text), ErrorKind::ServerFailed).withCause(std::move(e));
}

}  // namespace

Client::Client(std::shared_ptr<platform::HttpClient> http, std::string version)
    : http_(std::move(http)), userAgent_("TarvenholdAgent/" + version) {}

Result<void> Client::postJSON(const Context& ctx, std::string_view url, const OJson& body, Json* answer,
                              bool idempotent) {
  // The address is checked before anything is sent, and its error is returned without the "can't
  // reach the portal" prefix.
  TV_CHECK(checkAddress(url));
  platform::HttpRequest req;
  req.url = std::string(url);
  req.body = dumpJson(body, false);
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", userAgent_}};
  req.idempotent = idempotent;

  // At most kMaxAnswer bytes of the body are read, so a longer success body is cut and then fails
  // to parse.
  auto res = http_->post(ctx, req, kMaxAnswer);
  // %w keeps the transport error as the cause, so its kind (a deadline or a cancel) stays testable
  // through the wrapper.
  if (!res) return fail(errorf("can't reach the portal: %w", res.error()));

  if (res->status < 300) {
    // With no answer wanted, the body is never parsed, so a leave succeeds whatever its body
    // holds.
    if (!answer) return {};
    auto parsed = parseJson(res->body);
    if (!parsed) return fail(unusable(std::move(parsed).error()));
    *answer = std::move(*parsed);
    return {};
  }
  std::string message;
  // The message comes from "error" only when the body parses and that field reads as a string; the
  // read's result is discarded so a failure just leaves message empty.
  if (auto parsed = parseJson(res->body)) (void)JsonIn(*parsed).get("error", message).result();
  // Fallback text, for example a 502 HTML page gives "portal answered 502".
  if (message.empty()) message = sprintf("portal answered %d", res->status);
  return fail(portalError(res->status, std::move(message)));
}

Result<JoinResponse> Client::sendJoin(const Context& ctx, std::string_view portal, const JoinRequest& req) {
  Json answer;
  // A join is not idempotent, so it is sent once, on a connection of its own.
  TV_CHECK(postJSON(ctx, endpoint(portal, "/api/agent/join"), toJson(req), &answer));
  JoinResponse out;
  // A join answer of the wrong shape is also the portal's failure, ServerFailed.
  if (auto read = readValue(answer, out); !read) return fail(unusable(std::move(read).error()));
  return out;
}

Result<JoinResponse> Client::joinPortal(const Context& ctx, std::string_view portal, std::string_view businessID,
                                        std::string_view code, std::string_view deviceName, std::string_view os,
                                        std::string_view version) {
  auto out = TV_TRY(sendJoin(ctx, portal,
                             JoinRequest{.BusinessID = std::string(businessID),
                                         .Code = std::string(code),
                                         .DeviceName = std::string(deviceName),
                                         .OS = std::string(os),
                                         .Version = std::string(version)}));
  // Applied only here, so a sendJoin caller can still use a site from an incomplete answer.
  TV_CHECK(checkComplete(out));
  return out;
}

Result<HeartbeatResponse> Client::sendHeartbeat(const Context& ctx, std::string_view portal,
                                                const HeartbeatRequest& req) {
  Json answer;
  // A heartbeat sent twice only reports the same state twice.
  TV_CHECK(postJSON(ctx, endpoint(portal, "/api/agent/heartbeat"), toJson(req), &answer, true));
  HeartbeatResponse out;
  // A heartbeat answer of the wrong shape is returned as the decoder's error, without unusable.
  TV_CHECK(readValue(answer, out));
  return out;
}

Result<void> Client::leavePortal(const Context& ctx, std::string_view portal, int64_t siteID,
                                 std::string_view secret) {
  // A null answer means the body is never decoded; the leave is sent on a connection of its own
  // because it is not marked idempotent.
  return postJSON(ctx, endpoint(portal, "/api/agent/leave"), leaveJson(siteID, secret), nullptr);
}

}  // namespace tv::portal
