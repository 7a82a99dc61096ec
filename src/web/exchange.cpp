#include "web/exchange.hpp"

#include <algorithm>

#include "http/body_reader.hpp"

namespace tally::http {

namespace {

// Re-parsing from the start is cheap for typical bodies; for large ones the next parse
// waits until the buffer has doubled, so the total work stays linear.
constexpr std::size_t first_parse_at = 64 * 1024;
// Reads start small, so that a typical body of a few hundred bytes costs one small
// buffer, and grow with the body.
constexpr std::size_t first_read = 4 * 1024;
constexpr std::size_t largest_read = 64 * 1024;
// A buffer that grew past this for one large body is given back: every connection has
// its own thread, and an idle connection should not keep a large buffer.
constexpr std::size_t kept_capacity = 16 * 1024;

// The body bytes read so far, kept per thread between requests while they stay small.
class BodyBuffer {
 public:
  BodyBuffer() : bytes_(storage()) { bytes_.clear(); }
  ~BodyBuffer() {
    if (bytes_.capacity() > kept_capacity) std::string().swap(bytes_);
  }
  std::string& bytes() { return bytes_; }

 private:
  static std::string& storage() {
    thread_local std::string buffer;
    return buffer;
  }
  std::string& bytes_;
};

}  // namespace

std::expected<void, std::string> read_body_value(Context& ctx, json::Document& doc) {
  BodyBuffer kept;
  std::string& buffer = kept.bytes();
  BodyReader* body = ctx.request().body;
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
      case json::ReadStatus::complete:
        return {};
      case json::ReadStatus::error:
        return std::unexpected(std::string("json: malformed value"));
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

bool body_allowed_for_status(int status) {
  return !(status == 204 || status == 304 || (status >= 100 && status <= 199));
}

void render_encoded(Context& ctx, int status, std::string_view body) {
  ReplyWriter& reply = ctx.reply();
  reply.set_status(status);
  if (!reply.header().has("Content-Type")) {
    reply.header().set("Content-Type", json_content_type);
  }
  if (!body_allowed_for_status(status)) {
    reply.send_header_now();
    return;
  }
  if (auto written = reply.write_body(body); !written) {
    ctx.record_error(std::move(written.error()));
    ctx.stop();
  }
}

}  // namespace tally::http
