#include "server/connection.hpp"

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "base/large_release.hpp"
#include "http/date.hpp"
#include "http/status.hpp"
#include "log/mode.hpp"
#include "server/connections.hpp"
#include "server/socket.hpp"
#include "server/text.hpp"

namespace tally::server {

namespace {

// A request whose head was larger than this does not keep its strings' capacity.
constexpr std::size_t large_head = 64 * 1024;

// RFC 9112 §9.3: HTTP/1.1 persists unless "close" is asked for; HTTP/1.0 only when
// "keep-alive" is.
bool wants_close(const http::Request& request) {
  bool close = false;
  bool keep_alive = false;
  for (const http::Headers::Field& field : request.headers.fields()) {
    if (field.name != "Connection") continue;
    close = close || has_token(field.value, "close");
    keep_alive = keep_alive || has_token(field.value, "keep-alive");
  }
  const bool http10 = request.major == 1 && request.minor == 0;
  return http10 ? close || !keep_alive : close;
}

}  // namespace

Connection::Connection(int fd, std::shared_ptr<const RequestHandler> handler, Connections& home)
    : fd_(fd),
      home_(home),
      handler_(std::move(handler)),
      body_(fd_, buffer_, local_, peer_),
      reply_(fd_, local_, peer_, body_) {}

Connection::~Connection() {
  buffer_.drop_head();
  if (fd_ >= 0) ::close(fd_);
}

void Connection::resume() {
  if (lingering_) {
    linger();
    return;
  }
  if (!running_) {
    try {
      running_ = std::make_unique<InProgress>(this);
    } catch (const std::bad_alloc&) {
      // No stack to be had: this connection ends, lingering in the loop like any other;
      // the others go on.
      log::server_line("http: no memory for a request's fiber; its connection ends");
      served_ = Served::end;
      finish_fiber();
      return;
    }
  }
  set_current_suspender(this);
  running_->fiber.resume();
  set_current_suspender(nullptr);
  if (running_->fiber.finished()) {
    finish_fiber();
  } else {
    arm_wait();
  }
}

void Connection::run_fiber(void* connection) {
  auto& self = *static_cast<Connection*>(connection);
  try {
    self.served_ = self.serve_ready();
  } catch (const std::exception& failure) {
    // Out of memory mid-request: this connection ends; the process and the other
    // connections go on.
    log::server_line(
        fmt::format("http: serving a request failed: {}; its connection ends", failure.what()));
    self.served_ = Served::end;
  }
}

// The fiber and its stack go back before the connection parks or lingers: neither
// keeps them.
void Connection::finish_fiber() {
  running_.reset();
  if (served_ == Served::park) {
    home_.park(*this);
    return;
  }
  home_.leave(*this);
  shutdown(fd_, SHUT_WR);
  linger_until_ = SteadyClock::now() + closing_linger;
  lingering_ = true;
  linger();
}

// The closing linger (see close_gracefully) waits in epoll like a parked connection,
// with a deadline, and holds neither a worker nor a stack. It ends on the clock, not on
// how the connection was woken: a wake by the deadline comes only once it has passed,
// and a failed arming, which resumes the connection at once as if readable, would
// otherwise drain and arm again until the peer closed.
void Connection::linger() {
  const bool done = SteadyClock::now() >= linger_until_ || drain_input(fd_);
  if (!done) {
    home_.loop().arm_wait(*this, fd_, POLLIN, linger_until_, nullptr);
    return;
  }
  buffer_.drop_head();
  ::close(fd_);
  fd_ = -1;
  home_.end(*this);
}

// Once this returns the connection may already be resumed on another worker: nothing of
// it is touched after.
void Connection::arm_wait() {
  const Wait wait = running_->wait;
  home_.loop().arm_wait(*this, wait.fd, wait.events, wait.deadline, wait.publish);
}

// The note of a large release is kept per thread, and the fiber may go on on another
// worker of the group: what this thread noted for the request goes with the connection.
void Connection::note_large_release_before_switch() {
  if (take_large_release()) large_noted_ = true;
}

bool Connection::suspend(std::optional<SteadyTime> deadline,
                         FunctionRef<void(const Resumer&)> publish) {
  running_->wait = Wait{deadline, -1, 0, &publish};
  note_large_release_before_switch();
  running_->fiber.suspend();
  return woken() == Woken::resumed;
}

bool Connection::wait_fd(int fd, short events, std::optional<SteadyTime> deadline) {
  // Only the connection's own descriptor is in the loop's epoll instance.
  if (fd != fd_) {
    set_current_suspender(nullptr);
    const bool ready = tally::wait_fd(fd, events, deadline);
    set_current_suspender(this);
    return ready;
  }
  running_->wait = Wait{deadline, fd, events, nullptr};
  note_large_release_before_switch();
  running_->fiber.suspend();
  return woken() == Woken::event;
}

void Connection::close() {
  if (fd_ < 0) return;
  buffer_.drop_head();  // before the fd can be reused: the head budget may shut it down
  close_gracefully(fd_);
  fd_ = -1;
}

Connection::Served Connection::serve_ready() {
  // Taken here rather than at accept, so the accepting thread only accepts.
  if (peer_.empty()) {
    local_ = local_address(fd_);
    peer_ = peer_address(fd_);
  }
  for (;;) {
    const Head head = read_head();
    if (head == Head::end) return Served::end;
    if (head == Head::would_block) break;
    if (!serve_request()) return Served::end;
    release_memory();
    // The client usually waits for this reply before it sends more: park at once
    // instead of asking the socket first. Parking reports bytes that are already there.
    if (buffer_.pending().empty()) break;
  }
  release_for_park();
  return Served::park;
}

// Gives ready with request_ and head_ filled; would_block when the head is not complete
// and nothing more has arrived (its bytes and the parser's place are kept for the next
// resume); end when the connection is to end (the client closed, reading failed, or the
// head was refused).
Connection::Head Connection::read_head() {
  // Pending bytes only grow until the head is consumed, so the parser can go on from
  // where the last read left it: a head costs time linear in its length.
  for (;;) {
    if (buffer_.head_refused()) {
      // The process's head budget refused it: answered as a head past the size limit.
      head_ = http::head_too_large();
    } else {
      // Nothing to parse yet, and a released buffer has no memory to point into.
      head_ = buffer_.pending().empty()
                  ? http::HeadResult{}
                  : http::parse_request_head(buffer_.pending(), request_, progress_);
    }
    if (head_.status == http::ParseStatus::complete) {
      buffer_.drop_head();
      buffer_.consume(head_.consumed);
      progress_ = http::HeadProgress{};
      return Head::ready;
    }
    if (head_.status == http::ParseStatus::error) {
      buffer_.drop_head();
      (void)send_all(fd_, http::refusal_reply(head_.error));
      return Head::end;
    }
    if (!buffer_.hold_as_head(fd_)) continue;
    auto got = buffer_.fill(fd_, /*wait=*/false);
    if (!got && (got.error() == EAGAIN || got.error() == EWOULDBLOCK)) return Head::would_block;
    // The budget ends the reading side of a head it refuses.
    if (buffer_.head_refused()) continue;
    if (!got || *got == 0) return Head::end;
  }
}

// RFC 9110 §10.1.1: "100-continue" is the only expectation we know; any other is
// refused before the handler can act on the request. expect: the request's Expect field,
// null when it has none.
bool Connection::refuse_expectation(const std::string* expect) {
  if (!expect || expect->empty()) return false;
  if (equals_ignoring_case(trim_blanks(*expect), "100-continue")) return false;
  std::string date;
  http::append_http_date(date);
  (void)send_all(fd_, http::expectation_failed_reply(date));
  return true;
}

// Gives true when the connection can go on to the next request.
bool Connection::serve_request() {
  const std::string* expect = request_.headers.get("Expect");
  if (refuse_expectation(expect)) return false;
  const bool http10 = request_.major == 1 && request_.minor == 0;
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
  } catch (const std::exception& failure) {
    // The stages catch what handlers raise; anything escaping them leaves a reply in an
    // unknown state, so the connection ends instead of framing it.
    log::server_line(fmt::format("http: a handler failed past its stages: {}; the connection ends",
                                 failure.what()));
    return false;
  }
  return reply_.finish();
}

void Connection::release_memory() {
  bool large = take_large_release();
  if (std::exchange(large_noted_, false)) large = true;
  if (head_.consumed > large_head) {
    request_ = http::Request{};
    large = true;
  }
  // Before the trim, so that a grown buffer's memory is among what it gives back. Once
  // nothing is pending the connection parks, which keeps no buffer anyway.
  buffer_.release_if_empty();
  // What a large request freed lies in this thread's arena between blocks still in use,
  // where the allocator does not return it by itself, so an idle connection that once
  // served one would keep it. Trimming costs a walk of every arena: only after such a
  // request (a buffer over a mebibyte, or a head over large_head).
  if (large) malloc_trim(0);
}

// A parked connection may wait for hours: it keeps its addresses and the bytes of a
// partial head, nothing that the next request can build again.
void Connection::release_for_park() {
  reply_.release();
  // A partial head is kept as its bytes and the parser's place: the Request is filled
  // only once the head is whole.
  request_ = http::Request{};
  buffer_.release_if_empty();
}

}  // namespace tally::server
