/*
 * Checks how header names are spelled and how the Headers container looks up, replaces and removes
 * fields. The fixture fills one list with two X-A fields on either side of Accept, and the tests
 * that change it compare the whole list through all(), so order and duplicates count.
 */
#include "http/headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tally::http {
namespace {

TEST(CanonicalHeaderName, Cases) {
  // A letter is raised at the start and after "-", and other letters are lowered. "_" starts no
  // new word, and a digit takes the place of the raised letter, so "1abc-2def" stays as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"},
      {"x-forwarded-prefix", "X-Forwarded-Prefix"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"hOsT", "Host"},
      {"etag", "Etag"},
      {"x--a-", "X--A-"},
      {"-a", "-A"},
      {"1abc-2def", "1abc-2def"},
      {"x_forwarded_for", "X_forwarded_for"},
      {"a.b~c", "A.b~c"},
      // Not a token: kept byte for byte.
      {"x forwarded", "x forwarded"},
      {"content-type ", "content-type "},
      {"x@y-z", "x@y-z"},
      {"caf\xc3\xa9-x", "caf\xc3\xa9-x"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(canonical_header_name(in), want);
  }
}

std::vector<std::pair<std::string, std::string>> all(const Headers& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : h.fields()) out.emplace_back(f.name, f.value);
  return out;
}

class HeadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.add("content-type", "text/plain");
    h.add("x-a", "1");
    h.add("Accept", "*/*");
    h.add("X-A", "2");
  }
  Headers h;
};

TEST_F(HeadersTest, AddCanonicalisesAndKeepsOrder) {
  using V = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(all(h),
            (V{{"Content-Type", "text/plain"}, {"X-A", "1"}, {"Accept", "*/*"}, {"X-A", "2"}}));
}

TEST_F(HeadersTest, LookupIgnoresCase) {
  // get() gives null for a missing name, hence the ASSERT before the pointer is read. With
  // duplicates it gives the first value.
  ASSERT_NE(h.get("CONTENT-type"), nullptr);
  EXPECT_EQ(*h.get("CONTENT-type"), "text/plain");
  ASSERT_NE(h.get("x-a"), nullptr);
  EXPECT_EQ(*h.get("x-a"), "1");
  EXPECT_EQ(h.get("X-B"), nullptr);
  EXPECT_TRUE(h.has("accept"));
  EXPECT_FALSE(h.has("accep"));
  EXPECT_EQ(h.values("x-A"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_TRUE(h.values("none").empty());
}

TEST_F(HeadersTest, SetReplacesAllInPlaceOfTheFirst) {
  using V = std::vector<std::pair<std::string, std::string>>;
  // The new value takes the place of the first X-A and the later one goes. A name not yet present,
  // as date below, is added at the end.
  h.set("x-a", "3");
  EXPECT_EQ(all(h), (V{{"Content-Type", "text/plain"}, {"X-A", "3"}, {"Accept", "*/*"}}));
  h.set("date", "d");
  EXPECT_EQ(all(h),
            (V{{"Content-Type", "text/plain"}, {"X-A", "3"}, {"Accept", "*/*"}, {"Date", "d"}}));
}

TEST_F(HeadersTest, RemoveTakesEveryField) {
  using V = std::vector<std::pair<std::string, std::string>>;
  h.remove("X-a");
  EXPECT_EQ(all(h), (V{{"Content-Type", "text/plain"}, {"Accept", "*/*"}}));
  // Removing a name that is not there changes nothing.
  h.remove("missing");
  EXPECT_EQ(all(h).size(), 2u);
  h.clear();
  EXPECT_TRUE(h.empty());
}

}  // namespace
}  // namespace tally::http
