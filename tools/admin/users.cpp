// The subcommands that read or change users: add-user, set-password, remove-user,
// list-users and hash-passwords. Each change runs in one transaction.
#include "admin/users.hpp"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>
#include <vector>

#include "admin/commands.hpp"
#include "auth/password.hpp"

namespace tally::admin {

// Adds, changes, deletes and lists rows of the users table, and replaces plain-text passwords with
// hashes. The run_ functions take parsed Options, open the database and turn the outcome into
// output and an exit code, while the helpers return a Result that carries an error text up to
// them. Commands that ask for a password check the rows first, then prompt and hash outside any
// write transaction, then check again inside one, since the rows may have changed meanwhile.
// Setting a password and removing a user choose their rows by one shared condition, so the check
// and the change cannot disagree about which rows are meant.
Result<void> insert_user(sqlite3* db, std::string_view name, std::string_view hash,
                         std::int64_t uid, std::string_view role) {
  auto s = prepare(db, "INSERT INTO users (name, password, uid, role) VALUES (?1, ?2, ?3, ?4)");
  if (!s) return Failed(s.error());
  bind_text(s->get(), 1, name);
  bind_text(s->get(), 2, hash);
  sqlite3_bind_int64(s->get(), 3, uid);
  bind_text(s->get(), 4, role);
  if (auto done = step_done(db, s->get()); !done) return Failed(done.error());
  return {};
}

// The text carries neither a leading name nor a final newline, so run_list_users can put it after
// "pat: " and end the line itself.
std::string beyond_bound_text(const std::string& name) {
  return "a password hash beyond the cost bound: login as " + name +
         " answers 404 until: tally-admin set-password " + name;
}

// A backslash is escaped too, so a name that holds the four characters \x0a stays distinct from
// one that holds a newline. A newline becomes \x0a and a backslash \x5c. Bytes from 0x80 up pass
// unchanged, which keeps UTF-8 names readable.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative without this cast, count as less
    // than 0x20 and be escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '\\') {
      // Four characters such as \x0a and the terminating null.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Turns terminal echo off for its lifetime when standard input is a terminal.
class EchoOff {
 public:
  // tcgetattr fails when standard input is no terminal; active_ then stays false and the
  // destructor changes nothing.
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    // ECHO alone is cleared, so line editing such as backspace keeps working.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH drops input typed but not yet read, so keys pressed before echo went off do not
    // end up in the password.
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  // A copy would restore the terminal a second time from its own destructor.
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  // The settings as found; the destructor uses them only when active_ is true.
  termios saved_{};
  bool active_ = false;
};

// One line from standard input without its newline; nothing when input ended first.
std::optional<std::string> read_line(const std::string& prompt) {
  std::string line;
  bool got = false;
  if (::isatty(STDIN_FILENO) == 1) {
    // The prompt goes to standard error, which leaves standard output to the command's result.
    // Piped input gets no prompt at all.
    std::cerr << prompt << std::flush;
    // Lives to the end of this block, so echo comes back on every way out of it.
    EchoOff quiet;
    got = static_cast<bool>(std::getline(std::cin, line));
    // The Enter that ended the line was not echoed, so the cursor is moved on here.
    std::cerr << '\n';
  } else {
    got = static_cast<bool>(std::getline(std::cin, line));
  }
  // An empty line still counts as a line, and so does a last line without a newline. Only input
  // that ends before any character gives nothing.
  if (!got) return std::nullopt;
  return line;
}

// The password from standard input as a new hash, or why there is none.
Result<std::string> read_new_password(const std::string& name) {
  // The name is escaped for the prompt only. Callers run this outside a write transaction, because
  // typing and hashing both take time.
  auto password = read_line("password for " + printable(name) + ": ");
  if (!password) return Failed("no password on standard input");
  if (password->empty()) return Failed("the password is empty");
  return tally::auth::hash_password(*password);
}

// One step is enough to tell: a row means yes, the end means no. Any other code, such as a busy
// database, is an error and must not be read as "no such user".
Result<bool> user_exists(sqlite3* db, std::string_view name) {
  auto s = prepare(db, "SELECT 1 FROM users WHERE name = ?1 LIMIT 1");
  if (!s) return Failed(s.error());
  bind_text(s->get(), 1, name);
  const int rc = sqlite3_step(s->get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Failed(sqlite3_errmsg(db));
}

// The name of the user who has uid, or nothing when no one has it.
Result<std::optional<std::string>> uid_owner(sqlite3* db, std::int64_t uid) {
  // The two layers of the result keep "the database failed" apart from "no one has this uid". When
  // several users share the uid, one of them is enough for the refusal.
  auto s = prepare(db, "SELECT name FROM users WHERE uid = ?1 LIMIT 1");
  if (!s) return Failed(s.error());
  sqlite3_bind_int64(s->get(), 1, uid);
  const int rc = sqlite3_step(s->get());
  if (rc == SQLITE_ROW) return std::optional<std::string>(column_text(s->get(), 0));
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return Failed(sqlite3_errmsg(db));
}

// The rows a user command acts on: name, and uid when given. Each as "uid N, role R".
constexpr const char* kMatchCondition = "name = ?1 AND (?2 IS NULL OR uid = ?2)";

// o.argument must hold a value. The rows come back as text because callers need only their number
// and something to show in a refusal.
Result<std::vector<std::string>> matching_users(sqlite3* db, const Options& o) {
  const std::string sql =
      std::string("SELECT uid, role FROM users WHERE ") + kMatchCondition + " ORDER BY rowid";
  auto s = prepare(db, sql.c_str());
  if (!s) return Failed(s.error());
  bind_text(s->get(), 1, *o.argument);
  // SQLite reads an unbound parameter as NULL, so without --uid the test "?2 IS NULL" holds and
  // the name alone decides. With --uid 2 a row whose uid is NULL does not match.
  if (o.uid) sqlite3_bind_int64(s->get(), 2, *o.uid);
  std::vector<std::string> rows;
  int rc;
  while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
    const auto cell = [&](int c) {
      // The type is asked before the text is read, since reading a value as text may convert it.
      // NULL is spelled out so that it differs from an empty role.
      return sqlite3_column_type(s->get(), c) == SQLITE_NULL ? std::string("NULL")
                                                             : printable(column_text(s->get(), c));
    };
    rows.push_back("uid " + cell(0) + ", role " + cell(1));
  }
  // The loop ends on any code but a row. Only SQLITE_DONE means that the list is complete enough
  // to act on.
  if (rc != SQLITE_DONE) return Failed(sqlite3_errmsg(db));
  return rows;
}

// Why the command must not act on these rows, or nothing: none match, or several do
// and neither --uid nor --force said which.
std::optional<std::string> match_refusal(const Options& o, const std::vector<std::string>& rows) {
  const std::string name = printable(*o.argument);
  // Tested before --force, so forcing never turns zero matches into a success.
  if (rows.empty()) {
    return o.uid ? "no user " + name + " with uid " + std::to_string(*o.uid)
                 : "no such user: " + name;
  }
  // For two rows named pat, this lets the command go on only with --force. Otherwise the message
  // lists both rows, one indented line for each.
  if (rows.size() == 1 || o.force) return std::nullopt;
  std::string message = std::to_string(rows.size()) + " users are named " + name +
                        (o.uid ? " and have uid " + std::to_string(*o.uid) : "") +
                        "; nothing was changed:";
  for (const auto& row : rows) message += "\n  " + row;
  return message + "\n" +
         (o.uid ? "give --force to change them all"
                : "say which with --uid N, or give --force to change them all");
}

// "pat", "pat (uid 2)" or "2 users named pat": the rows a command changed.
std::string changed_users(const Options& o, int rows) {
  const std::string name = printable(*o.argument);
  if (rows > 1) return std::to_string(rows) + " users named " + name;
  return o.uid ? name + " (uid " + std::to_string(*o.uid) + ")" : name;
}

// Runs sql (a change of the rows matching o, a new value as ?3 if any) in its own
// transaction, after asking again which rows match: another tool may have changed them
// since the caller asked. Gives the number of rows changed, or the refusal.
Result<int> change_users(sqlite3* db, const Options& o, const std::string& sql,
                         std::size_t expected, std::optional<std::string_view> value = {}) {
  // The check, the change and the commit share this transaction; each error below returns before
  // the commit.
  auto transaction = Transaction::begin(db);
  if (!transaction) return Failed(transaction.error());
  auto rows = matching_users(db, o);
  if (!rows) return Failed(rows.error());
  if (auto refused = match_refusal(o, *rows)) return Failed(*refused);
  // With --force match_refusal accepts any number of rows above zero, so the count is compared as
  // well: if the caller saw 2 rows and there are 3 now, nothing is changed.
  if (rows->size() != expected)
    return Failed("the users named " + printable(*o.argument) +
                  " changed meanwhile; nothing was changed; run it again");
  // sql must contain kMatchCondition, so that ?1 and ?2 mean here what they meant in
  // matching_users.
  auto s = prepare(db, sql.c_str());
  if (!s) return Failed(s.error());
  bind_text(s->get(), 1, *o.argument);
  if (o.uid) sqlite3_bind_int64(s->get(), 2, *o.uid);
  // The DELETE has no ?3, so its caller passes no value and the binding is skipped.
  if (value) bind_text(s->get(), 3, *value);
  auto changed = step_done(db, s->get());
  if (!changed) return Failed(changed.error());
  if (auto committed = transaction->commit(); !committed) return Failed(committed.error());
  return *changed;
}

// Must run in the transaction that also inserts, or two runs could choose the same uid. Uids 1, 2
// and 7 give 8, as gaps are not filled; a table without uids gives 1.
Result<std::int64_t> next_uid(sqlite3* db) {
  auto s = prepare(db, "SELECT max(uid) FROM users");
  if (!s) return Failed(s.error());
  // max() without GROUP BY gives one row even for an empty table, with NULL in it, so a missing
  // row is an error.
  if (sqlite3_step(s->get()) != SQLITE_ROW) return Failed(sqlite3_errmsg(db));
  const int type = sqlite3_column_type(s->get(), 0);
  if (type == SQLITE_NULL) return 1;
  const std::int64_t largest = sqlite3_column_int64(s->get(), 0);
  // SQLite can store text in an integer column, and max() ranks text above numbers, so one such
  // uid becomes the maximum and has no successor. The largest 64-bit value is refused because
  // adding 1 would overflow.
  if (type != SQLITE_INTEGER || largest == std::numeric_limits<std::int64_t>::max()) {
    return Failed("cannot choose the next uid; give one with --uid N");
  }
  return largest + 1;
}

// Both the text shown and the mark run_list_users tests for, so the two cannot drift apart.
constexpr const char* kBeyondBound = "hashed, beyond the cost bound";

// NULL is settled before the text is read, and plain text before the cost, so only a stored hash
// is asked for its cost.
std::string password_kind(sqlite3_stmt* s, int column) {
  if (sqlite3_column_type(s, column) == SQLITE_NULL) return "NULL";
  const std::string stored = column_text(s, column);
  if (tally::auth::is_plain_text_password(stored)) return "plain text";
  if (tally::auth::hash_cost_within_bound(stored)) return "hashed";
  return kBeyondBound;
}

// The rowid identifies the row, since names and uids may repeat. The name serves only the message
// about a password that could not be hashed.
struct PlainPassword {
  std::int64_t rowid;
  std::string name;
  std::string text;
};

// All rows are collected before the caller hashes the first, so the slow work stays out of the
// loop over the query.
Result<std::vector<PlainPassword>> plain_passwords(sqlite3* db) {
  auto s = prepare(db, "SELECT rowid, name, password FROM users WHERE password IS NOT NULL");
  if (!s) return Failed(s.error());
  std::vector<PlainPassword> found;
  int rc;
  while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
    std::string text = column_text(s->get(), 2);
    // Stored hashes are skipped, so a repeated run does not hash a hash.
    if (!tally::auth::is_plain_text_password(text)) continue;
    found.push_back({sqlite3_column_int64(s->get(), 0), column_text(s->get(), 1), std::move(text)});
  }
  if (rc != SQLITE_DONE) return Failed(sqlite3_errmsg(db));
  return found;
}

