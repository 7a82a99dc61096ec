// tally-admin: creates, checks, backs up and restores a tally database and manages its
// users. It opens the file with SQLite itself, beside a running tallyd or without one,
// and takes from the store the reading rules, the busy time-out and the default path.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "admin/cli.hpp"
#include "admin/commands.hpp"
#include "admin/schema.hpp"

namespace tally::admin {
namespace {

int dispatch(const Options& o) {
  switch (o.command) {
    case Command::kInit: return run_init(o);
    case Command::kAddUser: return run_add_user(o);
    case Command::kSetPassword: return run_set_password(o);
    case Command::kRemoveUser: return run_remove_user(o);
    case Command::kListUsers: return run_list_users(o);
    case Command::kHashPasswords: return run_hash_passwords(o);
    case Command::kBackup: return run_backup(o);
    case Command::kRestore: return run_restore(o);
    case Command::kCheck: return run_check(o);
    case Command::kSchema: std::cout << kSchema; return kOk;
    case Command::kHelp: std::cout << kUsage; return kOk;
    case Command::kVersion: std::cout << kVersionText; return kOk;
  }
  return kFailed;
}

// A wait for tallyd's writers that an operator would notice is said once, at the end,
// so that a slow command is not taken for a hung one next time.
void report_lock_wait() {
  const LockWaitRecord& wait = longest_lock_wait();
  if (wait.longest <= std::chrono::seconds(1)) return;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f",
                std::chrono::duration<double>(wait.longest).count());
  std::cerr << "tally-admin: waited " << seconds << " s for the write lock on " << wait.file
            << '\n';
}

}  // namespace
}  // namespace tally::admin

int main(int argc, char** argv) {
  using namespace tally::admin;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = parse_options(args);
  if (!options) {
    std::cerr << "tally-admin: " << options.error() << "\n\n" << kUsage;
    return kBadUsage;
  }
  const int status = dispatch(*options);
  report_lock_wait();
  return status;
}
