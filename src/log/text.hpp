#pragma once
// Building blocks shared by the console writers: local time stamps, UTF-8 stepping,
// character-counted padding and the printable-character test. Everything appends to a
// caller's buffer so that a whole line is formed in one string and written once.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tally::log {

// Appends the local date and time of `when`: "2006/01/02 15:04:05" for the server's own
// lines and the fault report, "2006/01/02 - 15:04:05" for the request log line and the
// recovery heading. Thread-safe (localtime_r, with a per-thread cache of the last second).
void append_server_stamp(std::string& out, std::chrono::system_clock::time_point when);
void append_log_stamp(std::string& out, std::chrono::system_clock::time_point when);

// Appends the duration form (see format_duration in log/mode.hpp).
void append_duration(std::string& out, std::chrono::nanoseconds duration);

struct Rune {
  char32_t code;     // the decoded character; meaningless when !valid
  std::size_t size;  // bytes consumed: 1 to 4, always 1 for an invalid byte
  bool valid;
};

// Decodes the character starting at s[i] (i < s.size()). Overlong forms, surrogates,
// values above U+10FFFF and cut-off sequences are invalid and consume exactly one byte.
Rune decode_rune(std::string_view s, std::size_t i);

// The number of characters in s, each invalid byte counting as one.
std::size_t rune_count(std::string_view s);

// Appends s padded with blanks to at least `width` characters; never cuts s.
void append_right(std::string& out, std::string_view s, std::size_t width);
void append_left(std::string& out, std::string_view s, std::size_t width);

// Letters, marks, numbers, punctuation, symbols (Unicode general categories L, M, N, P,
// S) and U+0020. Every other space separator, control, format character, surrogate,
// private-use and unassigned code point is not printable.
bool is_printable(char32_t code);

}  // namespace tally::log
