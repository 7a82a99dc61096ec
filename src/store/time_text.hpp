#pragma once
// Time points as time-typed columns give them: read from the nine accepted text layouts
// or from an integer count since 1970-01-01 UTC, and written in RFC 3339 form. All
// calendar arithmetic is proleptic Gregorian and independent of locale and time zone.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tally::store {

// An instant (seconds and nanoseconds since 1970-01-01T00:00:00Z) with the fixed offset
// from UTC, in seconds, that it is written with; 0 means UTC.
struct TimePoint {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;  // 0..999999999
  std::int32_t offset = 0;
  friend bool operator==(const TimePoint&, const TimePoint&) = default;
};

// Days since 1970-01-01 of a civil date, and back. Valid for every date whose day count
// fits an int64 divided by 86400 (far beyond any year an integer column can name).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate civil_from_days(std::int64_t days);

// 0001-01-01T00:00:00Z, given for a text in a time-typed column that no layout reads.
TimePoint zero_time_point();

// n milliseconds since the epoch when n > 10^12 or n < -10^12, otherwise n seconds; UTC.
TimePoint time_from_integer(std::int64_t n);

// Reads text by the first of the nine layouts that matches all of it, after dropping one
// trailing upper-case "Z". Returns nothing when no layout matches or a value is out of
// range (month 13, hour 24, February 30).
std::optional<TimePoint> parse_time_text(std::string_view text);

// Room for any RFC 3339 text format_rfc3339 writes, including years of many digits.
inline constexpr std::size_t rfc3339_capacity = 64;

// Writes "YYYY-MM-DDThh:mm:ss[.fraction](Z|±hh:mm)" into buf; the fraction appears only
// when non-zero, without trailing zeros. Years outside 0..9999 keep all their digits and,
// when negative, a leading minus sign. Returns a view of buf.
std::string_view format_rfc3339(const TimePoint& t, char (&buf)[rfc3339_capacity]);

}  // namespace tally::store
