// tally-admin: creates a tally database, optionally with demo data, and adds users with
// hashed passwords. It talks to SQLite directly; the service's data store is not
// involved, so the tool also works while tallyd is stopped or not built.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sqlite3.h>

#include "auth/password.hpp"

namespace {

namespace fs = std::filesystem;

// Kept byte for byte equal to db/schema.sql (a test compares them), so that the binary
// needs no file at run time.
constexpr std::string_view kSchema =
    R"sql(-- The three tables of a tally database. tallyd reads rows with SELECT * and maps the
-- columns by position, so each table keeps exactly these columns, in this order.
-- users.password holds a yescrypt, bcrypt or SHA-512-crypt hash string (tally-admin
-- writes yescrypt) or, for any other text, the password itself.
CREATE TABLE users (name TEXT, password TEXT, uid INTEGER, role TEXT);
CREATE TABLE activities (tid INTEGER PRIMARY KEY, name TEXT, points INTEGER);
CREATE TABLE history (uid INTEGER, taskid INTEGER, time TEXT, pointsGained INTEGER);
)sql";

// Relative to the working directory. kUsage repeats this path as text, so the two must be changed
// together.
constexpr const char* kDefaultDb = "./database/data.db";
// How long SQLite keeps retrying a locked database before a call fails as busy: 5 seconds.
constexpr int kBusyTimeoutMs = 5000;

// Goes to standard output when help is asked for, and to standard error after a command line that
// could not be parsed.
constexpr std::string_view kUsage =
    "usage: tally-admin init [--demo] [--db PATH]\n"
    "       tally-admin add-user NAME --role ROLE [--uid N] [--db PATH]\n"
    "       tally-admin schema\n"
    "\n"
    "init      create the database and its tables unless the file exists already;\n"
    "          --demo also adds three tasks and the user demo (password demo)\n"
    "add-user  add a user; the password is read as one line from standard input\n"
    "          (not echoed on a terminal); the uid defaults to the largest one plus 1\n"
    "schema    print the SQL that init runs\n"
    "\n"
    "PATH defaults to ./database/data.db.\n";

// kBadUsage is for a command line that parse_options refuses; a command that ran and failed gives
// kFailed. The enum is unscoped so that its values convert to int in a return.
enum Exit : int { kOk = 0, kFailed = 1, kBadUsage = 2 };

// Holds no id, because the database assigns it on insert.
struct DemoTask {
  const char* name;
  std::int64_t points;
};
constexpr DemoTask kDemoTasks[] = {
    {"Wash the dishes", 10}, {"Take out the trash", 5}, {"Water the plants", 3}};

// A new command needs a word in parse_command, its options in apply_argument and a case in main.
enum class Command { kInit, kAddUser, kSchema, kHelp };

// The error is a finished message, ready for fail to print, so callers pass it up or put context
// in front of it.
template <class T>
using Result = std::expected<T, std::string>;
using Error = std::unexpected<std::string>;

// An empty optional means "not given", which differs from a value given as empty text. After
// parse_options succeeds for add-user, name and role hold values, and run_add_user relies on that.
struct Options {
  Command command = Command::kHelp;
  bool demo = false;
  std::string db = kDefaultDb;
  std::optional<std::string> name;
  std::optional<std::string> role;
  std::optional<std::int64_t> uid;
};

// ---- command line -------------------------------------------------------------------

