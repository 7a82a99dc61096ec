// Keeps docs/openapi.json true: every example in it is replayed against the in-process
// service and its status, content type, header fields and body bytes must match, and
// every status of every route must be documented with an example.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "support/files.hpp"
#include "support/raw_client.hpp"
#include "support/service_fixture.hpp"

namespace {

namespace json = tally::json;
using json::Document;
using json::NodeKind;

using tally::testing::read_file;
using tally::testing::source_path;

// The members of an object as (key, index of the value), in document order.
std::vector<std::pair<std::string, std::size_t>> members(const Document& doc, std::size_t obj) {
  std::vector<std::pair<std::string, std::size_t>> out;
  if (doc.kind(obj) != NodeKind::object) return out;
  for (std::size_t key = obj + 1; key < doc.next(obj); key = doc.next(key + 1)) {
    out.emplace_back(std::string(doc.text(key)), key + 1);
  }
  return out;
}

std::optional<std::size_t> member(const Document& doc, std::size_t obj, std::string_view key) {
  for (const auto& [name, value] : members(doc, obj)) {
    if (name == key) return value;
  }
  return std::nullopt;
}

// A text member that must exist; a missing or mistyped one fails the calling test.
std::string text_member(const Document& doc, std::size_t obj, std::string_view key) {
  auto value = member(doc, obj, key);
  EXPECT_TRUE(value && doc.kind(*value) == NodeKind::string) << "no text member " << key;
  return value && doc.kind(*value) == NodeKind::string ? std::string(doc.text(*value)) : "";
}

// A text, or nullopt for null: the form of contentType and of expected header fields.
std::optional<std::string> text_or_null(const Document& doc, std::size_t i) {
  if (doc.kind(i) == NodeKind::null_value) return std::nullopt;
  EXPECT_EQ(doc.kind(i), NodeKind::string);
  return std::string(doc.text(i));
}

// True when the subtree of a at ai and that of b at bi hold the same value: the same
// nodes in preorder, with the same kinds, texts and child counts. Key order counts,
// which is what a client of this service sees.
bool same_value(const Document& a, std::size_t ai, const Document& b, std::size_t bi) {
  if (a.next(ai) - ai != b.next(bi) - bi) return false;
  for (std::size_t n = 0; n < a.next(ai) - ai; ++n) {
    if (a.kind(ai + n) != b.kind(bi + n) || a.text(ai + n) != b.text(bi + n) ||
        a.count(ai + n) != b.count(bi + n)) {
      return false;
    }
  }
  return true;
}

class OpenApiDocument : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string bytes = read_file(source_path("docs/openapi.json"));
    doc_ = new Document;
    parsed_ = json::read_first_value(bytes, *doc_, true).status == json::ReadStatus::complete;
    if (!parsed_) return;
    // Every object that carries a request to replay is an example, wherever it sits.
    for (std::size_t i = 0; i < doc_->size(); ++i) {
      if (member(*doc_, i, "x-tally-request")) examples_.push_back(i);
    }
  }
  static void TearDownTestSuite() {
    delete doc_;
    doc_ = nullptr;
    examples_.clear();
  }

  void SetUp() override {
    ASSERT_TRUE(parsed_) << source_path("docs/openapi.json") << " is not JSON";
    ASSERT_FALSE(examples_.empty());
  }

  static const Document& doc() { return *doc_; }
  // The examples inside the subtree at i.
  static std::vector<std::size_t> examples_under(std::size_t i) {
    std::vector<std::size_t> out;
    for (std::size_t e : examples_) {
      if (e > i && e < doc_->next(i)) out.push_back(e);
    }
    return out;
  }
  static std::string summary(std::size_t example) {
    auto s = member(doc(), example, "summary");
    return s ? std::string(doc().text(*s)) : "(no summary)";
  }
  static std::size_t reply_of(std::size_t example) {
    auto reply = member(doc(), example, "x-tally-reply");
    return reply ? *reply : example;
  }
  static int status_of(std::size_t example) {
    auto status = member(doc(), reply_of(example), "status");
    if (!status || doc().kind(*status) != NodeKind::number) return -1;
    return std::stoi(std::string(doc().text(*status)));
  }

  static inline Document* doc_ = nullptr;
  static inline bool parsed_ = false;
  static inline std::vector<std::size_t> examples_;
};

TEST_F(OpenApiDocument, DocumentsEveryStatusOfEveryPath) {
  // Each route's statuses, and the redirects of the route paths with a trailing slash.
  const std::map<std::string, std::set<std::string>> expected = {
      {"post /login", {"200", "400", "404", "500"}},
      {"post /completeTask", {"200", "304", "400"}},
      {"post /addTask", {"200", "304", "400"}},
      {"get /getTasks", {"200", "404", "500"}},
      {"get /getHistory", {"200", "404", "500"}},
      {"post /login/", {"307"}},
      {"post /completeTask/", {"307"}},
      {"post /addTask/", {"307"}},
      {"get /getTasks/", {"301"}},
      {"get /getHistory/", {"301"}},
  };
  auto paths = member(doc(), 0, "paths");
  ASSERT_TRUE(paths);
  std::map<std::string, std::set<std::string>> documented;
  for (const auto& [path, item] : members(doc(), *paths)) {
    for (const auto& [method, operation] : members(doc(), item)) {
      auto responses = member(doc(), operation, "responses");
      ASSERT_TRUE(responses) << method << " " << path;
      for (const auto& [status, response] : members(doc(), *responses)) {
        SCOPED_TRACE(method + " " + path + " " + status);
        documented[method + " " + path].insert(status);
        const auto examples = examples_under(response);
        EXPECT_FALSE(examples.empty()) << "a status without an example";
        for (std::size_t e : examples) {
          EXPECT_EQ(std::to_string(status_of(e)), status) << summary(e);
        }
      }
    }
  }
  EXPECT_EQ(documented, expected);
}

