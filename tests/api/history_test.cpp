// POST /completeTask and GET /getHistory through the real front and a real database file.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/service_fixture.hpp"

namespace tally::testing {
namespace {

constexpr std::string_view json = "application/json; charset=utf-8";

// Builds the expected text of one completion with every line shifted by indent: 0 for a reply to
// completeTask, 4 inside the bare array of a 404, 8 inside the history list. The time goes in
// unescaped, so a caller must pass it as JSON would show it. Commas between entries are the
// caller's job.
std::string entry(int indent, std::int64_t uid, std::int64_t tid, std::string_view time,
                  std::int64_t points) {
  std::string pad(static_cast<std::size_t>(indent), ' ');
  return pad + "{\n" + pad + "    \"uid\": " + std::to_string(uid) + ",\n" + pad +
         "    \"tid\": " + std::to_string(tid) + ",\n" + pad + "    \"time\": \"" +
         std::string(time) + "\",\n" + pad + "    \"pointsGained\": " + std::to_string(points) +
         "\n" + pad + "}";
}

// With no rows the member is null, not an empty array.
TEST(GetHistory, EmptyTableListsNull) {
  Service svc;
  EXPECT_EQ(svc.call("GET", "/getHistory"), ok_reply("{\n    \"history\": null\n}"));
}

// The body names its members in another order than the reply, which keeps uid, tid, time,
// pointsGained whatever the request looked like.
TEST(CompleteTask, RecordedCompletionIsListedBackWithTheSameValues) {
  Service svc;
  std::string body = R"({"pointsGained": 15, "time": "2026-12-20 10:00:00", "tid": 4, "uid": 3})";
  EXPECT_EQ(svc.call("POST", "/completeTask", body),
            ok_reply(entry(0, 3, 4, "2026-12-20 10:00:00", 15)));
  // The same completion again is no duplicate to reject or merge: it becomes a second row, and the
  // list below shows both.
  EXPECT_EQ(svc.call("POST", "/completeTask", body),
            ok_reply(entry(0, 3, 4, "2026-12-20 10:00:00", 15)));
  EXPECT_EQ(svc.call("GET", "/getHistory"),
            ok_reply("{\n    \"history\": [\n" + entry(8, 3, 4, "2026-12-20 10:00:00", 15) + ",\n" +
                     entry(8, 3, 4, "2026-12-20 10:00:00", 15) + "\n    ]\n}"));
}

TEST(CompleteTask, EmptyOrNullBodyInsertsZerosAndAnEmptyTime) {
  for (const char* body : {"{}", "null"}) {
    SCOPED_TRACE(body);
    // A new service for each body keeps the row count below at one.
    Service svc;
    EXPECT_EQ(svc.call("POST", "/completeTask", body), ok_reply(entry(0, 0, 0, "", 0)));
    // typeof tells an empty text from NULL. The difference matters because a NULL time makes
    // getHistory answer 404.
    auto rows = svc.rows("SELECT uid, taskid, time, typeof(time), pointsGained FROM history");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"0", "0", "", "text", "0"}));
  }
}

// The 400 reply still shows what was bound: uid is 1, while pointsGained stays 0 because "5" is
// text and not a number.
TEST(CompleteTask, WrongKindIs400AndInsertsNothing) {
  Service svc;
  EXPECT_EQ(svc.call("POST", "/completeTask", R"({"uid": 1, "pointsGained": "5"})"),
            expected_reply("HTTP/1.1 400 Bad Request", "text/plain; charset=utf-8",
                           entry(0, 1, 0, "", 0)));
  EXPECT_TRUE(svc.rows("SELECT * FROM history").empty());
}

TEST(GetHistory, TimeUnderADatetimeDeclarationIsNormalised) {
  // The script given here replaces the default tables, so it has to create history itself.
  Service svc(
      "CREATE TABLE history (uid INTEGER, taskid INTEGER, time DATETIME,"
      " pointsGained INTEGER);");
  // The reply to the insert repeats the time as sent; only reading it back through the DATETIME
  // column gives the form with T and Z.
  EXPECT_EQ(svc.call("POST", "/completeTask",
                     R"({"uid": 1, "tid": 2, "time": "2023-05-16 12:36:15", "pointsGained": 3})"),
            ok_reply(entry(0, 1, 2, "2023-05-16 12:36:15", 3)));
  EXPECT_EQ(svc.call("GET", "/getHistory"),
            ok_reply("{\n    \"history\": [\n" + entry(8, 1, 2, "2023-05-16T12:36:15Z", 3) +
                     "\n    ]\n}"));
}