std::optional<std::int64_t> parse_int64(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be one number. "12x" stops before the end, "+5" and " 5" do not parse, and
  // a value beyond 64 bits sets ec; all give nothing, while "-3" is accepted.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

Result<Command> parse_command(std::string_view word) {
  if (word == "init") return Command::kInit;
  if (word == "add-user") return Command::kAddUser;
  if (word == "schema") return Command::kSchema;
  if (word == "help" || word == "--help" || word == "-h") return Command::kHelp;
  return Error("unknown command: " + std::string(word));
}

// Applies one option or positional argument at args[i]; advances i past a value it takes.
Result<void> apply_argument(Options& o, const std::vector<std::string>& args, std::size_t& i) {
  const std::string& arg = args[i];
  const bool takes_value = arg == "--db" || arg == "--role" || arg == "--uid";
  // o.command must be set already, since it decides which options fit: --demo belongs to init,
  // --role and --uid to add-user.
  const bool allowed = (arg == "--db") || (arg == "--demo" && o.command == Command::kInit) ||
                       ((arg == "--role" || arg == "--uid") && o.command == Command::kAddUser);
  if (arg.starts_with("--") && !allowed) return Error("unknown option: " + arg);
  // Without this test the ++i below would read past the end of args.
  if (takes_value && i + 1 == args.size()) return Error(arg + " needs a value");
  if (arg == "--demo") {
    o.demo = true;
  } else if (arg == "--db") {
    // The next word is taken as it stands, even if it begins with "--".
    o.db = args[++i];
  } else if (arg == "--role") {
    o.role = args[++i];
  } else if (arg == "--uid") {
    o.uid = parse_int64(args[++i]);
    // i has moved on, so args[i] is the value here while arg still refers to the option.
    if (!o.uid) return Error("--uid needs an integer, not: " + args[i]);
  } else if (o.command == Command::kAddUser && !o.name) {
    // Only the first word that is no option becomes the name; a second one falls through to the
    // error below.
    o.name = arg;
  } else {
    return Error("unexpected argument: " + arg);
  }
  return {};
}

// Works from left to right and checks for missing parts at the end, so NAME and the options may
// come in any order.
Result<Options> parse_options(const std::vector<std::string>& args) {
  if (args.empty()) return Error("no command given");
  Options o;
  auto command = parse_command(args[0]);
  if (!command) return Error(command.error());
  o.command = *command;
  // Refused here because apply_argument accepts --db whatever the command is.
  if ((o.command == Command::kSchema || o.command == Command::kHelp) && args.size() > 1) {
    return Error("unexpected argument: " + args[1]);
  }
  // i also moves inside apply_argument when an option takes a value, so "--uid 7" uses up two
  // words in one round.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (auto applied = apply_argument(o, args, i); !applied) return Error(applied.error());
  }
  const bool adding = o.command == Command::kAddUser;
  if (adding && !o.name) return Error("add-user needs a NAME");
  if (adding && !o.role) return Error("add-user needs --role ROLE");
  if (o.db.empty()) return Error("--db needs a non-empty PATH");
  return o;
}

// Returns the exit code so that a caller can report and leave in one statement.
int fail(const std::string& message) {
  std::cerr << "tally-admin: " << message << '\n';
  return kFailed;
}

// ---- SQLite -------------------------------------------------------------------------

