#include "http/connection.hpp"

#include <unistd.h>

#include <exception>
#include <utility>

#include "http/console_mode.hpp"
#include "http/date.hpp"
#include "http/server_status.hpp"
#include "http/server_text.hpp"
#include "http/socket.hpp"

namespace tally::http {

namespace {

// A request whose head was larger than this does not keep its strings' capacity.
constexpr std::size_t large_head = 64 * 1024;

// RFC 9112 §9.3: HTTP/1.1 persists unless "close" is asked for; HTTP/1.0 only when
// "keep-alive" is.
bool wants_close(const Request& request) {
  bool close = false;
  bool keep_alive = false;
  for (const Headers::Field& field : request.headers.fields()) {
    if (field.name != "Connection") continue;
    close = close || has_token(field.value, "close");
    keep_alive = keep_alive || has_token(field.value, "keep-alive");
  }
  const bool http10 = request.major == 1 && request.minor == 0;
  return http10 ? close || !keep_alive : close;
}

}  // namespace

Connection::Connection(int fd, std::shared_ptr<const RequestHandler> handler)
    : fd_(fd),
      handler_(std::move(handler)),
      body_(fd_, buffer_, local_, peer_),
      reply_(fd_, local_, peer_, body_) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::run() {
  // Taken here rather than at accept, so the accepting thread only accepts.
  local_ = local_address(fd_);
  peer_ = peer_address(fd_);
  while (read_head() && serve_request()) release_memory();
  close_gracefully(fd_);
  fd_ = -1;
}

// Gives true with request_ and head_ filled; false when the connection is to end (the
// client closed, reading failed, or the head was refused).
bool Connection::read_head() {
  // Pending bytes only grow until the head is consumed, so the parser can go on from
  // where the last read left it: a head costs time linear in its length.
  HeadProgress progress;
  for (;;) {
    head_ = parse_request_head(buffer_.pending(), request_, progress);
    if (head_.status == ParseStatus::complete) {
      buffer_.consume(head_.consumed);
      return true;
    }
    if (head_.status == ParseStatus::error) {
      (void)send_all(fd_, refusal_reply(head_.error));
      return false;
    }
    auto got = buffer_.fill(fd_);
    if (!got || *got == 0) return false;
  }
}

// RFC 9110 §10.1.1: "100-continue" is the only expectation we know; any other is
// refused before the handler can act on the request.
bool Connection::refuse_expectation() {
  const std::string* expect = request_.headers.get("Expect");
  if (!expect || expect->empty()) return false;
  if (equals_ignoring_case(trim_blanks(*expect), "100-continue")) return false;
  std::string date;
  append_http_date(date);
  (void)send_all(fd_, expectation_failed_reply(date));
  return true;
}

// Gives true when the connection can go on to the next request.
bool Connection::serve_request() {
  if (refuse_expectation()) return false;
  const bool http10 = request_.major == 1 && request_.minor == 0;
  const std::string* expect = request_.headers.get("Expect");
  // An HTTP/1.0 client does not know the interim reply and sends its body anyway.
  const bool expect_continue = expect && !expect->empty() && !http10;
  body_.reset(head_.body, head_.content_length, expect_continue);
  request_.body = &body_;
  request_.peer = peer_;
  request_.local = local_;
  if (request_.query.find(';') != std::string::npos) {
    console::server_line(
        "http: URL query contains semicolon, which is no longer a supported separator; "
        "parts of the query may be stripped when parsed; see README.md, section Notes");
  }
  reply_.begin(request_, wants_close(request_));
  if (request_.method == "OPTIONS" && request_.target == "*") return reply_.answer_options();
  try {
    (*handler_)(request_, reply_);
  } catch (const std::exception&) {
    // The stages catch what handlers raise; anything escaping them leaves a reply in an
    // unknown state, so the connection ends instead of framing it.
    return false;
  }
  return reply_.finish();
}

void Connection::release_memory() {
  if (head_.consumed > large_head) request_ = Request{};
  buffer_.shrink_if_empty();
}

}  // namespace tally::http
