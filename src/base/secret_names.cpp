#include "base/secret_names.hpp"

#include <algorithm>
#include <iterator>

#include "base/ascii.hpp"

namespace tally {
namespace {

// Substrings, so that "X-Api-Key", "password" and "X-Csrf-Token" are all caught; a name
// that merely happens to hold one (Accept-Encoding holds "code") loses its value in the
// log too, which costs a diagnosis detail and never a secret.
constexpr std::string_view secret_words[] = {
    "auth", "cookie", "token",  "key",  "secret", "session", "pass", "pwd",    "credential",
    "jwt",  "sig",    "bearer", "csrf", "xsrf",   "otp",     "pin",  "access", "code"};

// Decodes the escape that ends out, if the last three bytes form one; gives whether it
// did.
bool decode_tail(std::string& out) {
  const std::size_t n = out.size();
  if (n < 3 || out[n - 3] != '%') return false;
  const int hi = hex_value(static_cast<unsigned char>(out[n - 2]));
  const int lo = hex_value(static_cast<unsigned char>(out[n - 1]));
  if (hi < 0 || lo < 0) return false;
  out.resize(n - 3);
  out += static_cast<char>(hi * 16 + lo);
  return true;
}

}  // namespace

// Decoding in passes until a pass changes nothing can take a pass per level of escaping,
// which a long name makes quadratic. Here each byte is appended once, and a decoded byte
// that completes an escape with the bytes before it is decoded at once: every decode
// shortens the output by two, so the work is linear, and the result is the one the
// passes reach (a test compares the two).
std::string fully_decoded(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    out += c;
    while (decode_tail(out)) {
    }
  }
  return out;
}

bool names_a_secret(std::string_view name) {
  const std::string lower = ascii_lowered(fully_decoded(name));
  return std::any_of(std::begin(secret_words), std::end(secret_words),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

void append_masked_query(std::string& out, std::string_view query) {
  while (true) {
    const std::size_t end = query.find_first_of("&;");
    const std::string_view parameter = query.substr(0, end);
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && names_a_secret(parameter.substr(0, equals))) {
      out += parameter.substr(0, equals + 1);
      out += '*';
    } else {
      out += parameter;
    }
    if (end == std::string_view::npos) return;
    out += query[end];
    query.remove_prefix(end + 1);
  }
}

}  // namespace tally
