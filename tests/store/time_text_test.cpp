/*
 * Checks the conversions between time texts, integers, calendar dates and TimePoint. Most cases go
 * through a full circle: a text or an integer becomes a TimePoint, which is formatted as RFC 3339
 * and compared as a string, so a fault in either the reading or the formatting shows. The
 * day-count functions are tested directly as well, against known dates and against each other.
 */
#include "store/time_text.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tally::store {
namespace {

// The string is built while the buffer is still in scope, so callers can keep it.
std::string rfc3339(const TimePoint& t) {
  char buf[rfc3339_capacity];
  return std::string(format_rfc3339(t, buf));
}

// The RFC 3339 text of the parsed time, or "none" when no layout matches.
std::string parsed(const std::string& text) {
  // An empty optional becomes "none", which lets accepted and rejected texts share one table.
  std::optional<TimePoint> t = parse_time_text(text);
  return t ? rfc3339(*t) : "none";
}

// A layout must match the text to its last character; one closing Z is allowed, even after an
// offset, but not two and not in lower case. The hour may have one digit where month and day need
// two. Fraction digits past the ninth are cut off, not rounded: .1234567899 gives .123456789.
TEST(TimeText, LayoutsReadWholeTextsOnly) {
  struct Case {
    const char* text;
    const char* rfc3339;
  };
  const Case cases[] = {
      // 1, 2: seconds, optional fraction, offset
      {"2023-05-16 12:36:15+02:00", "2023-05-16T12:36:15+02:00"},
      {"2023-05-16T12:36:15-05:30", "2023-05-16T12:36:15-05:30"},
      {"2023-05-16 12:36:15.25+02:00", "2023-05-16T12:36:15.25+02:00"},
      {"2023-05-16T12:36:15,5-01:00", "2023-05-16T12:36:15.5-01:00"},
      {"2023-05-16T12:36:15+00:00", "2023-05-16T12:36:15Z"},
      {"2023-05-16T12:36:15-00:00", "2023-05-16T12:36:15Z"},
      {"2023-05-16T12:36:15+02:00Z", "2023-05-16T12:36:15+02:00"},
      // 3 to 6: seconds with an optional fraction, no offset
      {"2023-05-16 12:36:15", "2023-05-16T12:36:15Z"},
      {"2023-05-16T12:36:15", "2023-05-16T12:36:15Z"},
      {"2023-05-16T12:36:15Z", "2023-05-16T12:36:15Z"},
      {"2023-05-16T12:36:15.500Z", "2023-05-16T12:36:15.5Z"},
      {"2023-05-16 12:36:15,000000001", "2023-05-16T12:36:15.000000001Z"},
      {"2023-05-16T12:36:15.123456789", "2023-05-16T12:36:15.123456789Z"},
      {"2023-05-16T12:36:15.1234567899", "2023-05-16T12:36:15.123456789Z"},
      {"2023-05-16T12:36:15.000", "2023-05-16T12:36:15Z"},
      {"2023-05-16 1:02:03", "2023-05-16T01:02:03Z"},
      // 7, 8: hours and minutes
      {"2023-05-16 12:36", "2023-05-16T12:36:00Z"},
      {"2023-05-16T07:05Z", "2023-05-16T07:05:00Z"},
      {"2023-05-16T7:05", "2023-05-16T07:05:00Z"},
      // 9: date alone
      {"2023-05-16", "2023-05-16T00:00:00Z"},
      {"2023-05-16Z", "2023-05-16T00:00:00Z"},
      {"0000-01-01", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      // calendar and ranges
      {"2024-02-29", "2024-02-29T00:00:00Z"},
      {"2000-02-29", "2000-02-29T00:00:00Z"},
      {"2023-02-29", "none"},
      {"1900-02-29", "none"},
      {"2023-02-30", "none"},
      {"2023-04-31", "none"},
      {"2023-13-01", "none"},
      {"2023-00-10", "none"},
      {"2023-05-00", "none"},
      {"2023-05-16 24:00:00", "none"},
      {"2023-05-16 12:60:00", "none"},
      {"2023-05-16 12:36:60", "none"},
      {"2023-05-16 12:36:15+24:00", "none"},
      {"2023-05-16 12:36:15+02:60", "none"},
      // shapes that no layout has
      {"", "none"},
      {"Z", "none"},
      {"no date", "none"},
      {"2023-05-16ZZ", "none"},
      {"2023-05-16z", "none"},
      {"2023-05-16T12:36:15z", "none"},
      {" 2023-05-16", "none"},
      {"2023-05-16 ", "none"},
      {"2023-5-16", "none"},
      {"23-05-16", "none"},
      {"2023/05/16", "none"},
      {"2023-05-16 123:36:15", "none"},
      {"2023-05-16 12:3:15", "none"},
      {"2023-05-16 12", "none"},
      {"2023-05-16 12:36:15.", "none"},
      {"2023-05-16 12:36.5", "none"},
      {"2023-05-16 12:36+02:00", "none"},
      {"2023-05-16 12:36:15 +02:00", "none"},
      {"2023-05-16 12:36:15+0200", "none"},
      {"2023-05-16 12:36:15+2:00", "none"},
      {"2023-05-16x12:36:15", "none"},
      {"2023-05-16 12:36:15+02:00 ", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed(c.text), c.rfc3339);
  }
}

TEST(TimeText, AnOffsetKeepsTheInstantAndTheWallClock) {
  std::optional<TimePoint> t = parse_time_text("2023-05-16 12:36:15+02:00");
  ASSERT_TRUE(t.has_value());
  // The wall clock reads 12:36:15, which is 1684240575 as UTC. Two hours ahead of UTC means the
  // instant is 7200 seconds earlier, 1684233375, and the offset is kept beside it for formatting.
  EXPECT_EQ(t->seconds, 1684240575 - 2 * 3600);
  EXPECT_EQ(t->offset, 7200);
  // Crossing midnight backwards and forwards.
  EXPECT_EQ(parsed("2023-01-01T00:30:00+01:00"), "2023-01-01T00:30:00+01:00");
  // The same instant with its offset set to zero must print in UTC, where 00:30 at +01:00 is still
  // 23:30 of the previous day and year.
  EXPECT_EQ(rfc3339({parse_time_text("2023-01-01T00:30:00+01:00")->seconds, 0, 0}),
            "2022-12-31T23:30:00Z");
}

// The limit itself counts as seconds on both sides. Negative milliseconds round down to the second
// so that the fraction stays positive: -1000000000001 becomes second -1000000001 plus 999
// milliseconds, hence 22:13:19.999. The extreme 64-bit values must convert without overflow.
TEST(TimeText, IntegersAreSecondsUpToTenToTheTwelveAndMillisecondsBeyond) {
  struct Case {
    std::int64_t n;
    const char* rfc3339;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {86400, "1970-01-02T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1684240575, "2023-05-16T12:36:15Z"},
      {1'000'000'000'000, "33658-09-27T01:46:40Z"},
      {1'000'000'000'001, "2001-09-09T01:46:40.001Z"},
      {-1'000'000'000'000, "-29719-04-05T22:13:20Z"},
      {-1'000'000'000'001, "1938-04-24T22:13:19.999Z"},
      {1'684'240'575'250, "2023-05-16T12:36:15.25Z"},
      {INT64_MAX, "292278994-08-17T07:12:55.807Z"},
      {INT64_MIN, "-292275055-05-16T16:47:04.192Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(rfc3339(time_from_integer(c.n)), c.rfc3339);
  }
}

// The same text that the reading tests expect for a time-typed column holding no valid date.
TEST(TimeText, ZeroTimePointIsYearOne) {
  EXPECT_EQ(rfc3339(zero_time_point()), "0001-01-01T00:00:00Z");
}

TEST(TimeText, CivilDaysRoundTripAcrossEras) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  // 10957 days lead up to 2000-01-01, and 31 + 29 more to March 1, so this fails if the leap day
  // of 2000 is missed.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // Covers about 2190 years on each side of 1970, which includes negative years. The step of 997
  // days is no multiple of a year, so the samples fall on changing months and days.
  for (std::int64_t day = -800'000; day <= 800'000; day += 997) {
    CivilDate d = civil_from_days(day);
    ASSERT_EQ(days_from_civil(d.year, d.month, d.day), day);
  }
}

}  // namespace
}  // namespace tally::store
