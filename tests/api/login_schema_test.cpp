// POST /login when the users table gains a column while tallyd holds a pooled connection
// that knows the old schema: the row no longer fits the record, from the first try on.
#include <gtest/gtest.h>

#include "support/service_fixture.hpp"

namespace tally::testing {
namespace {

constexpr std::string_view json = "application/json; charset=utf-8";
constexpr std::string_view ann = R"({"name": "ann", "password": "pw"})";

TEST(LoginSchema, FifthUsersColumnFailsTheFirstLoginAfterTheChangeToo) {
  Service svc;
  svc.exec("INSERT INTO users VALUES ('ann', 'pw', 1, 'r');");
  ASSERT_EQ(svc.call("POST", "/login", ann),
            ok_reply("{\n    \"uid\": 1,\n    \"name\": \"ann\",\n    \"password\": \"\",\n"
                     "    \"role\": \"r\"\n}"));
  svc.exec("ALTER TABLE users ADD COLUMN extra INTEGER DEFAULT 0;");
  const std::string refused = expected_reply(
      "HTTP/1.1 404 Not Found", json, "{\n    \"name\": \"ann\",\n    \"password\": \"\"\n}");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(svc.call("POST", "/login", ann), refused);
  }
}

}  // namespace
}  // namespace tally::testing
