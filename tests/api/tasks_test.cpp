// GET /getTasks and POST /addTask through the real front and a real database file.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/expected_output.hpp"
#include "support/service_fixture.hpp"
#include "support/test_db.hpp"

namespace tally::testing {
namespace {

// Each test sets up a Service with its own database, sends requests with svc.call and compares the
// complete reply, status line and body together, with text put together here. Schemas and rows go
// in through the constructor or svc.exec, and svc.rows reads the table back where an insert
// matters. The expected JSON is concatenated by hand rather than produced by a JSON library, so a
// change in indentation, escaping or key order shows up as a difference.
constexpr std::string_view json = "application/json; charset=utf-8";
constexpr std::string_view text = "text/plain; charset=utf-8";

std::string not_found(std::string_view body) {
  return expected_reply("HTTP/1.1 404 Not Found", json, body);
}

const std::string two_tasks(two_tasks_listing);

// The 404 body when the third row cannot be read: a bare array indented by 4, without the "tasks"
// object that wraps a 200 listing.
const std::string first_two_bare =
    "[\n"
    "    {\n"
    "        \"tid\": 1,\n"
    "        \"name\": \"a\",\n"
    "        \"points\": 1\n"
    "    },\n"
    "    {\n"
    "        \"tid\": 2,\n"
    "        \"name\": \"b\",\n"
    "        \"points\": 2\n"
    "    }\n"
    "]";

// The record as addTask echoes it. The name is pasted in as it stands, so a caller must pass it
// already escaped for JSON.
std::string task_json(std::int64_t tid, std::string_view name, std::int64_t points) {
  return "{\n    \"tid\": " + std::to_string(tid) + ",\n    \"name\": \"" + std::string(name) +
         "\",\n    \"points\": " + std::to_string(points) + "\n}";
}

// A task as it stands in a 200 listing (indent 8) or in a bare list (indent 4).
std::string listed_task(int indent, std::int64_t tid, std::string_view name, std::int64_t points) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  return pad + "{\n" + pad + "    \"tid\": " + std::to_string(tid) + ",\n" + pad +
         "    \"name\": \"" + std::string(name) + "\",\n" + pad +
         "    \"points\": " + std::to_string(points) + "\n" + pad + "}";
}

// The separator depends on out being empty, so the first entry must not be an empty string. {"a",
// "b"} gives "a,\nb", with no newline at the end because tasks_body adds it.
std::string joined(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& e : entries) out += (out.empty() ? "" : ",\n") + e;
  return out;
}

// Needs at least one entry: an empty vector would give an array with a blank line in it, while an
// empty table is listed as null.
std::string tasks_body(const std::vector<std::string>& entries) {
  return "{\n    \"tasks\": [\n" + joined(entries) + "\n    ]\n}";
}

TEST(GetTasks, EmptyTableListsNullNeverAnEmptyArray) {
  Service svc;
  EXPECT_EQ(svc.call("GET", "/getTasks"), ok_reply("{\n    \"tasks\": null\n}"));
}

TEST(GetTasks, ListsRowsByteForByte) {
  Service svc;
  svc.exec("INSERT INTO activities VALUES (7, 'Sweep <hall> & stairs', 5), (8, 'Dust', 2);");
  std::string reply = svc.call("GET", "/getTasks");
  EXPECT_EQ(reply, ok_reply(two_tasks));
  // Pins the expected text itself. The sum is 25 bytes of wrapper, 125 and 93 for the two records
  // and 2 for the separator, which holds when <, > and & each take six bytes as escapes.
  EXPECT_EQ(two_tasks.size(), 245u);
}

TEST(GetTasks, ListsOneAndManyRowsByteForByte) {
  {
    Service svc;
    svc.exec("INSERT INTO activities VALUES (3, 'Mop', -4);");
    EXPECT_EQ(svc.call("GET", "/getTasks"), ok_reply(tasks_body({listed_task(8, 3, "Mop", -4)})));
  }
  // 300 rows, every tenth with a name that needs escapes: one reply of about 27 kB.
  Service svc;
  std::string values;
  std::vector<std::string> entries;
  for (int i = 1; i <= 300; ++i) {
    const bool awkward = i % 10 == 0;
    const std::string name =
        awkward ? "Say \"<" + std::to_string(i) + ">\"" : "Task " + std::to_string(i);
    const std::string listed =
        awkward ? "Say \\\"\\u003c" + std::to_string(i) + "\\u003e\\\"" : name;
    // i % 7 - 3 runs from -3 to 3, so negative and zero points are listed too.
    values += (values.empty() ? "" : ", ") +
              ("(" + std::to_string(i) + ", '" + name + "', " + std::to_string(i % 7 - 3) + ")");
    entries.push_back(listed_task(8, i, listed, i % 7 - 3));
  }
  svc.exec("INSERT INTO activities VALUES " + values + ";");
  EXPECT_EQ(svc.call("GET", "/getTasks"), chunked_ok_reply(tasks_body(entries)));
}

