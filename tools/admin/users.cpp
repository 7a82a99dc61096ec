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

Result<void> insert_user(sqlite3* db, std::string_view name, std::string_view hash,
                         std::int64_t uid, std::string_view role) {
  auto s = prepare(db, "INSERT INTO users (name, password, uid, role) VALUES (?1, ?2, ?3, ?4)");
  if (!s) return Error(s.error());
  bind_text(s->get(), 1, name);
  bind_text(s->get(), 2, hash);
  sqlite3_bind_int64(s->get(), 3, uid);
  bind_text(s->get(), 4, role);
  if (auto done = step_done(db, s->get()); !done) return Error(done.error());
  return {};
}

std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '\\') {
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
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// One line from standard input without its newline; nothing when input ended first.
std::optional<std::string> read_line(const std::string& prompt) {
  std::string line;
  bool got = false;
  if (::isatty(STDIN_FILENO) == 1) {
    std::cerr << prompt << std::flush;
    EchoOff quiet;
    got = static_cast<bool>(std::getline(std::cin, line));
    std::cerr << '\n';
  } else {
    got = static_cast<bool>(std::getline(std::cin, line));
  }
  if (!got) return std::nullopt;
  return line;
}

// The password from standard input as a new hash, or why there is none.
Result<std::string> read_new_password(const std::string& name) {
  auto password = read_line("password for " + printable(name) + ": ");
  if (!password) return Error("no password on standard input");
  if (password->empty()) return Error("the password is empty");
  return tally::auth::hash_password(*password);
}

Result<bool> user_exists(sqlite3* db, std::string_view name) {
  auto s = prepare(db, "SELECT 1 FROM users WHERE name = ?1 LIMIT 1");
  if (!s) return Error(s.error());
  bind_text(s->get(), 1, name);
  const int rc = sqlite3_step(s->get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Error(sqlite3_errmsg(db));
}

Result<std::int64_t> next_uid(sqlite3* db) {
  auto s = prepare(db, "SELECT max(uid) FROM users");
  if (!s) return Error(s.error());
  if (sqlite3_step(s->get()) != SQLITE_ROW) return Error(sqlite3_errmsg(db));
  const int type = sqlite3_column_type(s->get(), 0);
  if (type == SQLITE_NULL) return 1;
  const std::int64_t largest = sqlite3_column_int64(s->get(), 0);
  if (type != SQLITE_INTEGER || largest == std::numeric_limits<std::int64_t>::max()) {
    return Error("cannot choose the next uid; give one with --uid N");
  }
  return largest + 1;
}

// Runs sql (a change naming the user as ?1, a new value as ?2 if any) in its own
// transaction; gives the number of rows it changed.
Result<int> change_user(sqlite3* db, const char* sql, std::string_view name,
                        std::optional<std::string_view> value = std::nullopt) {
  auto transaction = Transaction::begin(db);
  if (!transaction) return Error(transaction.error());
  auto s = prepare(db, sql);
  if (!s) return Error(s.error());
  bind_text(s->get(), 1, name);
  if (value) bind_text(s->get(), 2, *value);
  auto changed = step_done(db, s->get());
  if (!changed) return Error(changed.error());
  if (auto committed = transaction->commit(); !committed) return Error(committed.error());
  return *changed;
}

std::string password_kind(sqlite3_stmt* s, int column) {
  if (sqlite3_column_type(s, column) == SQLITE_NULL) return "NULL";
  const std::string stored = column_text(s, column);
  if (tally::auth::is_plain_text_password(stored)) return "plain text";
  if (tally::auth::hash_cost_within_bound(stored)) return "hashed";
  return "hashed, beyond the cost bound";
}

struct PlainPassword {
  std::int64_t rowid;
  std::string name;
  std::string text;
};

Result<std::vector<PlainPassword>> plain_passwords(sqlite3* db) {
  auto s = prepare(db, "SELECT rowid, name, password FROM users WHERE password IS NOT NULL");
  if (!s) return Error(s.error());
  std::vector<PlainPassword> found;
  int rc;
  while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
    std::string text = column_text(s->get(), 2);
    if (!tally::auth::is_plain_text_password(text)) continue;
    found.push_back({sqlite3_column_int64(s->get(), 0), column_text(s->get(), 1), std::move(text)});
  }
  if (rc != SQLITE_DONE) return Error(sqlite3_errmsg(db));
  return found;
}

struct NewHash {
  std::int64_t rowid;
  std::string old_text;
  std::string hash;
};

// Stores the hashes in one transaction. A row whose password changed since it was read
// keeps its new value. Gives how many rows changed.
Result<int> store_hashes(sqlite3* db, const std::vector<NewHash>& hashes) {
  auto transaction = Transaction::begin(db);
  if (!transaction) return Error(transaction.error());
  auto s = prepare(db,
                   "UPDATE users SET password = ?1 WHERE rowid = ?2 "
                   "AND CAST(password AS BLOB) = CAST(?3 AS BLOB)");
  if (!s) return Error(s.error());
  int changed = 0;
  for (const NewHash& h : hashes) {
    sqlite3_reset(s->get());
    bind_text(s->get(), 1, h.hash);
    sqlite3_bind_int64(s->get(), 2, h.rowid);
    bind_text(s->get(), 3, h.old_text);
    auto done = step_done(db, s->get());
    if (!done) return Error(done.error());
    changed += *done;
  }
  if (auto committed = transaction->commit(); !committed) return Error(committed.error());
  return changed;
}

}  // namespace

