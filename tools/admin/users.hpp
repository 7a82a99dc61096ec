#pragma once
// Helpers shared by the subcommands that write users.
#include <cstdint>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "admin/sqlite.hpp"

namespace tally::admin {

Result<void> insert_user(sqlite3* db, std::string_view name, std::string_view hash,
                         std::int64_t uid, std::string_view role);

// text with backslashes and control bytes written as \xNN, so that a name cannot break
// a line of output or play tricks on a terminal.
std::string printable(std::string_view text);

// What check and list-users say of a user whose stored hash lies beyond the cost bound
// that login accepts: that it never matches, and the way out. name as printable gives it.
std::string beyond_bound_text(const std::string& name);

}  // namespace tally::admin