struct CloseDb {
  // sqlite3_close_v2 waits for statements that are still open. Closing also rolls back an open
  // transaction, which is how the early returns in fill_database and run_add_user undo their work.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// flags decide whether a missing file is created; the callers here pass SQLITE_OPEN_READWRITE
// alone, so it is an error.
Result<Db> open_db(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite usually gives a handle even when opening fails, and it must be closed too, so it gets
  // its owner before rc is looked at.
  Db db(raw);
  if (rc != SQLITE_OK) {
    // raw is null only when SQLite could not allocate the handle; the message then comes from the
    // code alone.
    return Error("cannot open " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  // tallyd may be reading or writing the file at the same time.
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

// sql may hold several statements. They run in order up to the first that fails, and the earlier
// ones stay in effect unless a transaction around them is rolled back.
Result<void> exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
  // Copied before the next line frees SQLite's buffer. sqlite3_free accepts null, so both cases
  // share it.
  std::string text = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return Error(std::move(text));
}

// Compiles the first statement in sql only. The error text is read from the connection at once,
// before another call can replace it.
Result<Statement> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return Error(sqlite3_errmsg(db));
  return Statement(raw);
}

void bind_text(sqlite3_stmt* s, int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so it need not outlive this call. The length is
  // passed because a string_view has no terminating null to rely on.
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Steps an insert once; gives the new row id.
Result<std::int64_t> step_insert(sqlite3* db, sqlite3_stmt* s) {
  // A failed insert leaves the previous row id in place, so the result is checked before the id is
  // read.
  if (sqlite3_step(s) != SQLITE_DONE) return Error(sqlite3_errmsg(db));
  return sqlite3_last_insert_rowid(db);
}

// run_add_user calls this before the prompt and again inside its transaction; only the second
// answer still holds at the insert.
Result<bool> user_exists(sqlite3* db, std::string_view name) {
  auto s = prepare(db, "SELECT 1 FROM users WHERE name = ?1 LIMIT 1");
  if (!s) return Error(s.error());
  bind_text(s->get(), 1, name);
  const int rc = sqlite3_step(s->get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Error(sqlite3_errmsg(db));
}

// The result stays free only while the caller holds the write transaction. Uids 1 and 4 give 5,
// and an empty table gives 1.
Result<std::int64_t> next_uid(sqlite3* db) {
  auto s = prepare(db, "SELECT max(uid) FROM users");
  if (!s) return Error(s.error());
  if (sqlite3_step(s->get()) != SQLITE_ROW) return Error(sqlite3_errmsg(db));
  const int type = sqlite3_column_type(s->get(), 0);
  if (type == SQLITE_NULL) return 1;
  const std::int64_t largest = sqlite3_column_int64(s->get(), 0);
  // A uid stored as text outranks every number in max() and cannot be counted up; the largest
  // 64-bit integer would overflow.
  if (type != SQLITE_INTEGER || largest == std::numeric_limits<std::int64_t>::max()) {
    return Error("cannot choose the next uid; give one with --uid N");
  }
  return largest + 1;
}

// The table has no UNIQUE constraint, so a second row with the same name would be accepted.
// Callers must rule that out first, in the same transaction.
Result<void> insert_user(sqlite3* db, std::string_view name, std::string_view hash,
                         std::int64_t uid, std::string_view role) {
  auto s = prepare(db, "INSERT INTO users (name, password, uid, role) VALUES (?1, ?2, ?3, ?4)");
  if (!s) return Error(s.error());
  bind_text(s->get(), 1, name);
  bind_text(s->get(), 2, hash);
  sqlite3_bind_int64(s->get(), 3, uid);
  bind_text(s->get(), 4, role);
  if (auto done = step_insert(db, s->get()); !done) return Error(done.error());
  return {};
}

// ---- init ---------------------------------------------------------------------------

// Adds the demo tasks and user; gives the lines that report them.
Result<std::string> add_demo_data(sqlite3* db, std::string_view demo_hash) {
  // The lines are returned, not printed, because the caller has yet to commit and nothing should
  // be announced that may be rolled back.
  std::string report;
  auto s = prepare(db, "INSERT INTO activities (name, points) VALUES (?1, ?2)");
  if (!s) return Error(s.error());
  for (const auto& task : kDemoTasks) {
    // A statement that has been stepped takes new bindings only after a reset.
    sqlite3_reset(s->get());
    bind_text(s->get(), 1, task.name);
    sqlite3_bind_int64(s->get(), 2, task.points);
    // tid is an INTEGER PRIMARY KEY, which SQLite makes the row id itself, so the id of the insert
    // is the task's number: 1, 2 and 3 in a new table.
    auto tid = step_insert(db, s->get());
    if (!tid) return Error(tid.error());
    report += "added task " + std::to_string(*tid) + ": " + task.name + " (" +
              std::to_string(task.points) + " points)\n";
  }
  // uid 1 is free because the table was created in this same transaction, so next_uid is not
  // needed.
  if (auto added = insert_user(db, "demo", demo_hash, 1, "user"); !added) {
    return Error(added.error());
  }
  report += "added user demo (uid 1)\n";
  report += "demo login: name \"demo\", password \"demo\"\n";
  return report;
}

// Fills the new, empty file in one transaction, so a failure leaves no half schema.
Result<std::string> fill_database(const Options& o, const std::optional<std::string>& demo_hash) {
  auto db = open_db(o.db, SQLITE_OPEN_READWRITE);
  if (!db) return Error(db.error());
  // SQLite's CREATE TABLE is transactional, so the tables and the demo rows appear together at the
  // COMMIT. IMMEDIATE takes the write lock at the start.
  auto made = exec(db->get(), "BEGIN IMMEDIATE;\n" + std::string(kSchema));
  if (!made) return Error(made.error());
  std::string report = "created database: " + o.db + "\n";
  if (demo_hash) {
    auto demo = add_demo_data(db->get(), *demo_hash);
    if (!demo) return Error(demo.error());
    report += *demo;
  }
  if (auto committed = exec(db->get(), "COMMIT"); !committed) return Error(committed.error());
  return report;
}

// Hashing comes first, so a failure there leaves neither a directory nor a file behind.
int run_init(const Options& o) {
  std::optional<std::string> demo_hash;
  if (o.demo) {
    auto made = tally::auth::hash_password("demo");
    if (!made) return fail(made.error());
    demo_hash = std::move(*made);
  }
  const fs::path path(o.db);
  std::error_code ec;
  // Directories that exist already are no error. For a bare "data.db" there is no parent, the call
  // is skipped and ec stays clear for the test below.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("cannot create " + path.parent_path().string() + ": " + ec.message());

  // Creating the file exclusively decides "exists already" without a race against a
  // second init.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  // An existing file counts as success and is left untouched, so init can be repeated; --demo then
  // adds nothing.
  if (fd < 0 && errno == EEXIST) {
    std::cout << "database already exists: " << o.db << '\n';
    return kOk;
  }
  if (fd < 0) return fail("cannot create " + o.db + ": " + std::generic_category().message(errno));
  ::close(fd);

  auto report = fill_database(o, demo_hash);
  if (!report) {
    // Without this the next init would find the file and report that the database exists, although
    // it has no tables. A failure to remove it is ignored in favour of the first error.
    fs::remove(path, ec);
    return fail("cannot create the tables in " + o.db + ": " + report.error());
  }
  std::cout << *report;
  return kOk;
}

// ---- add-user -----------------------------------------------------------------------

// Turns terminal echo off for its lifetime when standard input is a terminal.
class EchoOff {
 public:
  // When standard input is no terminal, tcgetattr fails and active_ stays false, so nothing is
  // changed or restored.
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards unread input, so keys pressed while echo was still on are not taken
    // as part of the password.
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  // Meaningful only while active_ is true.
  termios saved_{};
  bool active_ = false;
};

// One line from standard input without its newline; nothing when input ended first.
std::optional<std::string> read_password(const std::string& name) {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  std::string line;
  bool got = false;
  if (terminal) {
    std::cerr << "password for " << name << ": " << std::flush;
    // Echo returns when this block ends, after the newline that stands in for the unechoed Enter.
    EchoOff quiet;
    got = static_cast<bool>(std::getline(std::cin, line));
    std::cerr << '\n';
  } else {
    got = static_cast<bool>(std::getline(std::cin, line));
  }
  // A last line without a newline still counts; an empty line gives empty text, which run_add_user
  // refuses separately.
  if (!got) return std::nullopt;
  return line;
}

int run_add_user(const Options& o) {
  const std::string& name = *o.name;
  std::error_code ec;
  // Asked before opening so that the message can point to init. A path that cannot be examined
  // also gives false here and gets the same message.
  if (!fs::exists(o.db, ec)) {
    return fail("no database at " + o.db + " (create it with: tally-admin init)");
  }
  auto db = open_db(o.db, SQLITE_OPEN_READWRITE);
  if (!db) return fail(db.error());

  // Asked before the password prompt so that a taken name costs no typing.
  auto exists = user_exists(db->get(), name);
  if (!exists) return fail(exists.error());
  if (*exists) return fail("user already exists: " + name);

  auto password = read_password(name);
  if (!password) return fail("no password on standard input");
  if (password->empty()) return fail("the password is empty");
  auto hash = tally::auth::hash_password(*password);
  if (!hash) return fail(hash.error());

  // Asked again inside the write transaction, which a second add-user cannot enter.
  if (auto begun = exec(db->get(), "BEGIN IMMEDIATE"); !begun) return fail(begun.error());
  exists = user_exists(db->get(), name);
  if (!exists) return fail(exists.error());
  if (*exists) return fail("user already exists: " + name);
  auto uid = o.uid ? Result<std::int64_t>(*o.uid) : next_uid(db->get());
  if (!uid) return fail(uid.error());
  auto added = insert_user(db->get(), name, *hash, *uid, *o.role);
  if (!added) return fail(added.error());
  if (auto committed = exec(db->get(), "COMMIT"); !committed) return fail(committed.error());
  // Printed after the commit, so the line appears only once the user is stored.
  std::cout << "added user " << name << " (uid " << *uid << ")\n";
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program name. With argc 0 the range is empty, and parse_options then reports a
  // missing command.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = parse_options(args);
  if (!options) {
    std::cerr << "tally-admin: " << options.error() << "\n\n" << kUsage;
    return kBadUsage;
  }
  // There is no default, so a compiler can warn when a Command has no case; the return after the
  // switch covers a value outside the enum.
  switch (options->command) {
    case Command::kInit:
      return run_init(*options);
    case Command::kAddUser:
      return run_add_user(*options);
    case Command::kSchema:
      std::cout << kSchema;
      return kOk;
    case Command::kHelp:
      std::cout << kUsage;
      return kOk;
  }
  return kFailed;
}