int run_add_user(const Options& o) {
  const std::string& name = *o.argument;
  auto db = open_existing(o.db);
  if (!db) return fail(db.error());

  // Asked before the password prompt so that a taken name costs no typing.
  auto exists = user_exists(db->get(), name);
  if (!exists) return fail(exists.error());
  if (*exists) return fail("user already exists: " + printable(name));
  auto hash = read_new_password(name);
  if (!hash) return fail(hash.error());

  // Asked again inside the write transaction, which a second add-user cannot enter.
  auto transaction = Transaction::begin(db->get());
  if (!transaction) return fail(transaction.error());
  exists = user_exists(db->get(), name);
  if (!exists) return fail(exists.error());
  if (*exists) return fail("user already exists: " + printable(name));
  auto uid = o.uid ? Result<std::int64_t>(*o.uid) : next_uid(db->get());
  if (!uid) return fail(uid.error());
  auto added = insert_user(db->get(), name, *hash, *uid, *o.role);
  if (!added) return fail(added.error());
  if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  std::cout << "added user " << printable(name) << " (uid " << *uid << ")\n";
  return kOk;
}

int run_set_password(const Options& o) {
  const std::string& name = *o.argument;
  auto db = open_existing(o.db);
  if (!db) return fail(db.error());
  auto exists = user_exists(db->get(), name);
  if (!exists) return fail(exists.error());
  if (!*exists) return fail("no such user: " + printable(name));
  auto hash = read_new_password(name);
  if (!hash) return fail(hash.error());
  auto changed = change_user(db->get(), "UPDATE users SET password = ?2 WHERE name = ?1", name, *hash);
  if (!changed) return fail(changed.error());
  if (*changed == 0) return fail("no such user: " + printable(name));
  std::cout << "set the password of " << printable(name) << '\n';
  return kOk;
}

int run_remove_user(const Options& o) {
  const std::string& name = *o.argument;
  auto db = open_existing(o.db);
  if (!db) return fail(db.error());
  auto removed = change_user(db->get(), "DELETE FROM users WHERE name = ?1", name);
  if (!removed) return fail(removed.error());
  if (*removed == 0) return fail("no such user: " + printable(name));
  if (*removed == 1) {
    std::cout << "removed user " << printable(name) << '\n';
  } else {
    std::cout << "removed " << *removed << " users named " << printable(name) << '\n';
  }
  return kOk;
}

int run_list_users(const Options& o) {
  auto db = open_existing(o.db, SQLITE_OPEN_READONLY);
  if (!db) return fail(db.error());
  auto s = prepare(db->get(), "SELECT name, uid, role, password FROM users");
  if (!s) return fail(s.error());
  std::string out = "name\tuid\trole\tpassword\n";
  int rc;
  while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
    for (int c = 0; c < 3; ++c) {
      const bool null = sqlite3_column_type(s->get(), c) == SQLITE_NULL;
      out += (null ? std::string("NULL") : printable(column_text(s->get(), c))) + '\t';
    }
    out += password_kind(s->get(), 3) + '\n';
  }
  if (rc != SQLITE_DONE) return fail(sqlite3_errmsg(db->get()));
  std::cout << out;
  return kOk;
}

int run_hash_passwords(const Options& o) {
  auto db = open_existing(o.db);
  if (!db) return fail(db.error());
  auto plain = plain_passwords(db->get());
  if (!plain) return fail(plain.error());
  // Hashed before the transaction, so that tallyd's inserts never wait for the hashing.
  std::vector<NewHash> hashes;
  std::vector<std::string> kept;
  for (PlainPassword& p : *plain) {
    auto hash = tally::auth::hash_password(p.text);
    if (!hash) {
      kept.push_back("kept the plain-text password of " + printable(p.name) + ": " + hash.error());
      continue;
    }
    hashes.push_back({p.rowid, std::move(p.text), std::move(*hash)});
  }
  auto changed = store_hashes(db->get(), hashes);
  if (!changed) return fail(changed.error());
  std::cout << "hashed " << *changed << (*changed == 1 ? " password\n" : " passwords\n");
  for (const auto& line : kept) fail(line);
  return kept.empty() ? kOk : kFailed;
}

}  // namespace tally::admin
