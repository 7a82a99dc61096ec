/*
 * Reads a request body from a socket by way of a buffer that may already hold bytes received
 * earlier. RequestBody::reset sets up the framing, read hands out decoded bytes until complete()
 * holds, and settle discards what was left unread. Buffered bytes are always used before the
 * socket is read again, since they come first in the stream. A failure is remembered, so later
 * reads return the same text.
 */
#include "server/body.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "server/socket.hpp"

namespace tally::server {

namespace {

// A head may take max_head_bytes; twice that covers it and one read beyond. Nothing
// else makes the buffer grow, because bodies are consumed as they are decoded.
constexpr std::size_t max_buffer_size = 4 * 1024 * 1024;

}  // namespace

// Asking for more than is pending just empties the buffer. Once empty, both offsets return to
// zero, which gives the next fill the full capacity without moving anything.
void ReadBuffer::consume(std::size_t n) {
  begin_ += std::min(n, end_ - begin_);
  if (begin_ == end_) begin_ = end_ = 0;
}

// Makes room in the cheapest way first: slide the pending bytes to the front, and double the
// storage only if it is still full. Either step moves the bytes, so a view from pending() must not
// be used after a fill. A result of zero is passed on as success for the caller to interpret.
std::expected<std::size_t, int> ReadBuffer::fill(int fd, bool wait) {
  if (!data_) {
    data_ = std::make_unique_for_overwrite<char[]>(small_size);
    capacity_ = small_size;
  }
  if (end_ == capacity_ && begin_ > 0) {
    std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == capacity_) {
    // Checked before doubling, so storage at or above the limit never grows and the caller gets
    // ENOBUFS.
    if (capacity_ >= max_buffer_size) return std::unexpected(ENOBUFS);
    auto grown = std::make_unique_for_overwrite<char[]>(capacity_ * 2);
    std::memcpy(grown.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    data_ = std::move(grown);
    capacity_ *= 2;
  }
  auto got = recv_some(fd, data_.get() + end_, capacity_ - end_, wait);
  if (got) end_ += *got;
  return got;
}

bool ReadBuffer::hold_as_head(int fd) {
  if (end_ > begin_) head_.hold(fd, end_ - begin_);
  return !head_.refused();
}

// Gives the storage back only when no bytes are pending, as they could not be read again. The next
// fill allocates the small size afresh.
void ReadBuffer::release_if_empty() {
  if (begin_ != end_) return;
  data_.reset();
  capacity_ = 0;
  begin_ = end_ = 0;
}

void RequestBody::reset(http::BodyKind kind, std::uint64_t length, bool expect_continue) {
  kind_ = kind;
  remaining_ = kind == http::BodyKind::length ? length : 0;
  decoder_.reset();
  // Must follow the three assignments above, because complete() reads them. An empty body needs no
  // interim reply.
  continue_wanted_ = expect_continue && !complete();
  failed_ = framing_failed_ = abandoned_ = too_large_ = false;
  failure_.clear();
}

bool RequestBody::complete() const {
  switch (kind_) {
    case http::BodyKind::none: return true;
    case http::BodyKind::length: return remaining_ == 0;
    case http::BodyKind::chunked: return decoder_.done();
  }
  return true;
}

std::expected<std::size_t, std::string> RequestBody::read(char* dst, std::size_t cap) {
  if (failed_) return std::unexpected(failure_);
  if (abandoned_)
    return std::unexpected(std::string("http: request body abandoned, the connection is closing"));
  // Tested before the interim reply, so a read with no room does not ask the client for the body.
  // Zero therefore means the end only when cap was not zero.
  if (cap == 0 || complete()) return 0;
  if (continue_wanted_) {
    // Cleared before sending, so the reply is attempted at most once per body.
    continue_wanted_ = false;
    if (auto sent = send_continue(); !sent) return std::unexpected(fail(sent.error()));
  }
  return kind_ == http::BodyKind::length ? read_length(dst, cap) : read_chunked(dst, cap);
}

std::expected<std::size_t, std::string> RequestBody::read_length(char* dst, std::size_t cap) {
  // Bounds the read by what the body still owes: with cap 4096 and 100 bytes remaining, want is
  // 100. If 30 are pending, this call returns 30 and the next one asks the socket for 70.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, remaining_));
  std::string_view pending = buffer_.pending();
  if (!pending.empty()) {
    const std::size_t n = std::min(want, pending.size());
    std::memcpy(dst, pending.data(), n);
    buffer_.consume(n);
    remaining_ -= n;
    return n;
  }
  // Straight into the caller's memory: the length bounds the read, so no byte of a
  // following request can land here.
  auto got = recv_some(fd_, dst, want);
  if (!got) return std::unexpected(fail(read_failure(got.error())));
  // The peer closed before the declared length arrived, so the body is cut short and not complete.
  if (*got == 0) return std::unexpected(fail("unexpected EOF"));
  remaining_ -= *got;
  return *got;
}

std::expected<std::size_t, std::string> RequestBody::read_chunked(char* dst, std::size_t cap) {
  for (;;) {
    std::string_view pending = buffer_.pending();
    if (!pending.empty()) {
      http::ChunkedDecoder::Step step = decoder_.decode(pending, dst, cap);
      buffer_.consume(step.consumed);
      if (step.status == http::ParseStatus::error) {
        framing_failed_ = true;
        return std::unexpected(fail("malformed chunked encoding"));
      }
      // Output is returned even when the same step finished the body; the next read then reports
      // the end through complete(). Returning zero here without that status would look like the
      // end, hence the loop.
      if (step.produced > 0) return step.produced;
      if (step.status == http::ParseStatus::complete) return 0;
    }
    if (auto got = fill(); !got) return std::unexpected(got.error());
  }
}

// Gives true only if the body was consumed to its end, so that the next byte in the stream begins
// a new request.
bool RequestBody::settle() {
  if (failed_ || abandoned_) return false;
  if (complete()) return true;
  // The client may be holding the body back until it sees "100 Continue", and whatever
  // it sends next could be either the body or a new request: only closing is safe.
  if (continue_wanted_) {
    abandon();
    return false;
  }
  // A declared length over the limit is given up at once, without reading any of it.
  if (kind_ == http::BodyKind::length && remaining_ > discard_limit) {
    too_large_ = true;
    abandon();
    return false;
  }
  // One page: the deepest stack a thread reached stays resident while it idles.
  char sink[4096];
  std::size_t dropped = 0;
  while (!complete()) {
    auto got = read(sink, sizeof sink);
    if (!got) return false;
    dropped += *got;
    // A chunked body does not announce its size, so it is counted while being dropped.
    if (dropped > discard_limit) {
      too_large_ = true;
      abandon();
      return false;
    }
  }
  return true;
}

std::expected<void, std::string> RequestBody::send_continue() {
  if (auto sent = send_all(fd_, "HTTP/1.1 100 Continue\r\n\r\n"); !sent) {
    return std::unexpected(fmt::format("write tcp {}->{}: write: {}", local_, peer_,
                                       errno_text_uncapitalised(sent.error())));
  }
  return {};
}

// Turns end of stream into an error, because the chunked reader calls this only while the body is
// unfinished.
std::expected<std::size_t, std::string> RequestBody::fill() {
  auto got = buffer_.fill(fd_);
  if (!got) return std::unexpected(fail(read_failure(got.error())));
  if (*got == 0) return std::unexpected(fail("unexpected EOF"));
  return *got;
}

std::string RequestBody::fail(std::string text) {
  failed_ = true;
  failure_ = std::move(text);
  return failure_;
}

std::string RequestBody::read_failure(int err) const {
  return fmt::format("read tcp {}->{}: read: {}", local_, peer_, errno_text_uncapitalised(err));
}

}  // namespace tally::server
