#include "server/reply_stream.hpp"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/suspend.hpp"
#include "http/date.hpp"
#include "http/parser.hpp"
#include "http/sniff.hpp"
#include "http/status.hpp"
#include "server/socket.hpp"
#include "server/text.hpp"

namespace tally::server {

namespace {

constexpr std::size_t large_head_text = 16 * 1024;

constexpr std::string_view no_body_allowed = "http: the reply's status allows no body";

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return http::is_tchar(static_cast<unsigned char>(c));
  });
}

// A field whose name is not a token is dropped and line breaks in a value become
// blanks: nothing a handler puts into a field can start another field or end the head.
void append_field(std::string& out, std::string_view name, std::string_view value) {
  if (!is_token(name)) return;
  out += name;
  out += ": ";
  const std::size_t at = out.size();
  out += value;
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(at), out.end(),
      [](char c) { return c == '\r' || c == '\n'; }, ' ');
  out += "\r\n";
}

const http::Headers& no_fields() {
  static const http::Headers empty;
  return empty;
}

}  // namespace

void ReplyStream::begin(const http::Request& request, bool close) {
  head_request_ = request.method == "HEAD";
  http10_ = request.major == 1 && request.minor == 0;
  close_ = close;
  started_ = committed_ = chunked_ = broken_ = false;
  snapshot_has_type_ = snapshot_has_connection_ = snapshot_has_date_ = false;
  status_ = 200;
  // A rare reply with huge fields must not leave its memory to an idle connection.
  if (fields_.capacity() > large_head_text) std::string().swap(fields_);
  if (out_.capacity() > large_head_text) std::string().swap(out_);
  fields_.clear();
  buffered_.clear();
  write_error_.clear();
  spill_.close();
}

void ReplyStream::release() {
  spill_.close();
  std::string().swap(fields_);
  std::string().swap(buffered_);
  std::string().swap(out_);
  std::string().swap(write_error_);
}

void ReplyStream::start(int status, const http::Headers& snapshot) {
  if (started_) return;
  started_ = true;
  // A code that cannot stand in a status line is a fault of ours, not of the client.
  status_ = status < 100 || status > 999 ? 500 : status;
  for (const http::Headers::Field& field : snapshot.fields()) {
    // Framing is decided here, never taken from a handler (RFC 9112 §6.3).
    if (field.name == "Content-Length" || field.name == "Transfer-Encoding") continue;
    if (field.name == "Content-Type") {
      if (status_ == 304) continue;
      snapshot_has_type_ = true;
    } else if (field.name == "Connection") {
      snapshot_has_connection_ = true;
      if (has_token(field.value, "close")) close_ = true;
    } else if (field.name == "Date") {
      snapshot_has_date_ = true;
    }
    append_field(fields_, field.name, field.value);
  }
}

std::expected<std::size_t, std::string> ReplyStream::write(std::string_view bytes) {
  if (!started_) start(200, no_fields());
  if (!http::status_allows_body(status_)) return std::unexpected(std::string(no_body_allowed));
  if (broken_) return std::unexpected(write_error_);
  if (bytes.empty()) return 0;
  if (committed_) return send_more(bytes);
  if (buffered_.size() + bytes.size() <= buffer_limit) {
    buffered_.append(bytes);
    return bytes.size();
  }
  if (auto sent = commit(bytes); !sent) return std::unexpected(sent.error());
  return bytes.size();
}

bool ReplyStream::finish() {
  if (!started_) start(200, no_fields());
  if (broken_) return false;
  if (!committed_ && body_.framing_failed()) {
    // The handler answered a request it could not read; the client gets the refusal.
    (void)send_all(fd_, http::refusal_reply(http::ParseError{}));
    return false;
  }
  if (!committed_) {
    if (!commit_buffered()) return false;
  } else if (chunked_ && !head_request_) {
    iovec last{const_cast<char*>("0\r\n\r\n"), 5};
    if (!send(&last, 1)) return false;
  }
  if (!flush()) return false;
  return !close_ && body_.complete();
}

bool ReplyStream::answer_options() {
  settle_body();
  out_.clear();
  out_ += "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
  append_connection_field(out_);
  out_ += "Date: ";
  http::append_http_date(out_);
  out_ += "\r\n\r\n";
  started_ = committed_ = true;
  iovec iov{out_.data(), out_.size()};
  if (!send(&iov, 1)) return false;
  return !close_ && body_.complete();
}

// Unread body must be dealt with before the header goes out, because the header says
// whether the connection stays open.
void ReplyStream::settle_body() {
  if (close_) {
    if (!body_.complete()) body_.abandon();
    return;
  }
  if (!body_.settle()) close_ = true;
}

void ReplyStream::append_connection_field(std::string& out) const {
  if (snapshot_has_connection_) return;
  if (close_) {
    // An HTTP/1.0 client expects the close anyway, unless it asked to keep the
    // connection and we refuse because of the body it left.
    if (!http10_ || body_.too_large()) out += "Connection: close\r\n";
    return;
  }
  if (http10_) out += "Connection: keep-alive\r\n";
}

