#pragma once
// The Date field of replies in the IMF-fixdate form of RFC 9110 §5.6.7.
#include <cstddef>
#include <ctime>
#include <string>

namespace tally::http {

inline constexpr std::size_t http_date_length = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"

// Writes the IMF-fixdate of t (seconds since the epoch, UTC) into out; no terminator.
void format_http_date(std::time_t t, char (&out)[http_date_length]);

// Appends the current time's IMF-fixdate. The text is formatted at most once per second
// and shared by all threads through a lock-free cache; safe to call from any thread.
void append_http_date(std::string& out);

}  // namespace tally::http
