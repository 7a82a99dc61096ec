// Hostile input through the real service: framings that must be refused, lenient forms
// that must still be served, smuggling probes and JSON grammar. Every refused request is
// a POST /addTask with a body that would insert a row, so a request that slipped through
// shows up in the database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/service_fixture.hpp"

namespace tally::testing {
namespace {

using namespace std::string_literals;

constexpr std::string_view json_type = "application/json; charset=utf-8";
constexpr std::string_view text_type = "text/plain; charset=utf-8";

// Builds the bare reply sent when framing is refused. It has neither Date nor Content-Length, so
// the closing of the connection marks the end of the body, and tests can compare it with the raw
// bytes without masking anything.
std::string refusal(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         std::string(body);
}
const std::string bad_request = refusal("400 Bad Request", "400 Bad Request");
const std::string bad_coding = refusal("501 Not Implemented", "Unsupported transfer encoding");

std::string task_json(std::int64_t tid, std::string_view name, std::int64_t points) {
  return "{\n    \"tid\": " + std::to_string(tid) + ",\n    \"name\": \"" + std::string(name) +
         "\",\n    \"points\": " + std::to_string(points) + "\n}";
}
// The reply to JSON that is refused while the framing is fine. The body is still a record, but an
// untouched one with tid 0, an empty name and 0 points, sent under the text type.
const std::string fresh_task_400 =
    expected_reply("HTTP/1.1 400 Bad Request", text_type, task_json(0, "", 0));

// The tid here is the one the client sent, or 0 when it sent none, not the id of the stored row:
// the first insert is answered with tid 0 while /getTasks then lists it as tid 1.
std::string ok_task(std::int64_t tid, std::string_view name, std::int64_t points) {
  return expected_reply("HTTP/1.1 200 OK", json_type, task_json(tid, name, points));
}

// A reply after which the server closes the connection (Date masked).
std::string closing_reply(std::string_view status_line, std::string_view type,
                          std::string_view body) {
  return std::string(status_line) + "\r\nContent-Type: " + std::string(type) +
         "\r\nConnection: close\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

std::string count_tasks(const Service& svc) {
  return svc.rows("SELECT count(*) FROM activities").at(0).at(0);
}

std::vector<std::string> task_names(const Service& svc) {
  std::vector<std::string> names;
  for (const auto& row : svc.rows("SELECT name FROM activities ORDER BY tid")) {
    names.push_back(row.at(0));
  }
  return names;
}

// Everything the service sends for request on a connection of its own until it closes;
// a test failure, and "", when the request cannot be sent or the server does not close.
std::string until_close(const Service& svc, const std::string& request) {
  // Reading on to the close, not just to the end of one reply, is what exposes a smuggled request:
  // a second reply would be appended to the first and break the comparison. The request must make
  // the server close, through a refusal or Connection: close.
  RawClient client(svc.port());
  if (!client.send(request)) {
    ADD_FAILURE() << client.error();
    return "";
  }
  auto all = client.read_until_close();
  if (!all) {
    ADD_FAILURE() << client.error();
    return "";
  }
  return *all;
}

// A body that inserts a row named "smuggled" wherever it is wrongly taken for a request.
const std::string row_body = R"({"name":"smuggled","points":1})";
// The body is 30 bytes long, so this is "1e". It must stay below row_body, as these objects are
// initialised in order of definition.
const std::string hex_size = fmt::format("{:x}", row_body.size());

// Each field passed in must bring its own CRLF, because only the empty line that ends the head is
// added here. The request line is 22 characters long, and the cases that cut it with substr rely
// on that.
std::string add_task_head(std::string_view fields) {
  return "POST /addTask HTTP/1.1\r\nHost: a\r\n" + std::string(fields) + "\r\n";
}
// The extra fields go before a correct Content-Length, so a malformed field is the sole fault in
// the request.
std::string with_length(std::string_view fields = {}) {
  return add_task_head(std::string(fields) + "Content-Length: " + std::to_string(row_body.size()) +
                       "\r\n") +
         row_body;
}
// A POST /addTask with these coding fields and row_body as one well-formed chunk.
std::string coded(std::string_view coding_fields) {
  return add_task_head(coding_fields) + hex_size + "\r\n" + row_body + "\r\n0\r\n\r\n";
}
// A chunked POST /addTask whose one chunk of row_body is announced by size_line.
std::string chunked_with(std::string_view size_line) {
  // size_line comes without its CRLF, and the data stays 30 bytes whatever it announces. With "3"
  // the chunk ends after {"n and the reader finds am where a CRLF has to be.
  return add_task_head("Transfer-Encoding: chunked\r\n") + std::string(size_line) + "\r\n" +
         row_body + "\r\n0\r\n\r\n";
}

TEST(HostileFraming, RefusedBeforeAnyRowIsInsertedAndTheConnectionCloses) {
  Service svc;
  struct Case {
    const char* name;
    std::string request;
    const std::string& reply;
  };
  const std::string length = std::to_string(row_body.size());
  // The oversized numbers sit at two limits: 9223372036854775808 is 2^63, one more than an int64
  // holds, and 18446744073709551616 is 2^64, which would wrap to 0 in 64 bits. The chunk sizes
  // 8000000000000000 and 10000000000000000 are the same two values in hex. The request line cases
  // replace the front of a good request: substr(4) drops the method, substr(13) the method and
  // target, and substr(22) the whole line up to its CRLF.
  const Case cases[] = {
      {"empty length", add_task_head("Content-Length: \r\n") + row_body, bad_request},
      {"length with a plus sign", add_task_head("Content-Length: +" + length + "\r\n") + row_body,
       bad_request},
      {"length of 2^64", add_task_head("Content-Length: 18446744073709551616\r\n") + row_body,
       bad_request},
      {"length beyond int64", add_task_head("Content-Length: 9223372036854775808\r\n") + row_body,
       bad_request},
      {"length list that disagrees",
       add_task_head("Content-Length: " + length + ", 5\r\n") + row_body, bad_request},
      {"bad token in a field name", with_length("X-A(b): 1\r\n"), bad_request},
      {"empty field name", with_length(": 1\r\n"), bad_request},
      {"field line without a colon", with_length("X-A 1\r\n"), bad_request},
      {"bad token in the method", "PO(ST" + with_length().substr(4), bad_request},
      {"blank inside the target", "POST /add Task" + with_length().substr(13), bad_request},
      {"version HTTP/01.1", "POST /addTask HTTP/01.1" + with_length().substr(22), bad_request},
      {"version in lower case", "POST /addTask http/1.1" + with_length().substr(22), bad_request},
      {"blank after the version", "POST /addTask HTTP/1.1 " + with_length().substr(22),
       bad_request},
      {"chunked twice in one field", coded("Transfer-Encoding: chunked, chunked\r\n"), bad_coding},
      {"chunked in two fields",
       coded("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), bad_coding},
      {"gzip before chunked", coded("Transfer-Encoding: gzip, chunked\r\n"), bad_coding},
      {"empty chunk size", chunked_with(""), bad_request},
      {"signed chunk size", chunked_with("+" + hex_size), bad_request},
      {"chunk size with 0x", chunked_with("0x" + hex_size), bad_request},
      {"chunk size of 2^64", chunked_with("10000000000000000"), bad_request},
      {"chunk size beyond int64", chunked_with("8000000000000000"), bad_request},
      {"chunk size followed by a blank and junk", chunked_with(hex_size + " x"), bad_request},
      {"chunk size followed by a bare CR", chunked_with(hex_size + "\rx"), bad_request},
      {"chunk size followed by an empty extension", chunked_with(hex_size + ";"), bad_request},
      {"chunk longer than its size", chunked_with("3"), bad_request},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(until_close(svc, c.request), c.reply);
    // Checked after each case, so the trace names the request that inserted a row. The service is
    // shared, so one stray row also fails the cases after it.
    EXPECT_EQ(count_tasks(svc), "0");
  }
}

TEST(HostileFraming, LenientFormsAreStillServed) {
  Service svc;
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
    const char* row;  // the name the inserted row carries
  };
  const std::string length = std::to_string(row_body.size());
  // The first chunk holds the 5 bytes {"nam and carries two extensions, one of them with a quoted
  // value. The second holds the other 25 bytes, size 19 in hex, so the split falls inside a key
  // and the parser has to read across the chunk border. Two trailer fields follow the zero chunk.
  const std::string chunked_body = "5;a=b ; c=\"d e\"\r\n{\"nam\r\n" +
                                   fmt::format("{:x}", row_body.size() - 5) + "\r\n" +
                                   row_body.substr(5) + "\r\n0\r\nX-Trailer: t\r\nY: u\r\n\r\n";
  // The body {"tid":12} is exactly ten bytes. Read as octal, 010 would be 8 and cut it to
  // {"tid":1, which is not complete JSON, so the 200 with tid 12 proves the decimal reading. Its
  // row has an empty name because none was sent.
  const Case cases[] = {
      {"coding name in mixed case", coded("Transfer-Encoding: Chunked\r\n"),
       ok_task(0, "smuggled", 1), "smuggled"},
      {"chunk extensions and trailer fields",
       add_task_head("Transfer-Encoding: chunked\r\n") + chunked_body, ok_task(0, "smuggled", 1),
       "smuggled"},
      {"length with a leading zero is decimal ten",
       add_task_head("Content-Length: 010\r\n") + R"({"tid":12})", ok_task(12, "", 0), ""},
      {"length list that agrees",
       add_task_head("Content-Length: " + length + ", " + length + "\r\n") + row_body,
       ok_task(0, "smuggled", 1), "smuggled"},
      {"the same length twice",
       add_task_head("Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n") +
           row_body,
       ok_task(0, "smuggled", 1), "smuggled"},
      {"empty lines before the request line", "\r\n\r\n" + with_length(), ok_task(0, "smuggled", 1),
       "smuggled"},
  };
  // Grows by one name per case in step with the table, so a case that inserts nothing, or two
  // rows, is caught at once.
  std::vector<std::string> rows;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(svc.port());
    ASSERT_TRUE(client.send(c.request)) << client.error();
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << client.error();
    EXPECT_EQ(mask_date(reply->raw), c.reply);
    rows.push_back(c.row);
    EXPECT_EQ(task_names(svc), rows);
  }
}

TEST(HostileFraming, PipelinedRequestsAreAnsweredInOrder) {
  Service svc;
  // The reader stops after the first JSON value, yet Content-Length also counts the words behind
  // it. Those bytes must be skipped before the next request is read, or they would be taken for
  // its request line.
  const std::string first = R"({"name":"one","points":1} and bytes the reader never needs)";
  const std::string second = R"(me":"two","points":2})";  // after a first chunk of {"na
  const std::string completion = R"({"uid":1,"tid":2,"time":"t","pointsGained":3})";
  // Five requests go out in one send, mixing both kinds of body framing with requests that have no
  // body. An error of one byte in finding the end of one would spoil the next.
  const std::string requests =
      add_task_head("Content-Length: " + std::to_string(first.size()) + "\r\n") + first +
      add_task_head("Transfer-Encoding: chunked\r\n") + "4\r\n{\"na\r\n" +
      fmt::format("{:x}", second.size()) + "\r\n" + second + "\r\n0\r\n\r\n" +
      "POST /completeTask HTTP/1.1\r\nHost: a\r\nContent-Length: " +
      std::to_string(completion.size()) + "\r\n\r\n" + completion +
      "GET /getTasks HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /getHistory HTTP/1.1\r\nHost: a\r\n\r\n";
  // The replies also depend on the order of execution: the task list must already hold both
  // inserts, and the history the completion. Both adds echo tid 0, while the list shows the stored
  // ids 1 and 2.
  const std::string expected[] = {
      ok_task(0, "one", 1),
      ok_task(0, "two", 2),
      expected_reply("HTTP/1.1 200 OK", json_type,
                     "{\n    \"uid\": 1,\n    \"tid\": 2,\n    \"time\": \"t\",\n"
                     "    \"pointsGained\": 3\n}"),
      expected_reply("HTTP/1.1 200 OK", json_type,
                     "{\n    \"tasks\": [\n        {\n            \"tid\": 1,\n"
                     "            \"name\": \"one\",\n            \"points\": 1\n        },\n"
                     "        {\n            \"tid\": 2,\n            \"name\": \"two\",\n"
                     "            \"points\": 2\n        }\n    ]\n}"),
      expected_reply("HTTP/1.1 200 OK", json_type,
                     "{\n    \"history\": [\n        {\n            \"uid\": 1,\n"
                     "            \"tid\": 2,\n            \"time\": \"t\",\n"
                     "            \"pointsGained\": 3\n        }\n    ]\n}"),
  };
  RawClient client(svc.port());
  ASSERT_TRUE(client.send(requests)) << client.error();
  for (const std::string& e : expected) {
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << client.error();
    EXPECT_EQ(mask_date(reply->raw), e);
  }
}

TEST(HostileFraming, SmuggledRequestIsNeverServed) {
  Service svc;
  const std::string hidden_body = R"({"name":"hidden","points":1})";
  const std::string hidden =
      "POST /addTask HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(hidden_body.size()) +
      "\r\n\r\n" + hidden_body;
  // Read as chunked, the body ends after the first 5 bytes and hidden becomes the next request.
  // Read by a Content-Length of n, all of it is body and hidden is mere data.
  const std::string hiding = "0\r\n\r\n" + hidden;  // the end of a chunked body, then more
  const std::string n = std::to_string(hiding.size());
  struct Case {
    const char* name;
    std::string request;
  };
  // Each head frames its body in a conflicting or irregular way, and the service must refuse
  // rather than pick a reading. The blank before the colon, the folded line and the bare CR can
  // hide the coding from one reader and show it to another. In the second case the length 5 covers
  // exactly the zero chunk, so both readings leave hidden outside the body. A length called empty
  // here is the number 0, not a missing value.
  const Case cases[] = {
      {"length then chunked",
       add_task_head("Content-Length: " + n + "\r\nTransfer-Encoding: chunked\r\n") + hiding},
      {"chunked then a short length",
       add_task_head("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n") + hiding},
      {"blank before the coding field's colon",
       add_task_head("Content-Length: " + n + "\r\nTransfer-Encoding : chunked\r\n") + hiding},
      {"coding folded onto a second line",
       add_task_head("Content-Length: " + n + "\r\nTransfer-Encoding: identity\r\n chunked\r\n") +
           hiding},
      {"coding after a bare CR",
       add_task_head("Content-Length: " + n + "\r\nX: 1\rTransfer-Encoding: chunked\r\n") + hiding},
      {"chunked on HTTP/1.0",
       "POST /addTask HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + hiding},
      {"two lengths, the first one empty", add_task_head("Content-Length: 0\r\nContent-Length: " +
                                                         std::to_string(hidden.size()) + "\r\n") +
                                               hidden},
      {"one length list, the first one empty",
       add_task_head("Content-Length: 0, " + std::to_string(hidden.size()) + "\r\n") + hidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One reply, and the hidden request gets none.
    EXPECT_EQ(until_close(svc, c.request), bad_request);
  }
  EXPECT_EQ(count_tasks(svc), "0");

  // Well framed, the bytes after the first JSON value are body, never a request.
  const std::string outer = R"({"name":"outer","points":2})" + hidden;
  // The GET asks for the close that until_close waits for, and its list is the proof: it shows the
  // outer row alone.
  const std::string all = until_close(
      svc, add_task_head("Content-Length: " + std::to_string(outer.size()) + "\r\n") + outer +
               "GET /getTasks HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(mask_date(all),
            ok_task(0, "outer", 2) +
                closing_reply("HTTP/1.1 200 OK", json_type,
                              "{\n    \"tasks\": [\n        {\n            \"tid\": 1,\n"
                              "            \"name\": \"outer\",\n            \"points\": 2\n"
                              "        }\n    ]\n}"));
  EXPECT_EQ(task_names(svc), std::vector<std::string>{"outer"});
}

TEST(HostileJson, EveryGrammarCategoryThroughAddTask) {
  Service svc;
  struct Case {
    std::string body;
    bool accepted;
    // Refused cases leave this default unused. The null case overrides it with an empty name,
    // because null is accepted and leaves the record as it was.
    const char* name = "ok";  // the stored name when accepted
  };
  const Case cases[] = {
      // Values the grammar allows, each beside a name that must still be stored.
      {" \t\r\n{ \t\r\n\"name\" \t\r\n: \t\r\n\"ok\" \t\r\n} \t\r\n", true},
      {R"({"x":true,"y":false,"z":null,"name":"ok"})", true},
      {R"({"x":[0,-0,7,-7,0.5,-0.5,1e5,1E5,1e+5,1e-5,1.5E-05,123456789012345678901234567890,1e400],"name":"ok"})",
       true},
      {R"({"x":"\"\\\/\b\f\n\r\t\u0041\u00e9\uD83D\uDE00\u0000","name":"ok"})", true},
      {"{\"x\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\",\"name\":\"ok\"}", true},
      {R"({"":{},"x":[],"y":[[]],"z":{"":""},"name":"ok"})", true},
      {R"({"x":[{"a":[{"b":null}]},[1,[2,[3]]]],"name":"ok"})", true},
      {R"({"n\u0061me":"ok"})", true},
      {R"({"name":"ok"} {not json at all)", true},
      {"null", true, ""},
      // Grammar violations anywhere in the value: refused with the fresh record.
      {"\xEF\xBB\xBF{\"name\":\"ok\"}", false},
      {"\f{\"name\":\"ok\"}", false},
      {R"({'name':'ok'})", false},
      {R"({name:"ok"})", false},
      {R"({1:"ok"})", false},
      {R"({"name":"ok" /* note */})", false},
      {"{\"name\":\"ok\" // note\n}", false},
      {R"({"name":"ok",})", false},
      {R"({,"name":"ok"})", false},
      {R"({"x":[1,],"name":"ok"})", false},
      {R"({"x":[,1],"name":"ok"})", false},
      {R"({"name" "ok"})", false},
      {R"({"name"::"ok"})", false},
      {R"({"name":"ok" "x":1})", false},
      {R"({"x":,"name":"ok"})", false},
      {R"({"x":[1},"name":"ok"})", false},
      {R"({"x":1],"name":"ok"})", false},
      {R"({"x":01,"name":"ok"})", false},
      {R"({"x":-01,"name":"ok"})", false},
      {R"({"x":+1,"name":"ok"})", false},
      {R"({"x":1.,"name":"ok"})", false},
      {R"({"x":.5,"name":"ok"})", false},
      {R"({"x":1e,"name":"ok"})", false},
      {R"({"x":1e+,"name":"ok"})", false},
      {R"({"x":-,"name":"ok"})", false},
      {R"({"x":0x10,"name":"ok"})", false},
      {R"({"x":NaN,"name":"ok"})", false},
      {R"({"x":-Infinity,"name":"ok"})", false},
      {R"({"x":True,"name":"ok"})", false},
      {R"({"x":nul,"name":"ok"})", false},
      {R"({"x":nulll,"name":"ok"})", false},
      {R"({"x":"\x41","name":"ok"})", false},
      {R"({"x":"\u12","name":"ok"})", false},
      {R"({"x":"\U0041","name":"ok"})", false},
      {R"({"x":"\'","name":"ok"})", false},
      {"{\"x\":\"a\tb\",\"name\":\"ok\"}", false},
      {"{\"x\":\"a\nb\",\"name\":\"ok\"}", false},
      {"{\"x\":\"a\0b\",\"name\":\"ok\"}"s, false},
      {R"({"name":"ok)", false},
      {R"({"name":"ok")", false},
      {R"({"name":"ok","x":[)", false},
  };
  int inserted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.size() > 200 ? c.body.substr(0, 200) : c.body);
    const std::string reply = svc.call("POST", "/addTask", c.body);
    if (c.accepted) {
      ++inserted;
      EXPECT_EQ(reply, ok_task(0, c.name, 0));
    } else {
      // The echo is the untouched record even where a valid name came before the fault, as in
      // {"name":"ok",}, so nothing read from a bad body may show in the reply.
      EXPECT_EQ(reply, fresh_task_400);
    }
    EXPECT_EQ(count_tasks(svc), std::to_string(inserted));
  }
}

TEST(HostileJson, HundredThousandOpenObjectsAreRefused) {
  Service svc;
  std::string body;
  // Each round adds 5 bytes and one level, giving 500,000 bytes that are never closed. Nesting
  // beyond 10,000 levels is refused, so that limit is passed after about 50,000 bytes, with the
  // larger part still to come.
  for (int i = 0; i < 100'000; ++i) body += "{\"a\":";
  // Far more body than the server reads past a finished handler, so it closes after.
  EXPECT_EQ(svc.call("POST", "/addTask", body),
            closing_reply("HTTP/1.1 400 Bad Request", text_type, task_json(0, "", 0)));
  // The server survived the input and serves the next request.
  EXPECT_EQ(svc.call("POST", "/addTask", R"({"name":"after"})"), ok_task(0, "after", 0));
}

}  // namespace
}  // namespace tally::testing
