// Reading what the setup script printed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shared/records.h"

namespace tv {

inline constexpr std::string_view kChecksPrefix = "TARVENHOLD_CHECKS ";
inline constexpr size_t kMaxOutputLine = 1 << 20;

// The checks of the last checks line in the output: a line that, trimmed,
// starts with kChecksPrefix followed by a JSON array of checks. Lines end at
// a line feed (a carriage return before it is dropped); reading stops at a
// line longer than kMaxOutputLine. nullopt when there is no checks line; an
// error when one is not a valid array of checks.
Result<std::optional<std::vector<Check>>> readChecksLine(std::string_view output);

// The output trimmed of white space and cut to at most its last `limit`
// bytes, starting at a whole UTF-8 character.
std::string outputTail(std::string_view output, size_t limit = 400);

}  // namespace tv
