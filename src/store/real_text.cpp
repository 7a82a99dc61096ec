#include "store/real_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tally::store {
namespace {

std::string_view copy_out(std::string_view text, char (&buf)[real_text_capacity]) {
  std::memcpy(buf, text.data(), text.size());
  return {buf, text.size()};
}

}  // namespace

std::string_view shortest_real_text(double value, char (&buf)[real_text_capacity]) {
  if (std::isnan(value)) return copy_out("NaN", buf);
  if (std::isinf(value)) return copy_out(value > 0 ? "+Inf" : "-Inf", buf);

  // Scientific shortest round-trip gives exactly the digits and the exponent we need;
  // its own layout ("d.ddde±XX", at least two exponent digits) is already the exponent
  // form, so only the plain range is rebuilt.
  char sci[real_text_capacity];
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));
  std::size_t e_pos = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e_pos + (text[e_pos + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  if (exponent < -4 || exponent > 5) return copy_out(text, buf);

  bool negative = text.front() == '-';
  char digits[20];
  std::size_t n_digits = 0;
  for (char c : text.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0))) {
    if (c != '.') digits[n_digits++] = c;
  }

  char* out = buf;
  if (negative) *out++ = '-';
  if (exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    for (int i = -1; i > exponent; --i) *out++ = '0';
    std::memcpy(out, digits, n_digits);
    out += n_digits;
    return {buf, static_cast<std::size_t>(out - buf)};
  }
  auto int_len = static_cast<std::size_t>(exponent) + 1;
  for (std::size_t i = 0; i < int_len; ++i) *out++ = i < n_digits ? digits[i] : '0';
  if (n_digits > int_len) {
    *out++ = '.';
    std::memcpy(out, digits + int_len, n_digits - int_len);
    out += n_digits - int_len;
  }
  return {buf, static_cast<std::size_t>(out - buf)};
}

}  // namespace tally::store
