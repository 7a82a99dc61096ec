#include "store/error.hpp"

#include <cstring>
#include <utility>

namespace tally::store {
namespace {

// strerror_r comes in two shapes depending on the C library's feature macros; both are
// thread-safe, unlike strerror.
[[maybe_unused]] const char* pick_message(int rc, const char* buf) {
  return rc == 0 ? buf : "unknown error";
}
[[maybe_unused]] const char* pick_message(const char* message, const char*) { return message; }

std::string system_message(int err) {
  char buf[256] = {};
  std::string text = pick_message(strerror_r(err, buf, sizeof buf), buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

Error error_from(sqlite3* conn) {
  Error e;
  e.code = sqlite3_errcode(conn);
  e.extended_code = sqlite3_extended_errcode(conn);
  const char* message = sqlite3_errmsg(conn);
  e.text = message != nullptr && *message != '\0' ? message : sqlite3_errstr(e.code);
  bool with_system = e.code == SQLITE_CANTOPEN ||
                     (e.code == SQLITE_IOERR && e.extended_code != SQLITE_IOERR_NOMEM);
  if (with_system) {
    e.text += ": ";
    e.text += system_message(sqlite3_system_errno(conn));
  }
  return e;
}

Error store_error(std::string text) { return Error{0, 0, std::move(text)}; }

}  // namespace tally::store
