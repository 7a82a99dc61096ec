/*
 * Talks HTTP to a local server over a bare socket, so that tests can compare the exact bytes of a
 * reply. Everything received goes through fill into buffer_, and the readers take from there.
 * read_reply waits for the head, parses it, works out where the body ends and removes just that
 * reply, so bytes of a following one stay for the next call. Each read call sets one deadline that
 * all its waits share, and a failure leaves its reason in error_.
 */
#include "support/raw_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "support/loopback.hpp"

namespace tally::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Replies with these statuses end at the blank line, whatever their length fields say.
bool no_body_status(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // 18 digits stay below 10^18, so value cannot overflow 64 bits.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::optional<std::uint64_t> parse_hex(std::string_view text) {
  // 15 hex digits stay below 2^60, so neither value nor the offsets computed from it can wrap.
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

}  // namespace

const std::string* Reply::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    // Names are compared with their case, so a test notices a field spelled differently. The first
    // match wins, and the pointer is valid only as long as fields is unchanged.
    if (n == name) return &v;
  }
  return nullptr;
}

std::size_t Reply::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& field : fields) n += field.first == name ? 1 : 0;
  return n;
}

RawClient::RawClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : fd_(connect_loopback(port)), timeout_(timeout) {
  if (fd_ < 0) error_ = std::strerror(errno);
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE. The
    // kernel may take only part of the bytes; the loop sends the rest.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      error_ = std::string("send: ") + std::strerror(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Waits for one batch of bytes and appends it to buffer_. closed covers both an orderly end and a
// receive error, and once seen it is the answer to every later call; failed means the deadline
// passed.
RawClient::Fill RawClient::fill(Clock::time_point deadline) {
  if (closed_) return Fill::closed;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      error_ = "timed out";
      return Fill::failed;
    }
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline check above ends the loop
    char chunk[65536];
    ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(got));
      return Fill::data;
    }
    closed_ = true;
    error_ = got == 0 ? "closed by server" : std::string("recv: ") + std::strerror(errno);
    return Fill::closed;
  }
}

// head_end includes the CRLF of the last field line, so every line found here has its end. For
// "HTTP/1.1 200 OK", CRLF, "A: b", CRLF, it is 23: the one field starts at 17, its line ends at
// 21, and at becomes 23, which stops the loop.
bool RawClient::parse_head(Reply& reply, std::size_t head_end) const {
  std::string_view head(buffer_.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  reply.status_line = std::string(head.substr(0, line_end));
  if (reply.status_line.size() < 12 || reply.status_line.compare(0, 5, "HTTP/") != 0) return false;
  // The code sits at offsets 9 to 11, after "HTTP/1.1 "; the size check above guarantees they
  // exist.
  auto code = parse_decimal(std::string_view(reply.status_line).substr(9, 3));
  if (!code) return false;
  reply.status = static_cast<int>(*code);
  std::size_t at = line_end + 2;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    std::string_view line = head.substr(at, end - at);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view value = line.substr(colon + 1);
    // Only one space is dropped, so extra spaces remain visible to the test.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    reply.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    at = end + 2;
  }
  return true;
}

// Decodes the chunked body starting at from; gives the offset just past its end, or
// nullopt while it is incomplete.
std::optional<std::size_t> RawClient::chunked_end(Reply& reply, std::size_t from) const {
  // Collected locally because each call starts over from the first chunk; reply.body is set only
  // once the end is found. With from 0 and "5", CRLF, "hello", CRLF, "0", CRLF, CRLF, the data
  // starts at 3, the last chunk's line at 10, the empty line at 13, and the result is 15.
  std::string body;
  std::size_t at = from;
  for (;;) {
    std::size_t line_end = buffer_.find("\r\n", at);
    if (line_end == std::string::npos) return std::nullopt;
    std::string_view line(buffer_.data() + at, line_end - at);
    // Anything after a semicolon is a chunk extension and is not part of the size.
    auto size = parse_hex(line.substr(0, line.find(';')));
    if (!size) return std::nullopt;
    at = line_end + 2;
    if (*size == 0) break;
    if (buffer_.size() < at + *size + 2) return std::nullopt;
    body.append(buffer_, at, *size);
    at += *size + 2;
  }
  // Trailer fields, then the empty line.
  for (;;) {
    std::size_t line_end = buffer_.find("\r\n", at);
    if (line_end == std::string::npos) return std::nullopt;
    bool empty = line_end == at;
    at = line_end + 2;
    if (empty) break;
  }
  reply.body = std::move(body);
  return at;
}