// old_text is what the row must still hold for the hash to replace it.
struct NewHash {
  std::int64_t rowid;
  std::string old_text;
  std::string hash;
};

// Stores the hashes in one transaction. A row whose password changed since it was read
// keeps its new value. Gives how many rows changed.
Result<int> store_hashes(sqlite3* db, const std::vector<NewHash>& hashes) {
  auto transaction = Transaction::begin(db);
  if (!transaction) return Failed(transaction.error());
  // Both sides are compared as bytes. Without the casts a password stored as a blob would never
  // equal the bound text, even with the same bytes, and its row would be passed over.
  auto s = prepare(db,
                   "UPDATE users SET password = ?1 WHERE rowid = ?2 "
                   "AND CAST(password AS BLOB) = CAST(?3 AS BLOB)");
  if (!s) return Failed(s.error());
  int changed = 0;
  for (const NewHash& h : hashes) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset. On the
    // first round this does nothing.
    sqlite3_reset(s->get());
    bind_text(s->get(), 1, h.hash);
    sqlite3_bind_int64(s->get(), 2, h.rowid);
    bind_text(s->get(), 3, h.old_text);
    auto done = step_done(db, s->get());
    if (!done) return Failed(done.error());
    // A row that was changed or removed meanwhile adds 0, so three hashes with one such row give
    // 2.
    changed += *done;
  }
  if (auto committed = transaction->commit(); !committed) return Failed(committed.error());
  return changed;
}

