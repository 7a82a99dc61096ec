#include "web/exchange.hpp"

#include <algorithm>
#include <utility>

#include "base/large_release.hpp"
#include "http/body_reader.hpp"

namespace tally::web {

namespace {

// Re-parsing from the start is cheap for typical bodies; for large ones the next parse
// waits until the buffer has doubled, so the total work stays linear.
constexpr std::size_t first_parse_at = 64 * 1024;
// Reads start small, so that a typical body of a few hundred bytes costs one small
// buffer, and grow with the body.
constexpr std::size_t first_read = 4 * 1024;
constexpr std::size_t largest_read = 64 * 1024;
// A buffer given back that was larger than this makes the connection ask the allocator
// to return free memory (costly, so not for every body over the kept size).
constexpr std::size_t worth_trimming = 1024 * 1024;

}  // namespace

namespace detail {

void release_if_large(json::Document& doc) {
  const std::size_t size = doc.footprint();
  if (size <= kept_buffer_bytes) return;
  doc.release();
  if (size > worth_trimming) note_large_release();
}

void release_if_large(std::string& buffer) {
  const std::size_t size = buffer.capacity();
  if (size <= kept_buffer_bytes) return;
  std::string().swap(buffer);
  if (size > worth_trimming) note_large_release();
}

}  // namespace detail

std::size_t kept_exchange_bytes() {
  const json::Document* doc = detail::BindDocument::kept_here();
  const std::string* body = detail::BodyBuffer::kept_here();
  const std::string* render = detail::RenderBuffer::kept_here();
  return (doc ? doc->footprint() : 0) + (body ? body->capacity() : 0) +
         (render ? render->capacity() : 0);
}

std::expected<void, std::string> read_body_value(Context& ctx, json::Document& doc) {
  detail::BodyBuffer kept;
  std::string& buffer = kept.get();
  buffer.clear();
  http::BodyReader* body = ctx.request().body;
  std::size_t parse_at = first_parse_at;
  bool at_end = body == nullptr;
  for (;;) {
    while (!at_end && buffer.size() < parse_at) {
      std::size_t old = buffer.size();
      std::size_t chunk = std::clamp(old, first_read, largest_read);
      buffer.resize(old + chunk);
      auto got = body->read(buffer.data() + old, chunk);
      if (!got) {
        buffer.resize(old);
        return std::unexpected(std::move(got.error()));
      }
      buffer.resize(old + *got);
      if (*got == 0) at_end = true;
    }
    json::ReadResult result = json::read_first_value(buffer, doc, at_end);
    switch (result.status) {
      case json::ReadStatus::complete: return {};
      case json::ReadStatus::error: return std::unexpected(std::string("json: malformed value"));
      case json::ReadStatus::partial:
        if (at_end) return std::unexpected(std::string("json: unexpected end of input"));
        parse_at = std::max(parse_at, buffer.size()) * 2;
        break;
    }
  }
}

void fail_binding(Context& ctx, std::string text) {
  ctx.stop_with_status(400);
  ctx.record_error(std::move(text)).kind = ErrorKind::binding;
}

void render_encoded(Context& ctx, int status, std::string_view body) {
  ReplyWriter& reply = ctx.reply();
  reply.set_status(status);
  if (!reply.header().has("Content-Type")) {
    reply.header().set("Content-Type", json_content_type);
  }
  if (!http::status_allows_body(status)) {
    reply.send_header_now();
    return;
  }
  auto written = reply.write_body(body);
  if (written) return;
  ctx.record_error(std::move(written.error()));
  ctx.stop();
}

}  // namespace tally::web