// The last body that still goes out with Content-Length, and the first that is chunked.
TEST(GetTasks, ReplyOf2048BytesHasALengthAndOf2049IsChunked) {
  // The body around an empty name is 114 bytes and each 'n' adds exactly one, so names of 1934 and
  // 1935 letters give 2048 and 2049.
  const std::size_t without_name = tasks_body({listed_task(8, 1, "", 1)}).size();
  for (std::size_t size : {2048u, 2049u}) {
    SCOPED_TRACE(size);
    const std::string name(size - without_name, 'n');
    const std::string body = tasks_body({listed_task(8, 1, name, 1)});
    ASSERT_EQ(body.size(), size);
    Service svc;
    svc.exec("INSERT INTO activities VALUES (1, '" + name + "', 1);");
    EXPECT_EQ(svc.call("GET", "/getTasks"), size == 2048 ? ok_reply(body) : chunked_ok_reply(body));
  }
}

// The third row makes the step itself fail (abs of the lowest integer overflows): the
// rows read before it must not pass for the whole table.
TEST(GetTasks, CursorFailureAfterSomeRowsIs500WithAnEmptyBody) {
  Service svc(
      "CREATE TABLE t (tid INTEGER PRIMARY KEY, name TEXT, points INTEGER);"
      "INSERT INTO t VALUES (1, 'a', 1), (2, 'b', -2), (3, 'c', -9223372036854775808),"
      " (4, 'd', 4);"
      "CREATE VIEW activities AS SELECT tid, name, abs(points) AS points FROM t;");
  EXPECT_EQ(svc.call("GET", "/getTasks"), empty_500_reply);
  // With the overflowing value gone, the same service must list all four rows, so the failed
  // cursor left nothing behind. Row 2 is listed with 2 because the view takes abs of -2.
  svc.exec("UPDATE t SET points = 3 WHERE tid = 3;");
  EXPECT_EQ(svc.call("GET", "/getTasks"),
            ok_reply(tasks_body({listed_task(8, 1, "a", 1), listed_task(8, 2, "b", 2),
                                 listed_task(8, 3, "c", 3), listed_task(8, 4, "d", 4)})));
}

TEST(GetTasks, UnreadableRowEndsTheListWith404AndTheRowsBefore) {
  struct Case {
    const char* rows;
    std::string body;
  };
  // The list stops at the first unreadable row: in the second case row 4 is good but must not
  // appear. When the very first row fails there is nothing to list and the body is null.
  const Case cases[] = {
      {"(1, 'a', NULL), (2, 'b', 2)", "null"},
      {"(1, 'a', 1), (2, 'b', 2), (3, 'c', NULL), (4, 'd', 4)", first_two_bare},
      {"(1, 'a', 1), (2, 'b', 2), (3, 'c', 'x')", first_two_bare},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    Service svc;
    svc.exec(std::string("INSERT INTO activities VALUES ") + c.rows + ";");
    EXPECT_EQ(svc.call("GET", "/getTasks"), not_found(c.body));
    // The cursor of the failed listing was released: an insert goes through at once.
    EXPECT_EQ(svc.call("POST", "/addTask", R"({"name":"e","points":5})"),
              ok_reply(task_json(0, "e", 5)));
  }
}

// The table exists but has two columns instead of three. That counts as an unreadable first row,
// 404 with null, and not as a failed query, which a missing table gives as an empty 500.
TEST(GetTasks, WrongColumnCountFailsTheFirstRow) {
  Service svc(
      "CREATE TABLE activities (tid INTEGER PRIMARY KEY, name TEXT);"
      "INSERT INTO activities VALUES (1, 'a');");
  EXPECT_EQ(svc.call("GET", "/getTasks"), not_found("null"));
}

TEST(TaskCatalogue, MissingTableGives500ForTheListingAnd304ForTheInsert) {
  Service svc("CREATE TABLE other (x INTEGER);");
  EXPECT_EQ(svc.call("GET", "/getTasks"), empty_500_reply);
  EXPECT_EQ(svc.call("POST", "/addTask", R"({"name":"a","points":1})"), not_modified_reply);
  // The failed insert must not have created the table as a side effect.
  EXPECT_EQ(svc.rows("SELECT name FROM sqlite_master WHERE name = 'activities'").size(), 0u);
}

