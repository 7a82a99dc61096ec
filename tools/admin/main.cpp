// tally-admin: creates, checks, backs up and restores a tally database and manages its
// users. It talks to SQLite directly; the service's data store is not involved, so the
// tool also works while tallyd is stopped or not built.
#include <iostream>
#include <string>
#include <vector>

#include "admin/cli.hpp"
#include "admin/commands.hpp"
#include "admin/schema.hpp"

namespace tally::admin {

int fail(const std::string& message) {
  std::cerr << "tally-admin: " << message << '\n';
  return kFailed;
}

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
    case Command::kSchema:
      std::cout << kSchema;
      return kOk;
    case Command::kHelp:
      std::cout << kUsage;
      return kOk;
  }
  return kFailed;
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
  return dispatch(*options);
}
