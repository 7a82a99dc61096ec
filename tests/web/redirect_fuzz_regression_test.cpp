// Faults the redirect fuzz target found.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "web/redirect.hpp"

namespace tally::web {
namespace {

// A relative target is resolved against the directory of the decoded request path. That
// directory went into the target unescaped, so control bytes reached the Location field
// raw and a decoded "?" started the query early.
TEST(RedirectFuzzRegression, RequestDirectoryIsEscapedWhenResolvingARelativeTarget) {
  struct Case {
    std::string_view path;
    std::string_view location;
  };
  const Case cases[] = {
      {"/a\r\nb/x/", "/a%0D%0Ab/x/p/a%0D%0Ab/x"},
      {"/a?b/x/", "/a%3Fb/x/p/a%3Fb/x"},
      {"/\xC3\xA9/x/", "/%C3%A9/x/p/%C3%A9/x"},
      {"\x0b/", "%0B/p/%0B"},
  };
  const std::string prefix = "p";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Redirect r = make_redirect("GET", c.path, "", &prefix, "");
    EXPECT_EQ(r.location, c.location);
    EXPECT_EQ(r.body, "<a href=\"" + std::string(c.location) + "\">Moved Permanently</a>.\n\n");
  }
}

}  // namespace
}  // namespace tally::web
