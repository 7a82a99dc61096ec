/*
 * Forms the request log line by appending to a caller's string, and does no writing itself.
 * format_log_line puts padded columns between optional colour sequences, then passes the path and
 * the masked query through the escaper that quote_text also uses. The escaper walks the text
 * character by character, so that control bytes in a request cannot break the line or reach the
 * terminal raw.
 */
#include "log/request_line.hpp"

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "base/secret_names.hpp"
#include "log/text.hpp"

namespace tally::log {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Emits exactly `digits` hex digits, highest first, keeping leading zeros: value 0xAD with 4
// digits is shifted by 12, 8, 4 and 0 and gives "00ad".
void append_hex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += hex_digits[(value >> shift) & 0xF];
}

// The escape for a character that cannot stand for itself, or nullptr.
const char* short_escape(char32_t code) {
  switch (code) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\v': return "\\v";
    default: return nullptr;
  }
}

// The order of the tests matters: quote and backslash are printable, so they must be caught before
// the printable test. `bytes` is the character's original encoding, copied as it stands.
void append_escaped_rune(std::string& out, std::string_view bytes, char32_t code) {
  if (code == '"' || code == '\\') {
    out += '\\';
    out += static_cast<char>(code);
  } else if (is_printable(code)) {
    out += bytes;
  } else if (const char* e = short_escape(code)) {
    out += e;
  } else if (code < 0x20 || code == 0x7F) {
    append_hex(out, "\\x", code, 2);
  } else if (code < 0x10000) {
    append_hex(out, "\\u", code, 4);
  } else {
    append_hex(out, "\\U", code, 8);
  }
}

// The escaped characters of text, without the surrounding quotes.
void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {  // the common case, unchanged
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const Rune r = decode_rune(text, i);
    if (r.valid) {
      append_escaped_rune(out, text.substr(i, r.size), r.code);
    } else {
      append_hex(out, "\\x", b, 2);
    }
    // An invalid byte has size 1, so the walk resumes at the very next byte and a valid character
    // after it is still recognised.
    i += r.size;
  }
}

}  // namespace

bool decide_colour() {
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  termios attributes{};
  // tcgetattr succeeds only on a terminal, so output sent to a file or pipe gets no colour.
  return ::tcgetattr(STDOUT_FILENO, &attributes) == 0;
}

std::string_view status_colour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  // Takes everything outside 200 to 499, including statuses below 200.
  return "\x1b[97;41m";
}

std::string_view method_colour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  // An unlisted or differently cased method gets the reset sequence, so its column stays
  // uncoloured.
  return colour_reset;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text);
  out += '"';
}

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

void format_log_line(const LogEntry& entry, bool colour, std::string& out) {
  using std::chrono::seconds;
  const std::string_view reset = colour ? colour_reset : std::string_view{};
  auto latency = entry.latency;
  // 90.7 s becomes 90 s and prints as "1m30s"; exactly 60 s is left alone.
  if (latency > seconds(60)) latency = std::chrono::floor<seconds>(latency);

  out.reserve(out.size() + 96 + entry.path.size() + entry.query.size());
  out += "[TALLY] ";
  append_log_stamp(out, entry.when);
  out += " |";
  if (colour) out += status_colour(entry.status);
  out += ' ';
  const fmt::format_int status_text(entry.status);
  // The colour sequences are appended outside the padded fields, so they never count towards a
  // column's width.
  append_right(out, {status_text.data(), status_text.size()}, 3);
  out += ' ';
  out += reset;
  out += "| ";
  std::string duration;  // small enough to stay in the string's own buffer
  append_duration(duration, latency);
  append_right(out, duration, 13);
  out += " | ";
  append_right(out, entry.client, 15);
  out += " |";
  if (colour) out += method_colour(entry.method);
  out += ' ';
  append_left(out, entry.method, 7);
  out += ' ';
  out += reset;
  out += " \"";
  append_escaped(out, entry.path);
  if (!entry.query.empty()) {
    out += '?';
    // Masked before it is escaped, so that a name is judged by its own bytes.
    std::string masked;
    masked.reserve(entry.query.size());
    append_masked_query(masked, entry.query);
    append_escaped(out, masked);
  }
  out += "\"\n";
  for (std::size_t i = 0; i < entry.errors.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "Error #{:02}: {}\n", i + 1, entry.errors[i]);
  }
}

}  // namespace tally::log
