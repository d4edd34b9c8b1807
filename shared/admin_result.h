// The outcome of the agent's administrator command: the one line of JSON that
// it prints and writes to its result file, which the desktop app reads. The
// stable keys of why a step failed ("problem") are shared with the local
// API's error answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "shared/records.h"

namespace tv {

// Why a step failed, beside its technical "error" text, for programs that word
// it for people. Absent when none of these applies.
namespace problem {
inline constexpr std::string_view kPortalUnreachable = "portal-unreachable";  // no connection to the portal
inline constexpr std::string_view kPortalTimeout = "portal-timeout";          // the portal didn't answer in time
inline constexpr std::string_view kPortalTls = "portal-tls";                  // no secure connection to the portal
inline constexpr std::string_view kPortalRefused = "portal-refused";  // a 4xx answer: its message is for people
inline constexpr std::string_view kPortalFailed = "portal-failed";    // a 5xx answer, or one that can't be read
inline constexpr std::string_view kServiceUnavailable = "service-unavailable";  // the service didn't answer
}  // namespace problem

// The key of an error kind (empty for a kind that has none), and back (Other
// for a key that isn't known).
std::string_view problemKey(ErrorKind kind);
ErrorKind problemKind(std::string_view key);

struct AdminResult {
  bool OK = false;
  std::string Error;                      // only when the command failed
  std::string Problem;                    // a problem:: key, only when one applies
  std::optional<long> PortalStatus;       // the portal's answer's status, for a refusal or failure
  std::optional<MemberView> Membership;   // only after a successful join
};

// {"ok":…} with "error" and "problem" when not empty, "portalStatus" and
// "membership" when present.
OJson toJson(const AdminResult& r);

// Reads one line: an object with "ok" (a boolean; absent counts as false),
// "error" and "problem" (texts) and "portalStatus" (a number). A "membership"
// that can't be read is left out.
Result<AdminResult> parseAdminResult(std::string_view line);

}  // namespace tv
