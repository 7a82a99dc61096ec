// Faults the time-text fuzz target found.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "store/time_text.hpp"

namespace tally::store {
namespace {

// The time of day was taken as local - days * 86400, which overflows for the first day
// above the lowest second count even though the day count itself fits.
TEST(TimeTextFuzzRegression, FormatsTheWholeRangeOfSecondCounts) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {std::numeric_limits<std::int64_t>::min(), "-292277022657-01-27T08:29:52Z"},
      {std::numeric_limits<std::int64_t>::min() + 55807, "-292277022657-01-27T23:59:59Z"},
      {std::numeric_limits<std::int64_t>::max(), "292277026596-12-04T15:30:07Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    char buf[rfc3339_capacity];
    EXPECT_EQ(std::string(format_rfc3339(TimePoint{c.seconds, 0, 0}, buf)), c.text);
  }
}

}  // namespace
}  // namespace tally::store