// What add-user refuses unless forced: a user login cannot tell apart or a uid that
// would give two users one history. Gives the refusal, or nothing.
Result<std::optional<std::string>> add_user_refusal(sqlite3* db, const Options& o) {
  const char* force = "; nothing was changed; give --force to add it anyway";
  // Skips each check below, but not the one for an existing name, which run_add_user makes itself.
  if (o.force) return std::nullopt;
  if (o.argument->empty()) return "the NAME is empty" + std::string(force);
  if (o.role->empty()) return "the --role is empty" + std::string(force);
  // Without --uid next_uid picks a number above those in use, so there is no uid to check.
  if (!o.uid) return std::nullopt;
  if (*o.uid < 0) return "uid " + std::to_string(*o.uid) + " is negative" + force;
  auto owner = uid_owner(db, *o.uid);
  if (!owner) return Failed(owner.error());
  if (!*owner) return std::nullopt;
  return "uid " + std::to_string(*o.uid) + " is taken by " + printable(**owner) +
         "; nothing was changed; leave --uid out for the next free one, or give --force";
}

}  // namespace

// o.argument and o.role must hold values; both are dereferenced without a test.
int run_add_user(const Options& o) {
  const std::string& name = *o.argument;
  auto db = open_existing(o.db);
  if (!db) return fail(db.error());

  // Asked before the password prompt so that a refusal costs no typing.
  auto exists = user_exists(db->get(), name);
  if (!exists) return fail_db(o, exists.error());
  if (*exists) return fail("user already exists: " + printable(name));
  auto refused = add_user_refusal(db->get(), o);
  if (!refused) return fail_db(o, refused.error());
  if (*refused) return fail(**refused);
  auto hash = read_new_password(name);
  if (!hash) return fail(hash.error());

  // Asked again inside the write transaction, which a second add-user cannot enter.
  auto transaction = Transaction::begin(db->get());
  if (!transaction) return fail_db(o, transaction.error());
  exists = user_exists(db->get(), name);
  if (!exists) return fail_db(o, exists.error());
  if (*exists) return fail("user already exists: " + printable(name));
  refused = add_user_refusal(db->get(), o);
  if (!refused) return fail_db(o, refused.error());
  if (*refused) return fail(**refused);
  // next_uid runs after the transaction has begun, so the maximum cannot move before the insert.
  // The given uid is wrapped so that both branches have one type.
  auto uid = o.uid ? Result<std::int64_t>(*o.uid) : next_uid(db->get());
  if (!uid) return fail_db(o, uid.error());
  auto added = insert_user(db->get(), name, *hash, *uid, *o.role);
  if (!added) return fail_db(o, added.error());
  if (auto committed = transaction->commit(); !committed) return fail_db(o, committed.error());
  std::cout << "added user " << printable(name) << " (uid " << *uid << ")\n";
  return kOk;
}

