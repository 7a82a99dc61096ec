#pragma once
// Failures as the store reports them: taken from a SQLite connection, or the store's own.
#include <string>

#include <sqlite3.h>

#include "store/store.hpp"

namespace tally::store {

// The connection's current failure: sqlite3_errcode, sqlite3_extended_errcode and
// sqlite3_errmsg (sqlite3_errstr of the code when the message is empty). For
// SQLITE_CANTOPEN, and SQLITE_IOERR other than SQLITE_IOERR_NOMEM, the text goes on
// with ": " and the system's description of sqlite3_system_errno, first letter in lower
// case. conn may be null (SQLite then reports running out of memory).
Error error_from(sqlite3* conn);

// A failure of the store itself (origin store, code 0).
Error store_error(std::string text);

}  // namespace tally::store
