// The real tally-admin binary: the subcommands that read and change users.
#include <string>
#include <vector>

#include "admin_fixture.hpp"

namespace tally::testing::admin {
namespace {

// A yescrypt hash of "old" at the default cost.
constexpr const char* kOldHash =
    "$y$j9T$XFuD0hHcFjNU8.VDc1kkP0$2pmPqBRsuyc7NIim4EKPmd7Sbg4j/CFUPHbr6acvFJ5";

class AdminUsers : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    ASSERT_EQ(run({"init"}).status, 0);
  }
  void add_rows(const std::string& values) {
    execute(default_db(), "INSERT INTO users (name, password, uid, role) VALUES " + values);
  }
};

TEST_F(AdminUsers, ListUsersShowsTheKindOfPasswordNeverThePassword) {
  add_rows(std::string("('alice', '") + kOldHash + "', 1, 'admin'), ('bob', 'pw-bob', 2, 'user'), "
           "('carol', '$2b$31$abcdefghijklmnopqrstuuAbCdEfGhIjKlMnOpQrStUvWxYz01234', 3, 'user'), "
           "('dave', NULL, NULL, 'user'), ('tab\there\\x', '', 5, 'user')");
  const Outcome r = run({"list-users"});
  EXPECT_EQ(r.status, 0);
  // The row login never matches is named on standard error, with the way out.
  EXPECT_EQ(r.err,
            "tally-admin: carol: a password hash beyond the cost bound: login as carol answers 404 "
            "until: tally-admin set-password carol\n");
  EXPECT_EQ(r.out,
            "name\tuid\trole\tpassword\n"
            "alice\t1\tadmin\thashed\n"
            "bob\t2\tuser\tplain text\n"
            "carol\t3\tuser\thashed, beyond the cost bound\n"
            "dave\tNULL\tuser\tNULL\n"
            "tab\\x09here\\x5cx\t5\tuser\tplain text\n");
  EXPECT_EQ(r.out.find("pw-bob"), std::string::npos);
  EXPECT_EQ(r.out.find("$y$"), std::string::npos);
}

TEST_F(AdminUsers, SetPasswordStoresAYescryptHashOfTheStdinLine) {
  add_rows(std::string("('alice', '") + kOldHash + "', 1, 'admin'), ('bob', 'pw', 2, 'user')");
  expect_ok(run({"set-password", "bob"}, "new secret\nignored\n"), "set the password of bob\n");
  const Rows rows = query(default_db(), "SELECT name, password, uid, role FROM users");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], std::string("alice|") + kOldHash + "|1|admin");
  const std::string hash = query(default_db(), "SELECT password FROM users WHERE name = 'bob'")[0];
  EXPECT_TRUE(hash.starts_with("$y$")) << hash;
  EXPECT_TRUE(hash_verifies(hash, "new secret"));
  EXPECT_EQ(query(default_db(), "SELECT uid, role FROM users WHERE name = 'bob'"), Rows{"2|user"});
}

TEST_F(AdminUsers, SetPasswordRefusesAnUnknownUserOrNoPassword) {
  add_rows("('bob', 'pw', 2, 'user')");
  const struct {
    std::vector<std::string> args;
    const char* input;
    const char* err;
  } cases[] = {
      {{"set-password", "zed"}, "pw\n", "tally-admin: no such user: zed\n"},
      {{"set-password", "bob"}, "", "tally-admin: no password on standard input\n"},
      {{"set-password", "bob"}, "\n", "tally-admin: the password is empty\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    expect_failure(run(c.args, c.input), c.err);
    EXPECT_EQ(query(default_db(), "SELECT * FROM users"), Rows{"bob|pw|2|user"});
  }
}

TEST_F(AdminUsers, RemoveUserRemovesEveryRowOfThatNameOnly) {
  add_rows("('bob', 'a', 1, 'user'), ('dup', 'b', 2, 'user'), ('dup', 'c', 3, 'user'), "
           "('carol', 'd', 4, 'user')");
  expect_ok(run({"remove-user", "bob"}), "removed user bob\n");
  expect_ok(run({"remove-user", "dup", "--force"}), "removed 2 users named dup\n");
  expect_failure(run({"remove-user", "bob"}), "tally-admin: no such user: bob\n");
  EXPECT_EQ(query(default_db(), "SELECT name FROM users"), Rows{"carol"});
}

TEST_F(AdminUsers, HashPasswordsReplacesEveryPlainTextOnce) {
  add_rows(std::string("('alice', '") + kOldHash + "', 1, 'admin'), ('bob', 'pw-bob', 2, 'user'), "
           "('carol', '', 3, 'user'), ('dave', NULL, 4, 'user'), ('erin', 'p w', 5, 'user')");
  expect_ok(run({"hash-passwords"}), "hashed 3 passwords\n");
  const Rows stored = query(default_db(), "SELECT name, password FROM users ORDER BY rowid");
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[0], std::string("alice|") + kOldHash);
  EXPECT_EQ(stored[3], "dave|NULL");
  const struct {
    std::size_t row;
    const char* prefix;
    const char* password;
  } hashed[] = {{1, "bob|", "pw-bob"}, {2, "carol|", ""}, {4, "erin|", "p w"}};
  for (const auto& h : hashed) {
    SCOPED_TRACE(h.prefix);
    ASSERT_TRUE(stored[h.row].starts_with(std::string(h.prefix) + "$y$")) << stored[h.row];
    EXPECT_TRUE(hash_verifies(stored[h.row].substr(std::string(h.prefix).size()), h.password));
  }
  expect_ok(run({"hash-passwords"}), "hashed 0 passwords\n");
  EXPECT_EQ(query(default_db(), "SELECT name, password FROM users ORDER BY rowid"), stored);
}

TEST_F(AdminUsers, HashPasswordsKeepsAPasswordItCannotHashAndSaysSo) {
  DbPtr db = open_for_test(default_db(), SQLITE_OPEN_READWRITE);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.get(), "INSERT INTO users VALUES (?1, ?2, 1, 'user')", -1, &s,
                               nullptr),
            SQLITE_OK);
  for (const auto& [name, password] : {std::pair<std::string, std::string>{"zero", {"a\0b", 3}},
                                       std::pair<std::string, std::string>{"one", "pw"}}) {
    sqlite3_reset(s);
    sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, password.data(), static_cast<int>(password.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
  }
  sqlite3_finalize(s);
  db.reset();
  const Outcome r = run({"hash-passwords"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "hashed 1 password\n");
  EXPECT_EQ(r.err,
            "tally-admin: kept the plain-text password of zero: a password cannot hold a zero "
            "byte\n");
  EXPECT_EQ(query(default_db(), "SELECT length(CAST(password AS BLOB)) FROM users WHERE name = 'zero'"),
            Rows{"3"});
}

TEST_F(AdminUsers, EveryUserCommandNeedsAnExistingDatabase) {
  fs::remove_all(work_ / "database");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list-users"}, {"set-password", "a"}, {"remove-user", "a"},
        {"hash-passwords"}, {"check"}, {"backup", "b.db"}}) {
    SCOPED_TRACE(args[0]);
    expect_failure(run(args, "pw\n"),
                   "tally-admin: no database at ./database/data.db (create it with: tally-admin "
                   "init)\n");
    EXPECT_FALSE(fs::exists(work_ / "database"));
  }
}

}  // namespace
}  // namespace tally::testing::admin
