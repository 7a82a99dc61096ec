/*
 * Builds the store's Error values, either from what a SQLite connection last reported or from a
 * text of the store's own.
 */
#include "store/error.hpp"

#include <utility>

#include "base/errno_text.hpp"

namespace tally::store {

Error error_from(sqlite3* conn) {
  Error e;
  e.code = sqlite3_errcode(conn);
  e.extended_code = sqlite3_extended_errcode(conn);
  const char* message = sqlite3_errmsg(conn);
  e.text = message != nullptr && *message != '\0' ? message : sqlite3_errstr(e.code);
  // SQLITE_IOERR_NOMEM means memory ran out, so a system error number would not explain it.
  bool with_system = e.code == SQLITE_CANTOPEN ||
                     (e.code == SQLITE_IOERR && e.extended_code != SQLITE_IOERR_NOMEM);
  if (with_system) {
    // In lower case, as SQLite's own texts are.
    e.text += ": ";
    e.text += errno_text_uncapitalised(sqlite3_system_errno(conn));
  }
  return e;
}

Error store_error(std::string text) { return Error{0, 0, std::move(text), Error::Origin::store}; }

}  // namespace tally::store
