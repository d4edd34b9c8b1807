#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tv {
namespace {

using namespace std::chrono;

// A UTC instant from its calendar parts.
sys_seconds at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

TEST(FormatRFC3339, Table) {
  struct Case {
    Time t;
    std::string want;
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time{at(2026, 3, 1, 8, 30), 0, 0}, "2026-03-01T08:30:00Z"},
      {Time{at(2026, 3, 1, 8, 30), 500000000, 60}, "2026-03-01T09:30:00.5+01:00"},
      {Time{at(2026, 3, 1, 8, 30, 5), 123456789, 0}, "2026-03-01T08:30:05.123456789Z"},
      {Time{at(2026, 3, 1, 8, 30, 5), 120000000, 0}, "2026-03-01T08:30:05.12Z"},
      {Time{at(2026, 3, 1, 8, 30, 5), 1, 0}, "2026-03-01T08:30:05.000000001Z"},
      {Time{at(2026, 3, 1, 8, 30, 5), 999999999, 0}, "2026-03-01T08:30:05.999999999Z"},
      // Offsets west of UTC, with minutes, across the day and the year.
      {Time{at(2026, 3, 1, 0, 30), 0, -90}, "2026-02-28T23:00:00-01:30"},
      {Time{at(2025, 12, 31, 20, 0), 0, 330}, "2026-01-01T01:30:00+05:30"},
      {Time{at(2024, 2, 28, 23, 0), 0, 120}, "2024-02-29T01:00:00+02:00"},
      {Time{at(9999, 12, 31, 23, 59, 59), 0, 0}, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339(c.t), c.want);
}

TEST(ParseRFC3339, Table) {
  struct Case {
    std::string text;
    sys_seconds utc;
    int32_t nanos;
    int32_t offset;
    std::string formatted;  // how it is written back
  } cases[] = {
      {"0001-01-01T00:00:00Z", Time::zeroSeconds(), 0, 0, "0001-01-01T00:00:00Z"},
      {"2026-03-01T09:30:00.5+01:00", at(2026, 3, 1, 8, 30), 500000000, 60,
       "2026-03-01T09:30:00.5+01:00"},
      {"2026-03-01T09:30:00.500000000+01:00", at(2026, 3, 1, 8, 30), 500000000, 60,
       "2026-03-01T09:30:00.5+01:00"},
      {"2026-03-01T08:30:05.123456789Z", at(2026, 3, 1, 8, 30, 5), 123456789, 0,
       "2026-03-01T08:30:05.123456789Z"},
      {"2026-03-01T08:30:05.000000001Z", at(2026, 3, 1, 8, 30, 5), 1, 0,
       "2026-03-01T08:30:05.000000001Z"},
      // Digits beyond the ninth are cut, not rounded.
      {"2026-03-01T08:30:05.1234567899Z", at(2026, 3, 1, 8, 30, 5), 123456789, 0,
       "2026-03-01T08:30:05.123456789Z"},
      {"2026-03-01T08:30:05.0Z", at(2026, 3, 1, 8, 30, 5), 0, 0, "2026-03-01T08:30:05Z"},
      {"2026-02-28T23:00:00-01:30", at(2026, 3, 1, 0, 30), 0, -90, "2026-02-28T23:00:00-01:30"},
      {"2026-03-01T08:30:00+00:00", at(2026, 3, 1, 8, 30), 0, 0, "2026-03-01T08:30:00Z"},
      {"2026-03-01T08:30:00-00:00", at(2026, 3, 1, 8, 30), 0, 0, "2026-03-01T08:30:00Z"},
      {"2026-03-01t08:30:00z", at(2026, 3, 1, 8, 30), 0, 0, "2026-03-01T08:30:00Z"},
      {"2024-02-29T12:00:00Z", at(2024, 2, 29, 12), 0, 0, "2024-02-29T12:00:00Z"},
      {"2026-01-01T01:30:00+05:30", at(2025, 12, 31, 20), 0, 330, "2026-01-01T01:30:00+05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->seconds, c.utc);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->offsetMinutes, c.offset);
    EXPECT_EQ(formatRFC3339(*t), c.formatted);
  }
}

TEST(ParseRFC3339, RejectsWhatIsNotAnRFC3339Time) {
  const char* bad[] = {
      "",
      "2026-03-01",
      "2026-03-01T09:30:00",         // no zone
      "2026-03-01 09:30:00Z",        // space instead of T
      "2026-03-01T09:30Z",           // no seconds
      "26-03-01T09:30:00Z",
      "2026-3-01T09:30:00Z",
      "2026-02-30T09:30:00Z",
      "2023-02-29T09:30:00Z",
      "2026-13-01T09:30:00Z",
      "2026-00-01T09:30:00Z",
      "2026-03-01T24:00:00Z",
      "2026-03-01T09:60:00Z",
      "2026-03-01T09:30:60Z",
      "2026-03-01T09:30:00.Z",       // a point without digits
      "2026-03-01T09:30:00,5Z",
      "2026-03-01T09:30:00+0100",
      "2026-03-01T09:30:00+1:00",
      "2026-03-01T09:30:00+01:0",
      "2026-03-01T09:30:00+24:00",
      "2026-03-01T09:30:00+01:60",
      "2026-03-01T09:30:00+",
      "2026-03-01T09:30:00ZZ",
      "2026-03-01T09:30:00Z ",
      " 2026-03-01T09:30:00Z",
      "2026-03-01T09:30:00+01:00x",
      "2026-03-01T0a:30:00Z",
  };
  for (const char* text : bad) {
    auto t = parseRFC3339(text);
    ASSERT_FALSE(t) << "accepted " << text << " as " << formatRFC3339(*t);
    EXPECT_EQ(t.error().text(), std::string("parsing time \"") + text + "\": not an RFC 3339 time");
  }
}

TEST(Time, ZeroAndComparison) {
  EXPECT_TRUE(Time{}.isZero());
  EXPECT_FALSE((Time{Time::zeroSeconds(), 1, 0}.isZero()));

  auto utc = parseRFC3339("2026-03-01T08:30:00Z").value();
  auto local = parseRFC3339("2026-03-01T09:30:00+01:00").value();
  // The same instant in two zones is equal and keeps its own zone.
  EXPECT_EQ(utc, local);
  EXPECT_EQ(formatRFC3339(local.utc()), "2026-03-01T08:30:00Z");
  EXPECT_LT(utc, parseRFC3339("2026-03-01T08:30:00.000000001Z").value());
  EXPECT_GT(utc, parseRFC3339("2026-03-01T09:29:59+01:00").value());
  EXPECT_LT(Time{}, utc);
}

TEST(Time, FromSysKeepsNanosecondsAndOffset) {
  SysTime t = SysTime(at(2026, 3, 1, 8, 30)) + nanoseconds(250000000);
  EXPECT_EQ(formatRFC3339(Time::fromSys(t)), "2026-03-01T08:30:00.25Z");
  EXPECT_EQ(formatRFC3339(Time::fromSys(t, 60)), "2026-03-01T09:30:00.25+01:00");
  // Before 1970 the fraction still counts forward from the whole second.
  EXPECT_EQ(formatRFC3339(Time::fromSys(SysTime(nanoseconds(-1)))), "1969-12-31T23:59:59.999999999Z");
}

}  // namespace
}  // namespace tv
