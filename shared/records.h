// The records that leave the agent's engine: a business's configuration as the
// portal gives it, and the status of each membership as other programs see it.
// Key order of the JSON follows the field order below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace tv {

// A list that may never have been filled: nullopt is written as null.
template <class T>
using List = std::optional<std::vector<T>>;

// One device of the business as the portal lists it.
struct Machine {
  std::string Name;
  std::string Role;
  bool Online = false;
  std::string IP;
  std::string OS;
  bool Joined = false;
  bool Paused = false;
  bool You = false;
  bool operator==(const Machine&) const = default;
};

// The portal's configuration of one membership.
struct Config {
  List<int64_t> Ports;
  List<std::string> BackupPaths;
  std::string ServerAddress;
  std::string ServerName;
  bool ServerOnline = false;
  List<Machine> Machines;
  bool operator==(const Config&) const = default;
};

// One port forward, as texts for people. A port that this PC won't carry
// is listed too, with the reason in Refused (empty for an open forward).
struct Forward {
  std::string Listen;
  std::string Target;
  std::string Refused;  // "refused", left out when empty
  bool operator==(const Forward&) const = default;
};

// One named check of a setup run.
struct Check {
  std::string Name;
  bool OK = false;
  std::string Info;
  bool operator==(const Check&) const = default;
};

// The live state of one membership.
struct Status {
  std::string Phase;
  std::string Message;
  std::string IP;
  std::optional<bool> ServerReachable;
  Time LastHeartbeat;  // zero until the portal first answers
  List<Forward> Forwards;
  List<Check> Checks;
  bool SetupRunning = false;
  bool operator==(const Status&) const = default;
};

// One membership as other programs see it: no secrets, no internals.
struct MemberView {
  std::string ID;
  std::string BusinessID;
  std::string BusinessName;
  std::string SiteName;
  std::string Role;
  std::string Hostname;
  std::string PortalURL;
  Time JoinedAt;
  ::tv::Config Config;
  std::string LocalHost;   // branch only
  std::string RDPAddress;  // branch only
  bool Paused = false;
  ::tv::Status Status;
  bool operator==(const MemberView&) const = default;
};

// The body of the local API's status answer.
struct StatusResponse {
  std::string Version;
  std::string OS;
  std::string DeviceName;
  std::string DefaultPortal;
  std::vector<MemberView> Memberships;  // [] when there are none, never null
  // The Business ID of a join the service is carrying out right now; left
  // out of the JSON when empty.
  std::string Joining;
  bool operator==(const StatusResponse&) const = default;
};

OJson toJson(const Machine& m);
OJson toJson(const Config& c);
OJson toJson(const Forward& f);
OJson toJson(const Check& c);
OJson toJson(const Status& s);
OJson toJson(const MemberView& v);
OJson toJson(const StatusResponse& r);

Result<void> readValue(const Json& j, Machine& out);
Result<void> readValue(const Json& j, Config& out);
Result<void> readValue(const Json& j, Forward& out);
Result<void> readValue(const Json& j, Check& out);
Result<void> readValue(const Json& j, Status& out);
Result<void> readValue(const Json& j, MemberView& out);
Result<void> readValue(const Json& j, StatusResponse& out);

// Reads a whole record from JSON text.
template <class T>
Result<T> fromJsonText(std::string_view text) {
  Json j = TV_TRY(parseJson(text));
  T out{};
  TV_CHECK(readValue(j, out));
  return out;
}

}  // namespace tv