TEST(GetHistory, UnreadableRowGives404WithTheCompletionsBefore) {
  struct Case {
    const char* rows;
    std::string body;
  };
  // Reading stops at the first row that does not fit. In the last case 'x' stays text in the
  // integer column, so only row 1 is shown and the good row 3 is never reached. If the first row
  // fails, the body is null.
  const Case cases[] = {
      {"(1, 1, NULL, 1), (2, 2, 't', 2)", "null"},
      {"(1, 1, 'a', 1), (2, 2, 'b', 2), (3, 3, NULL, 3)",
       "[\n" + entry(4, 1, 1, "a", 1) + ",\n" + entry(4, 2, 2, "b", 2) + "\n]"},
      {"(1, 1, 'a', 1), (2, 2, 'b', 'x'), (3, 3, 'c', 3)", "[\n" + entry(4, 1, 1, "a", 1) + "\n]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    Service svc;
    svc.exec(std::string("INSERT INTO history VALUES ") + c.rows + ";");
    EXPECT_EQ(svc.call("GET", "/getHistory"),
              expected_reply("HTTP/1.1 404 Not Found", json, c.body));
    // An insert must still succeed after the failed read, so an unreadable row blocks only the
    // listing.
    EXPECT_EQ(svc.call("POST", "/completeTask", "{}"), ok_reply(entry(0, 0, 0, "", 0)));
  }
}

// Many rows whose time texts are longer than a short string: every one is read and
// listed as stored.
TEST(GetHistory, ListsManyRowsByteForByte) {
  Service svc;
  std::string values;
  std::string listed;
  for (int i = 1; i <= 200; ++i) {
    // The day runs from 10 to 37, always two digits; it need not be a real date, as the column
    // holds plain text.
    const std::string time = "2026-12-" + std::to_string(i % 28 + 10) + " 10:00:00 & more";
    const std::string shown = "2026-12-" + std::to_string(i % 28 + 10) + " 10:00:00 \\u0026 more";
    // The inner parentheses are needed: without them the separator and "(" would be two char
    // pointers, which cannot be added. For i = 1 the row is (1, 1, '2026-12-11 10:00:00 & more',
    // -1).
    values +=
        (values.empty() ? "" : ", ") + ("(" + std::to_string(i) + ", " + std::to_string(i % 10) +
                                        ", '" + time + "', " + std::to_string(-i) + ")");
    listed += (listed.empty() ? "" : ",\n") + entry(8, i, i % 10, shown, -i);
  }
  svc.exec("INSERT INTO history VALUES " + values + ";");
  const std::string body = "{\n    \"history\": [\n" + listed + "\n    ]\n}";
  EXPECT_EQ(svc.call("GET", "/getHistory"), chunked_ok_reply(body));
}

// The second row makes the step fail (abs of the lowest integer overflows).
TEST(GetHistory, CursorFailureAfterSomeRowsIs500WithAnEmptyBody) {
  // A view takes the place of the table, so abs runs while the rows are being read and the first
  // row succeeds before the error.
  Service svc(
      "CREATE TABLE h (uid INTEGER, taskid INTEGER, time TEXT, pointsGained INTEGER);"
      "INSERT INTO h VALUES (1, 1, 'a', 1), (2, 2, 'b', -9223372036854775808);"
      "CREATE VIEW history AS SELECT uid, taskid, time, abs(pointsGained) AS pointsGained"
      " FROM h;");
  EXPECT_EQ(svc.call("GET", "/getHistory"), empty_500_reply);
}

// The same missing table gives a different status to each route: 500 for the read, 304 for the
// insert.
TEST(CompletionHistory, MissingTableGives500And304) {
  Service svc("CREATE TABLE other (x INTEGER);");
  EXPECT_EQ(svc.call("GET", "/getHistory"), empty_500_reply);
  EXPECT_EQ(svc.call("POST", "/completeTask", "{}"), not_modified_reply);
}

TEST(CompleteTask, ConcurrentCompletionsAreAllRecorded) {
  Service svc;
  constexpr int writers = 50;
  // Sized before the threads start, so each one writes its own element and no lock is needed.
  std::vector<std::string> replies(writers);
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    // i is captured by value because the loop goes on changing it; the other captures are
    // references to locals that outlive the threads.
    threads.emplace_back([&, i] {
      replies[static_cast<std::size_t>(i)] = svc.call(
          "POST", "/completeTask",
          R"({"uid": )" + std::to_string(i) + R"(, "tid": 1, "time": "t", "pointsGained": 1})");
    });
  }
  // All threads must be joined before the replies are read, and destroying a thread that is still
  // joinable would end the process.
  for (auto& t : threads) t.join();
  for (int i = 0; i < writers; ++i) {
    EXPECT_EQ(replies[static_cast<std::size_t>(i)], ok_reply(entry(0, i, 1, "t", 1)));
  }
  // Each writer sent its own uid, so a lost insert would leave fewer than 50 distinct values.
  EXPECT_EQ(svc.rows("SELECT DISTINCT uid FROM history").size(), static_cast<std::size_t>(writers));
}

}  // namespace
}  // namespace tally::testing
