// Points in time as the records carry them: an instant with nanoseconds and
// the zone offset it was written in, read and written as RFC 3339.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tv {

struct Time {
  std::chrono::sys_seconds seconds = zeroSeconds();  // the instant, whole seconds (UTC)
  int32_t nanos = 0;                                  // 0..999999999
  int32_t offsetMinutes = 0;                          // zone offset east of UTC

  // The zero time, 0001-01-01T00:00:00Z.
  static constexpr std::chrono::sys_seconds zeroSeconds() {
    return std::chrono::sys_days(std::chrono::year(1) / 1 / 1);
  }
  static Time fromSys(SysTime t, int offsetMinutes = 0);
  bool isZero() const { return seconds == zeroSeconds() && nanos == 0; }
  Time utc() const { return Time{seconds, nanos, 0}; }

  // Instants compare; the zone does not take part.
  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds == b.seconds && a.nanos == b.nanos;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds <=> b.seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
};

// "2026-03-01T09:30:00.5+01:00": at most nine fraction digits, trailing zeros
// cut, "Z" for offset 0.
std::string formatRFC3339(const Time& t);
Result<Time> parseRFC3339(std::string_view text);

}  // namespace tv