// Fields in a fixed order: the handler's, the guessed type, then the server's own.
void ReplyStream::append_head(std::string& out, bool chunked, bool length, std::size_t body_size,
                              std::string_view sniff) {
  http::append_status_line(out, status_);
  out += fields_;
  if (http::status_allows_body(status_) && !snapshot_has_type_ && !sniff.empty()) {
    out += "Content-Type: ";
    out += http::sniff_content_type(sniff);
    out += "\r\n";
  }
  append_connection_field(out);
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (!snapshot_has_date_) {
    out += "Date: ";
    http::append_http_date(out);
    out += "\r\n";
  }
  if (length) fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", body_size);
  out += "\r\n";
}

// The body outgrew the buffer: the header goes out with chunked framing (HTTP/1.1) or
// none at all (HTTP/1.0, which ends the body by closing), then everything so far.
std::expected<void, std::string> ReplyStream::commit(std::string_view extra) {
  settle_body();
  chunked_ = !http10_;
  if (http10_) close_ = true;

  char window[http::sniff_window];
  std::string_view sniff = buffered_;
  if (buffered_.size() < http::sniff_window) {
    const std::size_t more = std::min(extra.size(), http::sniff_window - buffered_.size());
    std::memcpy(window, buffered_.data(), buffered_.size());
    std::memcpy(window + buffered_.size(), extra.data(), more);
    sniff = std::string_view(window, buffered_.size() + more);
  }
  out_.clear();
  append_head(out_, chunked_, false, 0, sniff);
  committed_ = true;

  const std::size_t total = buffered_.size() + extra.size();
  if (head_request_) return send_head_only();
  if (chunked_) fmt::format_to(std::back_inserter(out_), "{:x}\r\n", total);
  iovec iov[4] = {{out_.data(), out_.size()},
                  {buffered_.data(), buffered_.size()},
                  {const_cast<char*>(extra.data()), extra.size()},
                  {const_cast<char*>("\r\n"), chunked_ ? std::size_t{2} : 0}};
  auto sent = send(iov, 4);
  buffered_.clear();
  return sent;
}

std::expected<void, std::string> ReplyStream::commit_buffered() {
  settle_body();
  // Nothing written to a HEAD reply says nothing about the length a GET would have.
  const bool length = http::status_allows_body(status_) && !(head_request_ && buffered_.empty());
  out_.clear();
  append_head(out_, false, length, buffered_.size(),
              std::string_view(buffered_).substr(0, http::sniff_window));
  committed_ = true;
  if (head_request_) return send_head_only();
  iovec iov[2] = {{out_.data(), out_.size()}, {buffered_.data(), buffered_.size()}};
  return send(iov, 2);
}

std::expected<void, std::string> ReplyStream::send_head_only() {
  buffered_.clear();
  iovec iov{out_.data(), out_.size()};
  return send(&iov, 1);
}

std::expected<std::size_t, std::string> ReplyStream::send_more(std::string_view bytes) {
  if (head_request_) return bytes.size();
  char line[24];
  const int line_size = chunked_ ? std::snprintf(line, sizeof line, "%zx\r\n", bytes.size()) : 0;
  iovec iov[3] = {{line, static_cast<std::size_t>(line_size)},
                  {const_cast<char*>(bytes.data()), bytes.size()},
                  {const_cast<char*>("\r\n"), chunked_ ? std::size_t{2} : 0}};
  if (auto sent = send(iov, 3); !sent) return std::unexpected(sent.error());
  return bytes.size();
}

// While earlier bytes wait in the spill file, later ones go after them; only when the
// file cannot take them is it drained first.
std::expected<void, std::string> ReplyStream::send(iovec* iov, int count) {
  if (spill_.active()) {
    if (spill_.append(iov, count)) return {};
    if (auto drained = flush(); !drained) return drained;
  }
  return wait_and_send(iov, count);
}

// Sends what the socket takes and waits for room for the rest. The caller's buffer is
// held all that time: a large write that has to wait moves its rest to a spill file and
// returns at once, unless the process's budget for waiting bytes still has room for it
// or no file can be made.
std::expected<void, std::string> ReplyStream::wait_and_send(iovec* iov, int count) {
  const std::size_t total = bytes_in(iov, count);
  HeldReply held;
  for (;;) {
    auto left = send_available(fd_, iov, count);
    if (!left) return fail(left.error());
    if (*left == 0) return {};
    if (!held.counted() && !held.take(total, /*within_budget=*/total >= spill_bound)) {
      if (spill_.start(iov, count)) return {};
      (void)held.take(total, /*within_budget=*/false);
    }
    (void)wait_fd(fd_, POLLOUT);
  }
}

std::expected<void, std::string> ReplyStream::flush() {
  if (!spill_.active()) return {};
  if (auto drained = spill_.drain(fd_); !drained) return fail(drained.error());
  return {};
}

std::expected<void, std::string> ReplyStream::fail(int err) {
  spill_.close();
  broken_ = true;
  close_ = true;
  write_error_ =
      fmt::format("write tcp {}->{}: write: {}", local_, peer_, errno_text_uncapitalised(err));
  return std::unexpected(write_error_);
}

}  // namespace tally::server