// The row count seen before the prompt goes to change_users, which refuses if it differs
// afterwards. With --force all matching rows receive the same hash string.
int run_set_password(const Options& o) {
  auto db = open_existing(o.db);
  if (!db) return fail(db.error());
  auto rows = matching_users(db->get(), o);
  if (!rows) return fail_db(o, rows.error());
  if (auto refused = match_refusal(o, *rows)) return fail(*refused);
  auto hash = read_new_password(*o.argument);
  if (!hash) return fail(hash.error());
  auto changed = change_users(
      db->get(), o, std::string("UPDATE users SET password = ?3 WHERE ") + kMatchCondition,
      rows->size(), *hash);
  if (!changed) return fail_db(o, changed.error());
  std::cout << "set the password of " << changed_users(o, *changed) << '\n';
  return kOk;
}

int run_remove_user(const Options& o) {
  auto db = open_existing(o.db);
  if (!db) return fail(db.error());
  auto rows = matching_users(db->get(), o);
  if (!rows) return fail_db(o, rows.error());
  if (auto refused = match_refusal(o, *rows)) return fail(*refused);
  auto removed = change_users(
      db->get(), o, std::string("DELETE FROM users WHERE ") + kMatchCondition, rows->size());
  if (!removed) return fail_db(o, removed.error());
  // One row gives "removed user pat", two give "removed 2 users named pat", where changed_users
  // already supplies the word.
  std::cout << "removed " << (*removed > 1 ? "" : "user ") << changed_users(o, *removed) << '\n';
  return kOk;
}

