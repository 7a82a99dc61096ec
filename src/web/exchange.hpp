#pragma once
// bind and render: how every handler reads its request body and writes its one reply.
#include <string>
#include <string_view>

#include "web/context.hpp"
#include "json/fields.hpp"
#include "json/reader.hpp"
#include "json/bind.hpp"
#include "json/writer.hpp"

namespace tally::http {

inline constexpr std::string_view json_content_type = "application/json; charset=utf-8";

// Reads the request body as far as the end of its first JSON value into doc. Gives the
// failure's text when the body is empty, malformed, cut off or cannot be read.
std::expected<void, std::string> read_body_value(Context& ctx, json::Document& doc);

// Sends the 400 header at once (so that the reply's type is later sniffed from the body)
// and records the error as a binding error, which the request log never shows.
void fail_binding(Context& ctx, std::string text);

// Writes an encoded body, or for a status without a body only the header.
void render_encoded(Context& ctx, int status, std::string_view body);

bool body_allowed_for_status(int status);

// Fills a fresh record from the request body. On failure the header has gone out with
// status 400 and record holds every member that could be stored.
template <json::Record R>
bool bind(Context& ctx, R& record) {
  thread_local json::Document doc;
  // A document that grew for one huge body is not kept by an idle connection's thread.
  struct Trim {
    ~Trim() {
      if (doc.size() > 4096) doc = json::Document();
    }
  } trim;
  if (auto read = read_body_value(ctx, doc); !read) {
    fail_binding(ctx, std::move(read.error()));
    return false;
  }
  if (!json::store(doc, record)) {
    fail_binding(ctx, "json: a member has the wrong kind for its field");
    return false;
  }
  return true;
}

// Sets the status and writes value (a record or a bare list) as indented JSON.
template <class V>
void render(Context& ctx, int status, const V& value) {
  thread_local std::string body;
  body.clear();
  if (body_allowed_for_status(status)) json::write_json(value, body);
  render_encoded(ctx, status, body);
}

}  // namespace tally::http
