#pragma once
// What tallyd needs of a database file, checked the way tallyd would meet it. Each
// function gives one line per problem, saying what is wrong and how the service then
// answers; an empty list means nothing of that kind is wrong. A failure means the file
// could not be examined at all (not a database, locked for longer than the timeout).
#include <string>
#include <vector>

#include <sqlite3.h>

#include <initializer_list>

#include "admin/sqlite.hpp"

namespace tally::admin {

using Problems = std::vector<std::string>;

// PRAGMA integrity_check's findings.
Result<Problems> integrity_problems(sqlite3* db);

// The three tables: present, exactly as many columns as the service reads, the columns
// that its SQL names at their places, no declared type that turns an integer column's
// values into something an integer field refuses, and a task id that SQLite assigns.
Result<Problems> structure_problems(sqlite3* db);

// Every row of each table whose structure is right, read as the service reads it: a
// NULL or a value that does not convert fails the row. Grouped by column and reason.
Result<Problems> row_problems(sqlite3* db);

// Users whose stored hash lies outside the bound that login accepts, so that it never
// matches; each line names the way out (set-password).
Result<Problems> hash_problems(sqlite3* db);

using ProblemFinder = Result<Problems> (*)(sqlite3* db);

// The problems each finder reports, in the finders' order; the first failure to read.
Result<Problems> problems_found(sqlite3* db, std::initializer_list<ProblemFinder> finders);

// Every problem of the kinds above, in the order an operator would fix them: what check
// reports.
Result<Problems> all_problems(sqlite3* db);

}  // namespace tally::admin
