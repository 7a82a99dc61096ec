#pragma once
// Including this header runs the whole test program in UTC, so that the times its
// expected lines hold can be written down as they are printed. TZ is set by a global
// test environment before the first test. The registration is an inline variable, so
// it happens once however many files of the program include the header.
#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace tally::testing {

class UtcEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

inline ::testing::Environment* const utc_environment =
    ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

}  // namespace tally::testing
