// The outcome of the agent's administrator command: the one line of JSON that
// it prints and writes to its result file, which the desktop app reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "shared/records.h"

namespace tv {

struct AdminResult {
  bool OK = false;
  std::string Error;                      // only when the command failed
  std::optional<MemberView> Membership;   // only after a successful join
};

// {"ok":…} with "error" when not empty and "membership" when present.
OJson toJson(const AdminResult& r);

// Reads one line: an object with "ok" (a boolean; absent counts as false) and
// "error" (a text). A "membership" that can't be read is left out.
Result<AdminResult> parseAdminResult(std::string_view line);

}  // namespace tv
