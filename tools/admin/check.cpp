// check: everything in the file that would make tallyd answer 404 or 500.
#include <iostream>
#include <string>

#include "admin/commands.hpp"
#include "admin/contract.hpp"

namespace tally::admin {
namespace {

// The problems of every kind, in the order an operator would fix them.
Result<Problems> all_problems(sqlite3* db) {
  Problems all;
  for (auto find : {integrity_problems, structure_problems, row_problems, hash_problems}) {
    auto found = find(db);
    if (!found) return Error(found.error());
    all.insert(all.end(), found->begin(), found->end());
  }
  return all;
}

}  // namespace

int run_check(const Options& o) {
  auto db = open_existing(o.db, SQLITE_OPEN_READONLY);
  if (!db) return fail(db.error());
  auto problems = all_problems(db->get());
  if (!problems) {
    // A file SQLite cannot read at all fails every route.
    std::cout << "cannot read " << o.db << ": " << problems.error()
              << ": every route answers 500 or 304\n";
    return kFailed;
  }
  for (const auto& line : *problems) std::cout << line << '\n';
  if (problems->empty()) {
    std::cout << "no problems found in " << o.db << '\n';
    return kOk;
  }
  std::cout << problems->size() << (problems->size() == 1 ? " problem" : " problems")
            << " found in " << o.db << '\n';
  return kFailed;
}

}  // namespace tally::admin
