#pragma once
// A raw-socket HTTP client for network tests: it sends exact bytes to 127.0.0.1 and
// reads replies back byte for byte. Every wait is bounded by the client's time-out, so a
// server that misbehaves fails a test instead of hanging it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tally::testing {

struct Reply {
  std::string raw;          // the reply's exact bytes, status line through end of body
  std::string status_line;  // without its CRLF
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // as sent, in order
  std::string body;                                         // the payload, chunk framing removed
  bool chunked = false;
  bool close_delimited = false;  // the body ended when the server closed

  // The value of the first field with exactly this name, or nullptr.
  const std::string* field(std::string_view name) const;
  // How many fields carry exactly this name.
  std::size_t count(std::string_view name) const;
};

class RawClient {
 public:
  // Connects at once; connected() tells whether that worked.
  explicit RawClient(std::uint16_t port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends every byte; false when the connection fails.
  bool send(std::string_view bytes);
  // Reads one reply. The body is framed by Transfer-Encoding, Content-Length or the
  // server's close; a reply to HEAD (head_request) and 1xx, 204 and 304 replies have
  // none. Bytes after the reply stay buffered for the next call. nullopt when the reply
  // is incomplete at the time-out or when the connection ends; error() says which.
  std::optional<Reply> read_reply(bool head_request = false);
  // Waits until at least n bytes have arrived (they stay buffered); false when the
  // time-out passes or the connection ends first.
  bool read_at_least(std::size_t n);
  // Everything still buffered plus all that arrives until the server closes. nullopt
  // when the time-out passes first.
  std::optional<std::string> read_until_close();
  // True when the server closed the connection (end of stream or reset) within the
  // time-out; bytes arriving before that are dropped.
  bool wait_closed();
  // Stops our direction; the server sees the end of the stream.
  void shutdown_write();
  // Closes with a reset, as a client that dies does.
  void abort();

  const std::string& error() const { return error_; }

 private:
  enum class Fill { data, closed, failed };
  Fill fill(std::chrono::steady_clock::time_point deadline);
  bool parse_head(Reply& reply, std::size_t head_end) const;
  std::optional<std::size_t> chunked_end(Reply& reply, std::size_t from) const;

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
  bool closed_ = false;
  std::string error_;
};

// Sends request on a connection of its own to 127.0.0.1:port and reads one reply (with no
// body when the request is a HEAD); the reply's exact bytes with the Date masked, or ""
// when no complete reply came within timeout.
std::string round_trip(std::uint16_t port, std::string_view request,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

// True when text is an IMF-fixdate such as "Sun, 06 Nov 1994 08:49:37 GMT".
bool is_imf_fixdate(std::string_view text);
// raw with the value of every "Date" field that is an IMF-fixdate replaced by "<date>";
// a value of any other form is left as it is, so an exact comparison catches it.
std::string mask_date(std::string_view raw);

}  // namespace tally::testing
