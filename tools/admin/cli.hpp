#pragma once
// tally-admin's command line: which subcommand, its argument and its options.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/sqlite.hpp"
#include "store/store.hpp"

namespace tally::admin {

enum class Command {
  kInit,
  kAddUser,
  kListUsers,
  kSetPassword,
  kRemoveUser,
  kHashPasswords,
  kBackup,
  kRestore,
  kCheck,
  kSchema,
  kHelp,
  kVersion,
};

struct Options {
  Command command = Command::kHelp;
  std::string db = store::database_path;
  std::optional<std::string> argument;  // NAME or FILE, for the commands that take one
  bool demo = false;
  bool force = false;  // do what would otherwise be refused as harmful
  std::string journal = "wal";
  std::optional<std::string> role;
  std::optional<std::int64_t> uid;

  // Every member compared, so that a test of the parser follows a new one.
  bool operator==(const Options&) const = default;
};

extern const std::string kUsage;
// "tally-admin 0.1.0" and a line feed.
extern const std::string_view kVersionText;

// The options that args (without the program name) ask for, or why they are wrong.
Result<Options> parse_options(const std::vector<std::string>& args);

}  // namespace tally::admin
