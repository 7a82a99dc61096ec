#pragma once
#include <cstddef>
#include <expected>
#include <string>

namespace tally::http {

// The request body, read lazily. read() copies up to cap bytes into dst and gives the
// count, 0 at the end of the body, or the failure's text when reading the connection
// fails. The first read of a request that expects "100-continue" sends the interim reply.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual std::expected<std::size_t, std::string> read(char* dst, std::size_t cap) = 0;
};

}  // namespace tally::http