std::optional<Reply> RawClient::read_reply(bool head_request) {
  const auto deadline = Clock::now() + timeout_;
  std::size_t head_end;
  // The buffer may already hold a whole reply from an earlier read, in which case nothing is
  // awaited.
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (fill(deadline) != Fill::data) return std::nullopt;
  }
  Reply reply;
  if (!parse_head(reply, head_end + 2)) {
    error_ = "malformed reply head";
    return std::nullopt;
  }
  const std::size_t body_start = head_end + 4;
  std::size_t end = body_start;
  const std::string* te = reply.field("Transfer-Encoding");
  const std::string* length = reply.field("Content-Length");
  // The order of these cases matters: a reply to HEAD may carry a Content-Length for a body that
  // never comes, and chunked coding takes precedence over a length.
  if (head_request || no_body_status(reply.status)) {
    end = body_start;
  } else if (te && iequals(*te, "chunked")) {
    reply.chunked = true;
    std::optional<std::size_t> found;
    while (!(found = chunked_end(reply, body_start))) {
      if (fill(deadline) != Fill::data) return std::nullopt;
    }
    end = *found;
  } else if (length) {
    auto n = parse_decimal(*length);
    if (!n) {
      error_ = "bad Content-Length";
      return std::nullopt;
    }
    while (buffer_.size() < body_start + *n) {
      if (fill(deadline) != Fill::data) return std::nullopt;
    }
    end = body_start + *n;
    reply.body = buffer_.substr(body_start, *n);
  } else {
    // With neither chunked coding nor a length, only the close of the connection marks the end of
    // the body.
    reply.close_delimited = true;
    for (;;) {
      Fill f = fill(deadline);
      if (f == Fill::closed) break;
      if (f == Fill::failed) return std::nullopt;
    }
    end = buffer_.size();
    reply.body = buffer_.substr(body_start);
  }
  // raw keeps the bytes as sent, chunk sizes included, while body holds the decoded content.
  reply.raw = buffer_.substr(0, end);
  buffer_.erase(0, end);
  return reply;
}

// Leaves the bytes in buffer_, so a read_reply afterwards still sees them.
bool RawClient::read_at_least(std::size_t n) {
  const auto deadline = Clock::now() + timeout_;
  while (buffer_.size() < n) {
    if (fill(deadline) != Fill::data) return false;
  }
  return true;
}

// Also returns bytes left over from earlier reads. A reset counts as a close here, so only a
// timeout gives nullopt.
std::optional<std::string> RawClient::read_until_close() {
  const auto deadline = Clock::now() + timeout_;
  for (;;) {
    Fill f = fill(deadline);
    if (f == Fill::closed) break;
    if (f == Fill::failed) return std::nullopt;
  }
  std::string all = std::move(buffer_);
  buffer_.clear();
  return all;
}

bool RawClient::wait_closed() {
  auto all = read_until_close();
  return all.has_value();
}

void RawClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

void RawClient::abort() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close drop unsent data and reset the connection instead of
  // ending it in order.
  linger hard{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd_);
  // Keeps the destructor from closing the same number again, which might by then belong to another
  // descriptor.
  fd_ = -1;
  closed_ = true;
}

bool is_imf_fixdate(std::string_view t) {
  static constexpr std::string_view days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The fixed length comes first, since the checks below index t directly. They test the form
  // only: any two digits pass as a day.
  if (t.size() != 29) return false;
  auto one_of = [](std::string_view s, const auto& names) {
    for (std::string_view n : names) {
      if (s == n) return true;
    }
    return false;
  };
  auto digits = [&](std::size_t at, std::size_t n) {
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
    }
    return true;
  };
  return one_of(t.substr(0, 3), days) && t.substr(3, 2) == ", " && digits(5, 2) && t[7] == ' ' &&
         one_of(t.substr(8, 3), months) && t[11] == ' ' && digits(12, 4) && t[16] == ' ' &&
         digits(17, 2) && t[19] == ':' && digits(20, 2) && t[22] == ':' && digits(23, 2) &&
         t.substr(25) == " GMT";
}

std::string mask_date(std::string_view raw) {
  std::string out;
  constexpr std::string_view key = "\r\nDate: ";
  std::size_t at = 0;
  for (;;) {
    std::size_t found = raw.find(key, at);
    if (found == std::string_view::npos) break;
    std::size_t value_at = found + key.size();
    out.append(raw.substr(at, value_at - at));
    at = value_at;
    // A value in another form is left as it is, so a comparison with the expected bytes shows it.
    if (is_imf_fixdate(raw.substr(value_at, 29))) {
      out += "<date>";
      at += 29;
    }
  }
  out.append(raw.substr(at));
  return out;
}

std::string round_trip(std::uint16_t port, std::string_view request,
                       std::chrono::milliseconds timeout) {
  RawClient client(port, timeout);
  if (!client.send(request)) return {};
  // The reader has to know about HEAD, or it would wait for a body that the length field
  // announces.
  auto reply = client.read_reply(request.starts_with("HEAD "));
  return reply ? mask_date(reply->raw) : std::string();
}

}  // namespace tally::testing
