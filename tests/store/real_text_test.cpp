/*
 * Checks the text form of doubles: which values are written plainly and which with an exponent,
 * what non-finite values give, and that the text loses nothing. The tests go through one helper
 * that formats into a stack buffer and returns a string.
 */
#include "store/real_text.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace tally::store {
namespace {

// Copies the result into a string before the buffer goes out of scope.
std::string text_of(double value) {
  char buf[real_text_capacity];
  return std::string(shortest_real_text(value, buf));
}

// The form changes at 0.0001 and at one million: 999999.5 stays plain while 1000000.0 becomes
// "1e+06". Exponents have at least two digits, and negative zero keeps its sign.
TEST(ShortestRealText, PlainInsideTheExponentRangeAndExponentFormOutside) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {5.0, "5"},
      {-12.0, "-12"},
      {0.0, "0"},
      {-0.0, "-0"},
      {100.0, "100"},
      {999999.0, "999999"},
      {-999999.0, "-999999"},
      {123456.7, "123456.7"},
      {999999.5, "999999.5"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {-0.0005, "-0.0005"},
      {1000000.0, "1e+06"},
      {-1000000.0, "-1e+06"},
      {1234567.0, "1.234567e+06"},
      {0.00001, "1e-05"},
      {2.5e-05, "2.5e-05"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_of(c.value), c.text);
  }
}

TEST(ShortestRealText, NonFiniteValuesGiveStableTexts) {
  EXPECT_EQ(text_of(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(text_of(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(text_of(-std::numeric_limits<double>::infinity()), "-Inf");
}

TEST(ShortestRealText, EveryTextReadsBackAsTheSameDouble) {
  // Walks doubles across the plain/exponent boundaries and many magnitudes.
  for (double v : {1e-5, 9.999e-5, 1e-4, 0.0123, 1.5, 98765.4321, 999999.999, 1e6, 3e15,
                   6.02214076e23, 1.602176634e-19}) {
    // Each start value is followed by its next four neighbours, since adjacent doubles are where a
    // text one digit too short would read back wrong.
    for (int step = 0; step < 5; ++step) {
      SCOPED_TRACE(v);
      EXPECT_EQ(std::stod(text_of(v)), v);
      // All start values are positive, so 2 * v lies above v and the step goes up by one
      // representable double.
      v = std::nextafter(v, 2 * v);
    }
  }
}

}  // namespace
}  // namespace tally::store