TEST(AddTask, InsertsAndEchoesTheRecordAsDecoded) {
  struct Case {
    std::string body;
    std::string reply;
    std::vector<std::string> row;  // name, points
  };
  // Both {} and null insert a record of zero values. Keys match whatever their letter case, text
  // after the first JSON value is ignored, and a submitted tid is echoed but not stored: 99 comes
  // back while the row gets 1.
  const Case cases[] = {
      {"{}", task_json(0, "", 0), {"", "0"}},
      {"null", task_json(0, "", 0), {"", "0"}},
      {R"({"tid": 99, "name": "Mop", "points": -3})", task_json(99, "Mop", -3), {"Mop", "-3"}},
      {R"({"NAME": "Mop", "Points": 4} trailing words)", task_json(0, "Mop", 4), {"Mop", "4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Service svc;
    EXPECT_EQ(svc.call("POST", "/addTask", c.body), ok_reply(c.reply));
    auto rows = svc.rows("SELECT tid, name, points, typeof(name) FROM activities");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "1") << "the table assigns the identifier";
    EXPECT_EQ(rows[0][1], c.row[0]);
    EXPECT_EQ(rows[0][2], c.row[1]);
    EXPECT_EQ(rows[0][3], "text") << "an empty name is bound as text, never NULL";
  }
}

TEST(AddTask, BodyThatCannotBeBoundIs400WithTheRecordAsBoundAndInsertsNothing) {
  struct Case {
    std::string body;
    std::string reply;
  };
  // A value of the wrong type leaves only its own field at zero, so "points": "5" still echoes the
  // name Sweep. Broken syntax, such as the number 01 or a missing brace, discards the whole
  // record, even a name that was already complete.
  const Case cases[] = {
      {R"({"name": "Sweep", "points": "5"})", task_json(0, "Sweep", 0)},
      {R"({"name": 12, "points": 3})", task_json(0, "", 3)},
      {R"({"name": "Sweep")", task_json(0, "", 0)},
      {R"({"name": "Sweep", "points": 01})", task_json(0, "", 0)},
      {"", task_json(0, "", 0)},
      {"name=x", task_json(0, "", 0)},
      {"[]", task_json(0, "", 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Service svc;
    EXPECT_EQ(svc.call("POST", "/addTask", c.body),
              expected_reply("HTTP/1.1 400 Bad Request", text, c.reply));
    EXPECT_TRUE(svc.rows("SELECT * FROM activities").empty());
  }
}

TEST(AddTask, ConstraintViolationGives304WithoutBody) {
  Service svc(
      "CREATE TABLE activities (tid INTEGER PRIMARY KEY, name TEXT UNIQUE, points INTEGER);");
  EXPECT_EQ(svc.call("POST", "/addTask", R"({"name":"a","points":1})"),
            ok_reply(task_json(0, "a", 1)));
  // Only the name collides; the different points show that the first row is neither replaced nor
  // updated.
  EXPECT_EQ(svc.call("POST", "/addTask", R"({"name":"a","points":2})"), not_modified_reply);
  EXPECT_EQ(svc.rows("SELECT * FROM activities").size(), 1u);
}

TEST(GetTasks, LockHeldPastTheBusyTimeoutIs500AndRecoversAtOnce) {
  Service svc;
  svc.exec("INSERT INTO activities VALUES (1, 'a', 1);");
  // A listing that works first ties the later 500 to the lock and not to the setup.
  ASSERT_NE(svc.call("GET", "/getTasks").find("200 OK"), std::string::npos);

  TestDb holder(svc.db_path());
  // No COMMIT follows, so the lock stays until the ROLLBACK below. SQLite shuts out readers this
  // way only with a rollback journal; in WAL mode the listing would go through and this test would
  // fail.
  ASSERT_EQ(holder.run("BEGIN EXCLUSIVE; INSERT INTO activities VALUES (2, 'b', 2);"), "");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(svc.call("GET", "/getTasks"), empty_500_reply);
  // The lower bound shows that the service waited for the lock before it gave up, instead of
  // failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));

  holder.run("ROLLBACK;");
  EXPECT_NE(svc.call("GET", "/getTasks").find("200 OK"), std::string::npos);
}

}  // namespace
}  // namespace tally::testing
