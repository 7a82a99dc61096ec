#pragma once
// The request head as the fault report shows it.
#include <string>

#include "http/request.hpp"

namespace tally::http {

// The request's head as received, CRLF line ends, ending in an empty line: request line,
// Host (unless absent or the target is absolute), Transfer-Encoding (joined), then every
// other field but Trailer sorted by name, values with CR/LF made blanks and trimmed.
// A field whose name holds "auth", "cookie", "token", "key", "secret", "session" or
// "pass" in any letter case shows "*" as its value. In the request line, a query
// parameter whose name holds one of those words (matched after decoding its "%XX"
// escapes once) keeps its name and "=" and shows "*" as its value; parameters are split
// at "&" and ";", and one without "=" is shown as it is.
std::string request_dump(const Request& request);

}  // namespace tally::http
