#include "json/writer.hpp"

#include <array>
#include <charconv>

#include "base/byte_buffer.hpp"
#include "base/utf8.hpp"

namespace tally::json::detail {

namespace {

// Bytes that end a run of text copied as is: those the escape table names and the lead
// bytes of non-ASCII sequences, which must be checked for validity and for U+2028/9.
constexpr std::array<bool, 256> stops_run = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  t['<'] = true;
  t['>'] = true;
  t['&'] = true;
  return t;
}();

constexpr char hex_digits[] = "0123456789abcdef";

template <class Out>
void append_ascii_escape(unsigned char c, Out& out) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: break;
  }
  const char u[6] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 0xF]};
  out.append(u, 6);
}

// U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
bool is_line_or_paragraph_separator(const unsigned char* p, int length) {
  return length == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

}  // namespace

template <class Out>
void write_text(std::string_view text, Out& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.push_back('"');
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    if (!stops_run[p[i]]) {
      ++i;
      continue;
    }
    if (p[i] < 0x80) {
      out.append(text.data() + run, i - run);
      append_ascii_escape(p[i], out);
      run = ++i;
      continue;
    }
    const int length = utf8::sequence_length(p + i, n - i);
    if (length > 0 && !is_line_or_paragraph_separator(p + i, length)) {
      i += static_cast<std::size_t>(length);
      continue;
    }
    out.append(text.data() + run, i - run);
    if (length > 0) {
      out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
    } else {
      // Invalid, or a sequence cut short by the end of the text.
      out.append("\\ufffd");
      ++i;
    }
    run = i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
}

template <class Out>
void write_integer(std::int64_t value, Out& out) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

template void write_text(std::string_view, std::string&);
template void write_text(std::string_view, ByteBuffer&);
template void write_integer(std::int64_t, std::string&);
template void write_integer(std::int64_t, ByteBuffer&);

}  // namespace tally::json::detail
