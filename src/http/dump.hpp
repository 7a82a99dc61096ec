#pragma once
// The request head as the fault report shows it.
#include <string>

#include "http/request.hpp"

namespace tally::http {

// The request's head as received, CRLF line ends, ending in an empty line: request line,
// Host (unless absent or the target is absolute), Transfer-Encoding (joined), then every
// other field but Trailer sorted by name, values with CR/LF made blanks and trimmed.
// Authorization, Proxy-Authorization and Cookie lines show "*" as their value.
std::string request_dump(const Request& request);

}  // namespace tally::http