int run_list_users(const Options& o) {
  auto db = open_existing(o.db, SQLITE_OPEN_READONLY);
  if (!db) return fail(db.error());
  auto s = prepare(db->get(), "SELECT name, uid, role, password FROM users");
  if (!s) return fail_db(o, s.error());
  // Collected first and printed after the last row, so an error midway leaves no partial table on
  // standard output.
  std::string out = "name\tuid\trole\tpassword\n";
  std::string beyond;  // the way out for each user whose hash login never matches
  int rc;
  while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
    // Columns 0 to 2 are name, uid and role, in the order of the SELECT. printable escapes tabs
    // and newlines, which keeps the table's columns and lines intact. The password itself is not
    // printed, only its kind.
    for (int c = 0; c < 3; ++c) {
      const bool null = sqlite3_column_type(s->get(), c) == SQLITE_NULL;
      out += (null ? std::string("NULL") : printable(column_text(s->get(), c))) + '\t';
    }
    const std::string kind = password_kind(s->get(), 3);
    out += kind + '\n';
    if (kind == kBeyondBound) {
      const std::string name = printable(column_text(s->get(), 0));
      beyond += name + ": " + beyond_bound_text(name) + "\n";
    }
  }
  if (rc != SQLITE_DONE) return fail_db(o, sqlite3_errmsg(db->get()));
  std::cout << out;
  if (!beyond.empty()) {
    beyond.pop_back();
    // The result is dropped on purpose: these are warnings, and the listing still counts as a
    // success.
    fail(beyond);
  }
  return kOk;
}

// A password that cannot be hashed does not hold up the others. With two hashed and one kept, both
// hashes are stored, the kept one is reported and the exit code is kFailed.
int run_hash_passwords(const Options& o) {
  auto db = open_existing(o.db);
  if (!db) return fail(db.error());
  auto plain = plain_passwords(db->get());
  if (!plain) return fail_db(o, plain.error());
  // Hashed before the transaction, so that tallyd's inserts never wait for the hashing.
  std::vector<NewHash> hashes;
  std::vector<std::string> kept;
  for (PlainPassword& p : *plain) {
    auto hash = tally::auth::hash_password(p.text);
    if (!hash) {
      kept.push_back("kept the plain-text password of " + printable(p.name) + ": " + hash.error());
      continue;
    }
    // The old text moves along because store_hashes compares it with the row before replacing it.
    hashes.push_back({p.rowid, std::move(p.text), std::move(*hash)});
  }
  auto changed = store_hashes(db->get(), hashes);
  if (!changed) return fail_db(o, changed.error());
  std::cout << "hashed " << *changed << (*changed == 1 ? " password\n" : " passwords\n");
  for (const auto& line : kept) fail(line);
  return kept.empty() ? kOk : kFailed;
}

}  // namespace tally::admin
