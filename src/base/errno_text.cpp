#include "base/errno_text.hpp"

#include <cstring>

#include "base/ascii.hpp"

namespace tally {
namespace {

// strerror_r comes in two shapes depending on the C library's feature macros: the GNU
// one may return a static string instead of filling buf, the XSI one returns a status.
[[maybe_unused]] const char* pick_message(int rc, const char* buf) {
  return rc == 0 ? buf : "unknown error";
}
[[maybe_unused]] const char* pick_message(const char* message, const char*) { return message; }

}  // namespace

std::string errno_text(int err) {
  char buf[256] = {};
  return pick_message(strerror_r(err, buf, sizeof buf), buf);
}

std::string errno_text_uncapitalised(int err) {
  std::string text = errno_text(err);
  if (!text.empty()) text[0] = ascii_lower(text[0]);
  return text;
}

}  // namespace tally
