#pragma once
// bind and render: how every handler reads its request body and writes its one reply.
#include <memory>
#include <string>
#include <string_view>

#include "http/status.hpp"
#include "json/bind.hpp"
#include "json/fields.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "web/context.hpp"

namespace tally::web {

inline constexpr std::string_view json_content_type = "application/json; charset=utf-8";

// The most memory each of the bind document, body buffer and render buffer that a worker
// thread keeps between requests may hold: one that grew past it for a large body or
// reply is given back when the request is done, so that what the workers keep stays
// small whatever the requests were.
inline constexpr std::size_t kept_buffer_bytes = 64 * 1024;

namespace detail {

// Give the memory of a buffer back when it grew past kept_buffer_bytes; a smaller one
// is kept for the next request.
void release_if_large(json::Document& doc);
void release_if_large(std::string& buffer);

// A scratch object for one request's bind, body or render: the one this thread keeps
// when it is free, a new one otherwise. A request may suspend half-way, and the next
// request on its thread must not be given the same object; it may also go on on another
// thread, so the object goes back to the thread the request ends on, if that one keeps
// none yet (else it is freed). Tag tells apart scratch objects of the same type.
template <class T, class Tag>
class Scratch {
 public:
  Scratch() : item_(std::move(kept())) {
    if (!item_) item_ = std::make_unique<T>();
  }
  ~Scratch() {
    release_if_large(*item_);
    std::unique_ptr<T>& slot = kept();
    if (!slot) slot = std::move(item_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  T& get() { return *item_; }
  // The object this thread keeps between requests, if any.
  static const T* kept_here() { return kept().get(); }

 private:
  // Not inlined on purpose: a request may resume on another thread between the
  // constructor and the destructor, and the thread-local's address must be taken again.
  __attribute__((noinline)) static std::unique_ptr<T>& kept() {
    thread_local std::unique_ptr<T> item;
    return item;
  }

  std::unique_ptr<T> item_;
};

struct BindTag {};
struct BodyTag {};
struct RenderTag {};
using BindDocument = Scratch<json::Document, BindTag>;
using BodyBuffer = Scratch<std::string, BodyTag>;
using RenderBuffer = Scratch<std::string, RenderTag>;

}  // namespace detail

// The bytes that this thread's bind, body and render buffers hold now. Between requests
// it stays within a few times kept_buffer_bytes whatever the requests were.
std::size_t kept_exchange_bytes();

// Reads the request body as far as the end of its first JSON value into doc. Gives the
// failure's text when the body is empty, malformed, cut off or cannot be read.
std::expected<void, std::string> read_body_value(Context& ctx, json::Document& doc);

// Sends the 400 header at once (so that the reply's type is later sniffed from the body)
// and records the error as a binding error, which the request log never shows.
void fail_binding(Context& ctx, std::string text);

// Sends body as the reply with this status: sets the status and, unless a handler chose
// one, the JSON content type, and hands body to the server in one write, which sends a
// body beyond the buffered size from these bytes. For a status that allows no body only
// the header goes out. A failed write is recorded and stops the chain. A listing, which
// writes its rows straight into its reply, sends them through here, as render does.
void render_encoded(Context& ctx, int status, std::string_view body);

// Fills a fresh record from the request body. On failure the header has gone out with
// status 400 and record holds every member that could be stored.
template <json::Record R>
bool bind(Context& ctx, R& record) {
  detail::BindDocument scratch;
  json::Document& doc = scratch.get();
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
  detail::RenderBuffer scratch;
  std::string& body = scratch.get();
  body.clear();
  if (http::status_allows_body(status)) json::write_json(value, body);
  render_encoded(ctx, status, body);
}

}  // namespace tally::web
