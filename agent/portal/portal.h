// The agent's protocol with the portal: join, heartbeat and leave, each a POST
// of a JSON body to a path under the membership's portal address.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "build_config.h"
#include "platform/http_client.h"
#include "shared/records.h"

namespace tv::portal {

// The most of an answer's body that is read.
inline constexpr size_t kMaxAnswer = 1 << 20;

// What the portal gives a device that joins.
struct JoinResponse {
  int64_t SiteID = 0;
  std::string SiteName;
  std::string Role;  // "server" or "branch"
  std::string Hostname;
  std::string BusinessID;
  std::string BusinessName;
  std::string LoginServer;
  std::string AuthKey;
  std::string AgentSecret;
  ::tv::Config Config;
};

// The business of this portal that the joining PC is already the main server
// of. A PC is the main server of one business at most, so the portal refuses
// a code that would make it the main server of another before it registers
// anything (docs/portal-join.md).
struct MainServerOf {
  std::string BusinessID;
  std::string BusinessName;
};

struct JoinRequest {
  std::string BusinessID;  // sent trimmed
  std::string Code;        // sent trimmed
  std::string DeviceName;
  std::string OS;
  std::string Version;
  std::optional<MainServerOf> MainServer;  // left out when absent
};

struct HeartbeatRequest {
  int64_t SiteID = 0;
  std::string Secret;
  std::string IP;
  std::string Version;
  std::string OS;
  bool Online = false;
  bool Paused = false;
  std::optional<bool> ServerReachable;  // left out when there is no result
  List<Check> Checks;                   // left out when empty
  std::string Error;                    // left out when empty
};

struct HeartbeatResponse {
  ::tv::Config Config;
  bool Left = false;  // the portal no longer counts this device in the business
};

// The wire forms.
OJson toJson(const JoinRequest& r);
OJson toJson(const HeartbeatRequest& r);
OJson leaveJson(int64_t siteID, std::string_view secret);
Result<void> readValue(const Json& j, JoinResponse& out);
Result<void> readValue(const Json& j, HeartbeatResponse& out);

// An error when a join answer lacks what a node needs: its site, login server
// and auth key.
Result<void> checkComplete(const JoinResponse& r);

// The error of an answer with status 300 or more: its text is the message
// alone, its code the status.
Error portalError(long status, std::string message);
// The status of a portal error anywhere in the error's chain.
std::optional<long> portalStatus(const Error& e);

class Client {
 public:
  explicit Client(std::shared_ptr<platform::HttpClient> http, std::string version = std::string(build::kVersion));

  // POSTs the body to the full address. On success the answer's JSON goes to
  // *answer (not read when answer is null); an answer of status 300 or more
  // is a portalError; no answer at all, or one cut short, is "can't reach
  // the portal: …". Only an idempotent request may be sent on a kept-alive
  // connection; any other is sent once on a connection of its own.
  Result<void> postJSON(const Context& ctx, std::string_view url, const OJson& body, Json* answer,
                        bool idempotent = false);

  // Sends a join. The answer is given as read, complete or not (see
  // checkComplete): a portal that answered with a site counts the device in
  // even when the rest is missing, and its caller tells it otherwise.
  Result<JoinResponse> sendJoin(const Context& ctx, std::string_view portal, const JoinRequest& req);
  // sendJoin without mainServerOf; an incomplete answer is an error.
  Result<JoinResponse> joinPortal(const Context& ctx, std::string_view portal, std::string_view businessID,
                                  std::string_view code, std::string_view deviceName, std::string_view os,
                                  std::string_view version);
  Result<HeartbeatResponse> sendHeartbeat(const Context& ctx, std::string_view portal, const HeartbeatRequest& req);
  Result<void> leavePortal(const Context& ctx, std::string_view portal, int64_t siteID, std::string_view secret);

 private:
  std::shared_ptr<platform::HttpClient> http_;
  std::string userAgent_;
};

// The address of a path under a portal: trailing "/" of the portal cut.
std::string endpoint(std::string_view portal, std::string_view path);

}  // namespace tv::portal
