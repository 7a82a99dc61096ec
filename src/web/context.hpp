#pragma once
// Per-request state handed to every element of a chain: the request, the reply writer,
// the chain position and the error list. A context belongs to one request; the request
// may go on on another worker after a wait, but only one ever uses it at a time.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/transport.hpp"

namespace tally::web {

class Context;
using HandlerFunc = std::function<void(Context&)>;
using Chain = std::vector<HandlerFunc>;

class ReplyWriter {
 public:
  explicit ReplyWriter(http::ReplyTransport& transport) : transport_(transport) {}

  int status() const { return status_; }
  // -1 while the header has not been sent, then 0 plus every body byte written.
  std::int64_t size() const { return size_; }
  bool header_sent() const { return size_ >= 0; }

  // The reply's header fields. Changes made after the header was sent have no effect.
  http::Headers& header() { return header_; }

  // Ignored for codes <= 0 or equal to the current status. After the header was sent the
  // status stays and, in debug mode, the status-override warning is printed.
  void set_status(int code);
  void send_header_now();
  // Sends the header first if needed. Gives the count written or the write failure.
  std::expected<std::size_t, std::string> write_body(std::string_view bytes);
  // Waits until the body written so far has left (a large one may still wait for a slow
  // client when write_body returns). Gives the write failure.
  std::expected<void, std::string> flush() { return transport_.flush(); }

 private:
  http::ReplyTransport& transport_;
  int status_ = 200;
  std::int64_t size_ = -1;
  http::Headers header_;
};

// What the request log does with a recorded error: a logged one is listed on the
// request's line; a binding one, the client's malformed body, already answered with 400,
// is not.
enum class ErrorKind { binding, logged };

struct ErrorEntry {
  std::string text;
  ErrorKind kind = ErrorKind::logged;
};

class Context {
 public:
  Context(http::Request& request, http::ReplyTransport& transport)
      : request_(request), reply_(transport) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  http::Request& request() { return request_; }
  const http::Request& request() const { return request_; }
  ReplyWriter& reply() { return reply_; }
  const ReplyWriter& reply() const { return reply_; }

  // Sets the chain and puts the position before its first element. The chain must
  // outlive the request (route chains live as long as the router).
  void set_chain(const Chain* chain);

  // Runs the elements after the current position until the chain ends or is stopped.
  void next();
  void stop();
  void stop_with_status(int code);
  bool stopped() const;

  // Appends an entry of kind logged and hands it back so its kind can be changed.
  ErrorEntry& record_error(std::string text);
  const std::vector<ErrorEntry>& errors() const { return errors_; }

  // The peer's host in standard text form, or "" when it is not an IP address.
  std::string client_address() const;

 private:
  static constexpr std::size_t stopped_position = static_cast<std::size_t>(1) << 62;

  http::Request& request_;
  ReplyWriter reply_;
  const Chain* chain_ = nullptr;
  std::size_t position_ = static_cast<std::size_t>(-1);  // before the first element
  std::vector<ErrorEntry> errors_;
};

}  // namespace tally::web
