#pragma once
// The server's side of a reply: the ReplyTransport that the reply writer drives. It
// buffers a small body so that it can be sent with Content-Length, switches to chunked
// (or, for HTTP/1.0, close-delimited) framing when the body outgrows the buffer, guesses
// a missing Content-Type, and decides whether the connection stays open. A large write
// that has to wait for a slow client may leave through a spill file (server/reply_spill.hpp)
// after write() has returned; flush() or finish() sends it. One per connection, reused
// for each of its requests; used only on the connection's fiber, so by one worker at a
// time; nothing here is shared or locked.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/transport.hpp"
#include "server/body.hpp"
#include "server/reply_spill.hpp"
#include "server/socket.hpp"

namespace tally::server {

class ReplyStream final : public http::ReplyTransport {
 public:
  // The largest body that is held back to be sent with Content-Length.
  static constexpr std::size_t buffer_limit = 2048;

  // The addresses name the connection in failure texts; they and body must outlive this.
  ReplyStream(int fd, const std::string& local, const std::string& peer, RequestBody& body)
      : fd_(fd), local_(local), peer_(peer), body_(body) {}

  // Prepares for the reply to request. close: the request asked for the connection to
  // be closed after this reply (HTTP/1.1 "close", HTTP/1.0 without "keep-alive").
  void begin(const http::Request& request, bool close);

  // Keeps the status and the fields of snapshot as they are now; later changes to the
  // writer's fields do not reach the wire. Framing fields are the server's own and are
  // not taken from the snapshot. Only the first call counts.
  void start(int status, const http::Headers& snapshot) override;
  // Buffers or sends body bytes. Gives bytes.size() on success; the failure's text when
  // the status allows no body (1xx, 204, 304) or the connection fails.
  std::expected<std::size_t, std::string> write(std::string_view bytes) override;
  // Sends what earlier writes left in a spill file, waiting for the client as a write
  // does. Gives the failure's text when the connection fails while it sends; nothing
  // when there was nothing to send or the failure was already given by a write.
  std::expected<void, std::string> flush() override;

  // Ends the reply after the handler returned: a reply never started is a 200 with no
  // fields; a still-buffered body goes out with Content-Length; a chunked body gets its
  // last chunk. When the body's chunked framing broke while the handler read it and
  // nothing is on the wire yet, the reply is replaced by the 400 refusal. Returns true
  // when the connection can serve another request.
  bool finish();
  // Answers "OPTIONS *" on the server's behalf: 200 with Content-Length 0. Returns as
  // finish() does.
  bool answer_options();

  // Gives back the memory of the last reply's fields and buffers (the connection parks).
  void release();

 private:
  void settle_body();
  void append_head(std::string& out, bool chunked, bool length, std::size_t body_size,
                   std::string_view sniff);
  void append_connection_field(std::string& out) const;
  std::expected<void, std::string> commit(std::string_view extra);
  std::expected<void, std::string> commit_buffered();
  std::expected<void, std::string> send_head_only();
  std::expected<std::size_t, std::string> send_more(std::string_view bytes);
  std::expected<void, std::string> send(iovec* iov, int count);
  std::expected<void, std::string> wait_and_send(iovec* iov, int count);
  std::expected<void, std::string> fail(int err);

  int fd_;
  const std::string& local_;
  const std::string& peer_;
  RequestBody& body_;

  bool head_request_ = false;
  bool http10_ = false;
  bool close_ = false;  // the connection ends after this reply
  bool started_ = false;
  bool committed_ = false;  // the header is on the wire
  bool chunked_ = false;
  bool broken_ = false;
  bool snapshot_has_type_ = false;
  bool snapshot_has_connection_ = false;
  bool snapshot_has_date_ = false;
  int status_ = 200;
  std::string fields_;    // the snapshot's fields, already in wire form
  std::string buffered_;  // body held back, at most buffer_limit bytes
  std::string out_;       // the header being assembled
  std::string write_error_;
  SpillFile spill_;  // the reply's bytes that wait for the client, when spilled
};

}  // namespace tally::server
