#include "server/connection.hpp"

#include <unistd.h>

#include <exception>
#include <utility>

#include "log/mode.hpp"
#include "http/date.hpp"
#include "http/status.hpp"
#include "server/text.hpp"
#include "server/socket.hpp"

namespace tally::http {

namespace {

// A request whose head was larger than this does not keep its strings' capacity.
constexpr std::size_t large_head = 64 * 1024;

bool is_line_end_pair(std::string_view p, std::size_t lf) {
  if (lf >= 1 && p[lf - 1] == '\n') return true;
  return lf >= 2 && p[lf - 1] == '\r' && p[lf - 2] == '\n';
}

// The parser is stateless, so calling it on every read of a slowly arriving head would
// rescan the head each time. Parsing waits for the first line end (to refuse a bad
// request line at once), then for a possible end of the head, or for the size limit.
bool worth_parsing(std::string_view pending, std::size_t scanned, bool& seen_line_end) {
  if (pending.size() > max_head_bytes) return true;
  std::size_t lf = pending.find('\n', scanned);
  if (lf == std::string_view::npos) return false;
  if (!seen_line_end) {
    seen_line_end = true;
    return true;
  }
  for (; lf != std::string_view::npos; lf = pending.find('\n', lf + 1)) {
    if (is_line_end_pair(pending, lf)) return true;
  }
  return false;
}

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

Connection::Connection(int fd, std::shared_ptr<const RequestHandler> handler,
                       std::shared_ptr<OpenConnections> open)
    : fd_(fd),
      handler_(std::move(handler)),
      open_(std::move(open)),
      body_(fd_, buffer_, local_, peer_),
      reply_(fd_, local_, peer_, body_) {}

Connection::~Connection() {
  if (fd_ < 0) return;
  open_->remove(fd_);
  ::close(fd_);
}

void Connection::run() {
  // Taken here rather than at accept, so the accepting thread only accepts.
  local_ = local_address(fd_);
  peer_ = peer_address(fd_);
  while (read_head() && serve_request()) release_memory();
  open_->remove(fd_);
  close_gracefully(fd_);
  fd_ = -1;
}

// Gives true with request_ and head_ filled; false when the connection is to end (the
// client closed, reading failed, or the head was refused).
bool Connection::read_head() {
  bool seen_line_end = false;
  std::size_t scanned = 0;
  for (;;) {
    std::string_view pending = buffer_.pending();
    if (worth_parsing(pending, scanned, seen_line_end)) {
      head_ = parse_request_head(pending, request_);
      if (head_.status == ParseStatus::complete) {
        buffer_.consume(head_.consumed);
        return true;
      }
      if (head_.status == ParseStatus::error) {
        (void)send_all(fd_, refusal_reply(head_.error));
        return false;
      }
    }
    if (pending.size() > max_head_bytes) {
      (void)send_all(fd_, refusal_reply(ParseError{431, {}}));
      return false;
    }
    scanned = pending.size();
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
    log::server_line(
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
