/*
 * Turns the program's arguments into one Options value, or into a message saying why they are
 * wrong. A table with one row per command word drives the parse: the first argument picks the row,
 * and the row decides whether a positional argument is taken and which options are accepted. The
 * remaining arguments are applied left to right to the same Options, and what the command cannot
 * do without is checked last, so options may stand before or after the positional argument. No
 * database is opened here.
 */
#include "admin/cli.hpp"

#include <algorithm>
#include <charconv>

namespace tally::admin {

// The default path is the constant that Options::db starts from, so the help follows a change of
// it. count() drops the unit, so kLockWait has to stay a duration in seconds for the "s" in the
// text to be true.
const std::string kUsage =
    "usage: tally-admin init [--demo] [--journal wal|delete] [--db PATH]\n"
    "       tally-admin add-user NAME --role ROLE [--uid N] [--force] [--db PATH]\n"
    "       tally-admin set-password NAME [--uid N] [--force] [--db PATH]\n"
    "       tally-admin remove-user NAME [--uid N] [--force] [--db PATH]\n"
    "       tally-admin list-users [--db PATH]\n"
    "       tally-admin hash-passwords [--db PATH]\n"
    "       tally-admin backup FILE [--force] [--db PATH]\n"
    "       tally-admin restore FILE [--force] [--db PATH]\n"
    "       tally-admin check [--db PATH]\n"
    "       tally-admin schema\n"
    "       tally-admin --help | --version\n"
    "\n"
    "init            create the database and its tables, in a new file or in one that holds\n"
    "                no tables yet; a file whose tables are right is left alone, one whose\n"
    "                tables differ is refused. --demo also adds three tasks and the user\n"
    "                demo (password demo); --journal chooses the journal mode (default wal)\n"
    "add-user        add a user; the password is read as one line from standard input\n"
    "                (not echoed on a terminal); the uid defaults to the largest one plus 1.\n"
    "                A taken uid, a negative one, an empty name or role needs --force\n"
    "set-password    replace a user's password with a hash of one line of standard input;\n"
    "                when several users have the name, --uid says which, or --force\n"
    "                sets them all\n"
    "remove-user     remove the user of that name; when several users have it, --uid says\n"
    "                which, or --force removes them all\n"
    "list-users      print each user's name, uid, role and whether the password is hashed\n"
    "hash-passwords  replace every plain-text password with a hash of it\n"
    "backup          write a consistent copy of the database to FILE, a new file (--force\n"
    "                replaces an existing one, keeping its owner and mode)\n"
    "restore         check FILE, then put its contents in place of the database's, keeping\n"
    "                the database's owner and mode; a FILE with rows or hashes that check\n"
    "                reports needs --force\n"
    "check           print what would make the service answer 404 or 500; exit 1 if any\n"
    "schema          print the SQL that init runs\n"
    "\n"
    "Every command is safe while tallyd runs: it waits up to " +
    std::to_string(kLockWait.count()) + " s for tallyd's writers.\nPATH defaults to " +
    store::database_path + ".\n";

// The literals are joined at compile time, so TALLY_VERSION must expand to a string literal; the
// view then points at static storage and stays valid for the whole run.
const std::string_view kVersionText = "tally-admin " TALLY_VERSION "\n";

namespace {

// One accepted first word and what may follow it. An option that is not in options is refused for
// that command even though apply_value knows it: list-users --uid 3 fails as an unknown option.
struct CommandForm {
  std::string_view word;
  Command command;
  const char* argument;  // "NAME", "FILE" or nullptr
  std::vector<std::string_view> options;
};

// Aliases are rows of their own with the same Command. The table lives until the program ends, so
// parse_options can hold an iterator into it.
const std::vector<CommandForm>& commands() {
  static const std::vector<CommandForm> forms = {
      {"init", Command::kInit, nullptr, {"--db", "--demo", "--journal"}},
      {"add-user", Command::kAddUser, "NAME", {"--db", "--role", "--uid", "--force"}},
      {"set-password", Command::kSetPassword, "NAME", {"--db", "--uid", "--force"}},
      {"remove-user", Command::kRemoveUser, "NAME", {"--db", "--uid", "--force"}},
      {"list-users", Command::kListUsers, nullptr, {"--db"}},
      {"hash-passwords", Command::kHashPasswords, nullptr, {"--db"}},
      {"backup", Command::kBackup, "FILE", {"--db", "--force"}},
      {"restore", Command::kRestore, "FILE", {"--db", "--force"}},
      {"check", Command::kCheck, nullptr, {"--db"}},
      {"schema", Command::kSchema, nullptr, {}},
      {"help", Command::kHelp, nullptr, {}},
      {"--help", Command::kHelp, nullptr, {}},
      {"-h", Command::kHelp, nullptr, {}},
      {"version", Command::kVersion, nullptr, {}},
      {"--version", Command::kVersion, nullptr, {}},
  };
  return forms;
}

// The whole text must be one decimal number: from_chars skips no blanks and takes no plus sign,
// and the comparison with end refuses a tail, so "12x" gives nothing. A number beyond 64 bits sets
// ec and gives nothing too, while "-5" is accepted.
std::optional<std::int64_t> parse_int64(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Relies on apply_argument having matched the option against the command's row. An option with no
// branch here would have its value dropped and still succeed, so a new one needs both a table
// entry and a branch. A repeated option overwrites the earlier value.
Result<void> apply_value(Options& o, std::string_view option, const std::string& value) {
  if (option == "--db") {
    o.db = value;
  } else if (option == "--role") {
    o.role = value;
  } else if (option == "--journal") {
    if (value != "wal" && value != "delete")
      return Failed("--journal needs wal or delete, not: " + value);
    o.journal = value;
  } else if (option == "--uid") {
    o.uid = parse_int64(value);
    if (!o.uid) return Failed("--uid needs an integer, not: " + value);
  }
  return {};
}

// Applies the option or positional argument at args[i]; advances i past a value it takes.
Result<void> apply_argument(Options& o, const CommandForm& form,
                            const std::vector<std::string>& args, std::size_t& i) {
  const std::string& arg = args[i];
  // Only two dashes mark an option, so "-x" is taken as a positional argument, and a NAME or FILE
  // beginning with "--" cannot be given. The whole word is compared, which makes "--uid=7" an
  // unknown option.
  if (arg.starts_with("--")) {
    if (std::find(form.options.begin(), form.options.end(), arg) == form.options.end()) {
      return Failed("unknown option: " + arg);
    }
    if (arg == "--demo" || arg == "--force") {
      (arg == "--demo" ? o.demo : o.force) = true;
      return {};
    }
    if (i + 1 == args.size()) return Failed(arg + " needs a value");
    // The next word is the value whatever it looks like: "--db --force" sets the path to
    // "--force".
    return apply_value(o, arg, args[++i]);
  }
  // Refuses an argument to a command that takes none, and a second one to a command that takes
  // one.
  if (form.argument == nullptr || o.argument) return Failed("unexpected argument: " + arg);
  o.argument = arg;
  return {};
}

// Runs after the last argument, because only then is an absent argument or role known to be
// missing rather than still to come.
Result<void> check_required(const Options& o, const CommandForm& form) {
  if (form.argument && !o.argument) {
    return Failed(std::string(form.word) + " needs a " + form.argument);
  }
  // An empty NAME may be a user's (add-user --force makes one); an empty FILE is no file.
  if (form.argument && std::string_view(form.argument) == "FILE" && o.argument->empty()) {
    return Failed(std::string(form.word) + " needs a " + form.argument + ", not an empty one");
  }
  if (o.command == Command::kAddUser && !o.role) return Failed("add-user needs --role ROLE");
  if (o.db.empty()) return Failed("--db needs a non-empty PATH");
  return {};
}

}  // namespace

Result<Options> parse_options(const std::vector<std::string>& args) {
  if (args.empty()) return Failed("no command given");
  const auto& forms = commands();
  const auto form = std::find_if(forms.begin(), forms.end(),
                                 [&](const CommandForm& s) { return s.word == args[0]; });
  if (form == forms.end()) return Failed("unknown command: " + args[0]);
  Options o;
  o.command = form->command;
  // The index is shared with apply_argument, which moves it past a value. For add-user ann --uid 7
  // --role x, index 1 stores ann, index 2 takes the 7 at index 3, and the loop goes on at 4. The
  // first error ends the parse.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (auto applied = apply_argument(o, *form, args, i); !applied) return Failed(applied.error());
  }
  if (auto complete = check_required(o, *form); !complete) return Failed(complete.error());
  return o;
}

}  // namespace tally::admin
