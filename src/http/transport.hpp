#pragma once
// The interface through which a reply leaves: the pipeline's reply writer drives it, the
// server implements it over a socket.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace tally::http {

// The server's side of one reply. start() is called exactly once, when the reply writer
// sends its header, with the status and a snapshot of the header fields present then;
// write() hands body bytes over and gives the count accepted or the failure's text;
// flush() waits until they are sent.
// The server decides framing (Content-Length or chunked) and sniffs a missing type.
class ReplyTransport {
 public:
  virtual ~ReplyTransport() = default;
  virtual void start(int status, const Headers& snapshot) = 0;
  virtual std::expected<std::size_t, std::string> write(std::string_view bytes) = 0;
  // Sends what write() accepted but has not yet sent (a transport may let a large write
  // return before its client has read it); gives the failure's text when that fails.
  virtual std::expected<void, std::string> flush() { return {}; }
};

}  // namespace tally::http
