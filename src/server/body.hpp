#pragma once
// The per-connection input side: the read buffer that request heads and chunked bodies
// are parsed from, and the reader of one request's body. Both are used only on the
// connection's fiber, so by one worker at a time; nothing here is shared or locked.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "http/body_reader.hpp"
#include "http/chunked.hpp"
#include "http/parser.hpp"
#include "http/request.hpp"
#include "server/head_budget.hpp"

namespace tally::server {

// Bytes read from the socket and not yet used. Starts small and grows only while a
// request head does not fit; release_if_empty() gives the memory back between requests
// so that an idle connection holds no buffer.
class ReadBuffer {
 public:
  static constexpr std::size_t small_size = 4096;

  std::string_view pending() const { return {data_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t n);
  // Reads once from fd into the free space, first compacting, and doubling the buffer
  // when it is full. Gives the count read, 0 at the end of the stream, or the errno.
  // wait: false gives EAGAIN instead of blocking when nothing has arrived.
  std::expected<std::size_t, int> fill(int fd, bool wait = true);
  // Drops the allocation when nothing is pending: a parked connection keeps no buffer.
  void release_if_empty();

  // Counts the pending bytes, a head still arriving on fd, in the process's head budget
  // (server/head_budget.hpp). False when the budget has refused this head, now or
  // before: the caller answers it as a head past the size limit.
  bool hold_as_head(int fd);
  // Stops counting the pending bytes as a head: it is whole or refused, or the
  // connection ends. Before fd is closed.
  void drop_head() { head_.leave(); }
  bool head_refused() const { return head_.refused(); }

 private:
  HeadShare head_{HeadBudget::process()};
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The body of the request being served, read lazily from the buffer's leftover bytes
// first and then from the socket, never past the body's end, so pipelined requests stay
// in the buffer. reset() prepares it for each request.
class RequestBody final : public http::BodyReader {
 public:
  // The limit of unread body that is read and dropped to keep a connection usable.
  static constexpr std::size_t discard_limit = 256 * 1024;

  // The addresses name the connection in failure texts; all three must outlive this.
  RequestBody(int fd, ReadBuffer& buffer, const std::string& local, const std::string& peer)
      : fd_(fd), buffer_(buffer), local_(local), peer_(peer) {}

  // expect_continue: send "100 Continue" before the first read takes body bytes.
  void reset(http::BodyKind kind, std::uint64_t length, bool expect_continue);

  // Up to cap bytes of body into dst; 0 at the end of the body; the failure's text when
  // the connection fails, ends early, or the chunked framing is malformed. After a
  // failure or abandon() every call fails.
  std::expected<std::size_t, std::string> read(char* dst, std::size_t cap) override;

  // Called when the reply's header is about to go out. Reads and drops what the handler
  // left unread, up to discard_limit bytes. Returns true when the body has been read to
  // its end, so the connection can serve the next request; false when it must close
  // (too much left, a failure, or a "100-continue" body the handler did not finish,
  // whose client may never send the rest). On false the body is abandoned.
  bool settle();
  // Gives up on the rest of the body: the connection will be closed.
  void abandon() { abandoned_ = true; }

  bool complete() const;
  bool framing_failed() const { return framing_failed_; }
  // True when settle() gave up because more than discard_limit bytes were left.
  bool too_large() const { return too_large_; }

 private:
  std::expected<std::size_t, std::string> read_length(char* dst, std::size_t cap);
  std::expected<std::size_t, std::string> read_chunked(char* dst, std::size_t cap);
  std::expected<void, std::string> send_continue();
  std::expected<std::size_t, std::string> fill();
  std::string fail(std::string text);
  std::string read_failure(int err) const;

  int fd_;
  ReadBuffer& buffer_;
  const std::string& local_;
  const std::string& peer_;
  http::BodyKind kind_ = http::BodyKind::none;
  std::uint64_t remaining_ = 0;  // for a length body
  http::ChunkedDecoder decoder_;
  bool continue_wanted_ = false;
  bool failed_ = false;
  bool framing_failed_ = false;
  bool abandoned_ = false;
  bool too_large_ = false;
  std::string failure_;
};

}  // namespace tally::server
