#pragma once
// Small text tests on header field values that the server makes while framing.
#include <string_view>

#include "base/ascii.hpp"

namespace tally::server {

// True when the comma-separated list value holds token, compared without regard to case
// (RFC 9110 §5.6.1 lists, as in Connection).
inline bool has_token(std::string_view value, std::string_view token) {
  for (;;) {
    const std::size_t comma = value.find(',');
    if (equals_ignoring_case(trim_blanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace tally::server
