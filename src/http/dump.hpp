#pragma once
// The request head as the fault report shows it.
#include <string>

#include "http/request.hpp"

namespace tally::http {

// The request's head as received, CRLF line ends, ending in an empty line: request line,
// Host (unless absent or the target is absolute), Transfer-Encoding (joined), then every
// other field but Trailer sorted by name, values with CR/LF made blanks and trimmed.
// A field whose name names a secret (base/secret_names.hpp) shows "*" as its value; so
// does, in the request line, a query parameter whose name names one, keeping its name
// and "=". Parameters are split at "&" and ";", and one without "=" is shown as it is.
std::string request_dump(const Request& request);

}  // namespace tally::http
