// Which replies may carry a body: the server frames by it and render decides by it
// whether to write one, so both must draw the line at the same codes.
#include "http/status.hpp"

#include <gtest/gtest.h>

namespace tally::http {
namespace {

TEST(StatusAllowsBody, OnlyInformationalNoContentAndNotModifiedHaveNone) {
  struct Case {
    int code;
    bool allowed;
  };
  const Case cases[] = {
      {100, false},
      {101, false},
      {199, false},
      {200, true},
      {203, true},
      {204, false},
      {205, true},
      {303, true},
      {304, false},
      {305, true},
      {404, true},
      {500, true},
      // Codes no status line can carry: the server answers them as 500, with the body.
      {99, true},
      {1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(status_allows_body(c.code), c.allowed);
  }
}

}  // namespace
}  // namespace tally::http
