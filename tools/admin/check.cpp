// check: everything in the file that would make tallyd answer 404 or 500.
#include <iostream>
#include <string>

#include "admin/commands.hpp"
#include "admin/contract.hpp"

namespace tally::admin {

int run_check(const Options& o) {
  auto db = open_existing(o.db, SQLITE_OPEN_READONLY);
  if (!db) return fail(db.error());
  auto problems = all_problems(db->get());
  // The report goes to standard output, where it was asked for; each line about a
  // problem carries the tool's prefix like every other problem the tool prints.
  if (!problems) {
    // A file SQLite cannot read at all fails every route.
    std::cout << "tally-admin: cannot read " << o.db << ": " << problems.error()
              << ": every route answers 500 or 304\n";
    return kFailed;
  }
  for (const auto& line : *problems) std::cout << "tally-admin: " << line << '\n';
  if (problems->empty()) {
    std::cout << "no problems found in " << o.db << '\n';
    return kOk;
  }
  std::cout << "tally-admin: " << problems->size()
            << (problems->size() == 1 ? " problem" : " problems") << " found in " << o.db << '\n';
  return kFailed;
}

}  // namespace tally::admin