// An example under content.<media type>: the reply must arrive with that type, and the
// example's value must be the reply body (the same text, or for JSON the same value).
void check_media_example(const Document& doc, const std::string& media_type, std::size_t example,
                         std::size_t reply) {
  auto type = member(doc, reply, "contentType");
  ASSERT_TRUE(type);
  EXPECT_EQ(text_or_null(doc, *type), media_type);
  auto value = member(doc, example, "value");
  ASSERT_TRUE(value) << "no value";
  const std::string body = text_member(doc, reply, "body");
  if (doc.kind(*value) == NodeKind::string) {
    EXPECT_EQ(doc.text(*value), body);
    return;
  }
  Document parsed;
  ASSERT_EQ(json::read_first_value(body, parsed, true).status, json::ReadStatus::complete);
  EXPECT_TRUE(same_value(parsed, 0, doc, *value)) << body;
}

TEST_F(OpenApiDocument, ExamplesAgreeWithTheirMediaTypeAndValue) {
  std::size_t checked = 0;
  for (std::size_t i = 0; i < doc().size(); ++i) {
    auto content = member(doc(), i, "content");
    if (!content) continue;
    for (const auto& [media_type, media] : members(doc(), *content)) {
      for (std::size_t e : examples_under(media)) {
        SCOPED_TRACE(media_type + ": " + summary(e));
        check_media_example(doc(), media_type, e, reply_of(e));
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 0u);
}

struct Exchange {
  std::string method;
  std::string target;
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> setup;
};

Exchange read_exchange(const Document& doc, std::size_t request) {
  Exchange x;
  x.method = text_member(doc, request, "method");
  x.target = text_member(doc, request, "path");
  if (auto body = member(doc, request, "body")) x.body = std::string(doc.text(*body));
  if (auto fields = member(doc, request, "headers")) {
    for (const auto& [name, value] : members(doc, *fields)) {
      x.fields.emplace_back(name, doc.text(value));
    }
  }
  if (auto setup = member(doc, request, "setup")) {
    for (std::size_t s = *setup + 1; s < doc.next(*setup); s = doc.next(s)) {
      x.setup.emplace_back(doc.text(s));
    }
  }
  return x;
}

std::string request_bytes(const Exchange& x) {
  std::string out = x.method + " " + x.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool has_type = false;
  for (const auto& [name, value] : x.fields) {
    out += name + ": " + value + "\r\n";
    has_type = has_type || name == "Content-Type";
  }
  if (x.body) {
    if (!has_type) out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(x.body->size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  if (x.body) out += *x.body;
  return out;
}

std::optional<std::string> field_of(const tally::testing::Reply& reply, const std::string& name) {
  const std::string* value = reply.field(name);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

// Sends the example's request to a fresh service whose database got the example's setup,
// and compares what arrives with the documented reply.
void replay(const Document& doc, std::size_t request, std::size_t expected, int status) {
  const Exchange x = read_exchange(doc, request);
  tally::testing::Service svc;
  for (const std::string& sql : x.setup) svc.exec(sql);
  tally::testing::RawClient client(svc.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(request_bytes(x)));
  auto reply = client.read_reply(x.method == "HEAD");
  ASSERT_TRUE(reply) << client.error();

  EXPECT_EQ(reply->status, status);
  auto type = member(doc, expected, "contentType");
  ASSERT_TRUE(type);
  EXPECT_EQ(field_of(*reply, "Content-Type"), text_or_null(doc, *type));
  EXPECT_EQ(reply->body, text_member(doc, expected, "body"));
  if (auto fields = member(doc, expected, "headers")) {
    for (const auto& [name, value] : members(doc, *fields)) {
      EXPECT_EQ(field_of(*reply, name), text_or_null(doc, value)) << name;
    }
  }
}

TEST_F(OpenApiDocument, EveryExampleIsWhatTheServiceAnswers) {
  for (std::size_t e : examples_) {
    const std::size_t request = *member(doc(), e, "x-tally-request");
    SCOPED_TRACE(text_member(doc(), request, "method") + " " + text_member(doc(), request, "path") +
                 ": " + summary(e));
    const std::size_t expected = reply_of(e);
    EXPECT_NE(expected, e) << "no x-tally-reply";
    if (expected != e) replay(doc(), request, expected, status_of(e));
  }
}

}  // namespace
