#pragma once
// One function per subcommand. Each prints its report to standard output and its
// failure, prefixed "tally-admin: ", to standard error, and gives the exit status.
#include <string>

#include "admin/cli.hpp"

namespace tally::admin {

enum Exit : int { kOk = 0, kFailed = 1, kBadUsage = 2 };

// Prints "tally-admin: " and each line of message to standard error; gives kFailed.
int fail(const std::string& message);
// For a failure SQLite gave while using the database at o.db: says which file, and the
// next step for the failures whose cause an operator can mend.
int fail_db(const Options& o, const std::string& error);

int run_init(const Options& o);
int run_add_user(const Options& o);
int run_set_password(const Options& o);
int run_remove_user(const Options& o);
int run_list_users(const Options& o);
int run_hash_passwords(const Options& o);
int run_backup(const Options& o);
int run_restore(const Options& o);
int run_check(const Options& o);

}  // namespace tally::admin
