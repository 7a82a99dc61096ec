// The real tally-admin binary: the subcommands that read and change users.
#include <string>
#include <vector>

#include "admin_fixture.hpp"

namespace tally::testing::admin {
namespace {

// A yescrypt hash of "old" at the default cost.
constexpr const char* kOldHash =
    "$y$j9T$XFuD0hHcFjNU8.VDc1kkP0$2pmPqBRsuyc7NIim4EKPmd7Sbg4j/CFUPHbr6acvFJ5";

// Gives each test a database fresh from init, with no users in it. The first row a test adds
// therefore has rowid 1, which some tests rely on for order or clean-up. If init fails, the fatal
// assertion in SetUp keeps the test body from running.
class AdminUsers : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    ASSERT_EQ(run({"init"}).status, 0);
  }
  // Writes rows with SQL instead of add-user, because the tests need rows that add-user refuses or
  // would hash: plain-text and NULL passwords, or two users of one name. The values are pasted in
  // unescaped as full tuples in the order name, password, uid, role.
  void add_rows(const std::string& values) {
    execute(default_db(), "INSERT INTO users (name, password, uid, role) VALUES " + values);
  }
};

TEST_F(AdminUsers, ListUsersShowsTheKindOfPasswordNeverThePassword) {
  // One row for each kind of password. The cost field of carol's bcrypt hash is 31, which means
  // 2^31 rounds. An empty password counts as plain text, but NULL is a kind of its own. The last
  // name holds a real tab and a backslash.
  add_rows(std::string("('alice', '") + kOldHash +
           "', 1, 'admin'), ('bob', 'pw-bob', 2, 'user'), "
           "('carol', '$2b$31$abcdefghijklmnopqrstuuAbCdEfGhIjKlMnOpQrStUvWxYz01234', 3, 'user'), "
           "('dave', NULL, NULL, 'user'), ('tab\there\\x', '', 5, 'user')");
  const Outcome r = run({"list-users"});
  // The warning about carol does not make the command fail.
  EXPECT_EQ(r.status, 0);
  // The row login never matches is named on standard error, with the way out.
  EXPECT_EQ(r.err,
            "tally-admin: carol: a password hash beyond the cost bound: login as carol answers 404 "
            "until: tally-admin set-password carol\n");
  // Tabs separate the columns, so a tab within a name is printed as \x09 to keep its row in one
  // piece. The backslash is printed as \x5c, so a name that spells out \x09 cannot be mistaken for
  // one with a tab.
  EXPECT_EQ(r.out,
            "name\tuid\trole\tpassword\n"
            "alice\t1\tadmin\thashed\n"
            "bob\t2\tuser\tplain text\n"
            "carol\t3\tuser\thashed, beyond the cost bound\n"
            "dave\tNULL\tuser\tNULL\n"
            "tab\\x09here\\x5cx\t5\tuser\tplain text\n");
  // Searches the whole output, so a password printed in any column is found, as is any yescrypt
  // hash on the next line.
  EXPECT_EQ(r.out.find("pw-bob"), std::string::npos);
  EXPECT_EQ(r.out.find("$y$"), std::string::npos);
}

TEST_F(AdminUsers, SetPasswordStoresAYescryptHashOfTheStdinLine) {
  add_rows(std::string("('alice', '") + kOldHash + "', 1, 'admin'), ('bob', 'pw', 2, 'user')");
  expect_ok(run({"set-password", "bob"}, "new secret\nignored\n"), "set the password of bob\n");
  const Rows rows = query(default_db(), "SELECT name, password, uid, role FROM users");
  ASSERT_EQ(rows.size(), 2u);
  // The other user's row must be the same in every column, which an update without its condition
  // on the name would break.
  EXPECT_EQ(rows[0], std::string("alice|") + kOldHash + "|1|admin");
  const Rows bobs = query(default_db(), "SELECT password FROM users WHERE name = 'bob'");
  ASSERT_EQ(bobs.size(), 1u);
  const std::string& hash = bobs[0];
  EXPECT_TRUE(hash.starts_with("$y$")) << hash;
  EXPECT_TRUE(hash_verifies(hash, "new secret"));
  // Only the password may change; uid and role stay as inserted.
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
    // The plain "pw" still being there shows that the old password survives a refused change.
    EXPECT_EQ(query(default_db(), "SELECT * FROM users"), Rows{"bob|pw|2|user"});
  }
}

TEST_F(AdminUsers, RemoveUserRemovesEveryRowOfThatNameOnly) {
  add_rows(
      "('bob', 'a', 1, 'user'), ('dup', 'b', 2, 'user'), ('dup', 'c', 3, 'user'), "
      "('carol', 'd', 4, 'user')");
  expect_ok(run({"remove-user", "bob"}), "removed user bob\n");
  // Two rows share this name, so --force is needed to remove both, and the message gives the
  // number.
  expect_ok(run({"remove-user", "dup", "--force"}), "removed 2 users named dup\n");
  // The first removal succeeded, so the same name is now unknown.
  expect_failure(run({"remove-user", "bob"}), "tally-admin: no such user: bob\n");
  EXPECT_EQ(query(default_db(), "SELECT name FROM users"), Rows{"carol"});
}

TEST_F(AdminUsers, HashPasswordsReplacesEveryPlainTextOnce) {
  add_rows(std::string("('alice', '") + kOldHash +
           "', 1, 'admin'), ('bob', 'pw-bob', 2, 'user'), "
           "('carol', '', 3, 'user'), ('dave', NULL, 4, 'user'), ('erin', 'p w', 5, 'user')");
  // The three are bob, carol and erin. Alice already has a hash, dave's NULL is no password to
  // hash, and carol's empty string is hashed like any other plain text.
  expect_ok(run({"hash-passwords"}), "hashed 3 passwords\n");
  // Sorting by rowid gives the order of insertion, so the indexes used below are fixed: alice 0,
  // bob 1, carol 2, dave 3, erin 4.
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
    // Cuts the name and separator off the joined row: for "bob|" that is 4 characters, and the
    // rest is the hash.
    EXPECT_TRUE(hash_verifies(stored[h.row].substr(std::string(h.prefix).size()), h.password));
  }
  expect_ok(run({"hash-passwords"}), "hashed 0 passwords\n");
  // A second run must leave the hashes alone. Hashing a hash would lock the user out, and it would
  // show here as a changed string.
  EXPECT_EQ(query(default_db(), "SELECT name, password FROM users ORDER BY rowid"), stored);
}

TEST_F(AdminUsers, HashPasswordsKeepsAPasswordItCannotHashAndSaysSo) {
  {
    // This connection lives in a block of its own, so it is gone before tally-admin opens the same
    // file.
    TestDb db(default_db().string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.handle());
    sqlite3_stmt* s = nullptr;
    // The values are bound because SQL text ends at its first zero byte, so a password with such a
    // byte could not be written into the statement itself.
    ASSERT_EQ(sqlite3_prepare_v2(db.handle(), "INSERT INTO users VALUES (?1, ?2, 1, 'user')", -1,
                                 &s, nullptr),
              SQLITE_OK);
    // The length 3 is needed: a string built from "a\0b" without it would stop at the zero byte
    // and hold just "a".
    for (const auto& [name, password] : {std::pair<std::string, std::string>{"zero", {"a\0b", 3}},
                                         std::pair<std::string, std::string>{"one", "pw"}}) {
      // A statement that has run must be reset before it takes new values and runs again. On the
      // first pass this does nothing.
      sqlite3_reset(s);
      sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 2, password.data(), static_cast<int>(password.size()), SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    }
    sqlite3_finalize(s);
  }
  const Outcome r = run({"hash-passwords"});
  // One password was hashed and one was kept, so the work that could be done stays done while the
  // status still reports the failure.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "hashed 1 password\n");
  EXPECT_EQ(r.err,
            "tally-admin: kept the plain-text password of zero: a password cannot hold a zero "
            "byte\n");
  // length() of a text value stops at the first zero byte and would give 1 here. As a BLOB all
  // bytes are counted: a, zero and b make 3, so the password was kept whole.
  EXPECT_EQ(
      query(default_db(), "SELECT length(CAST(password AS BLOB)) FROM users WHERE name = 'zero'"),
      Rows{"3"});
}

TEST_F(AdminUsers, EveryUserCommandNeedsAnExistingDatabase) {
  // SetUp has already run init, so its database has to go first.
  fs::remove_all(work_ / "database");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list-users"},
                                               {"set-password", "a"},
                                               {"remove-user", "a"},
                                               {"hash-passwords"},
                                               {"check"},
                                               {"backup", "b.db"}}) {
    SCOPED_TRACE(args[0]);
    expect_failure(run(args, "pw\n"),
                   "tally-admin: no database at ./database/data.db (create it with: tally-admin "
                   "init)\n");
    // Checked for each command, since one that created the file would also spoil the cases after
    // it.
    EXPECT_FALSE(fs::exists(work_ / "database"));
  }
}

TEST_F(AdminUsers, AddUserRefusesWhatLoginCannotTellApartUnlessForced) {
  add_rows("('demo', 'pw', 1, 'user')");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"add-user", "bob", "--role", "user", "--uid", "1"},
       "tally-admin: uid 1 is taken by demo; nothing was changed; leave --uid out for the next "
       "free one, or give --force\n"},
      {{"add-user", "bob", "--role", "user", "--uid", "-3"},
       "tally-admin: uid -3 is negative; nothing was changed; give --force to add it anyway\n"},
      {{"add-user", "", "--role", "user"},
       "tally-admin: the NAME is empty; nothing was changed; give --force to add it anyway\n"},
      {{"add-user", "bob", "--role", ""},
       "tally-admin: the --role is empty; nothing was changed; give --force to add it anyway\n"},
  };
  // Runs each case twice. The plain command must be refused and leave only demo, and the same
  // arguments with --force must then succeed, which shows that the named reason was the sole
  // obstacle.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    expect_failure(run(c.args, "pw\n"), c.err);
    EXPECT_EQ(query(default_db(), "SELECT name, uid FROM users"), Rows{"demo|1"});
    std::vector<std::string> forced = c.args;
    forced.push_back("--force");
    const Outcome r = run(forced, "pw\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // Demo has rowid 1, so this removes just the user that was forced in. Otherwise the next bob
    // would be refused for his name and not for the reason under test.
    execute(default_db(), "DELETE FROM users WHERE rowid > 1");
  }
}

// set-password changed every row of the name and said "set the password of pat".
TEST_F(AdminUsers, SeveralUsersOfOneNameNeedTheUidOrForce) {
  add_rows("('pat', 'a', 1, 'user'), ('pat', 'b', 2, 'admin'), ('sam', 'c', 3, 'user')");
  const std::string listing = "tally-admin:   uid 1, role user\ntally-admin:   uid 2, role admin\n";
  const std::string untouched = "pat|a|1,pat|b|2,sam|c|3";
  // Reads the table anew at each call and joins the rows with commas, so one string comparison
  // covers all three users.
  const auto rows = [&] {
    std::string out;
    for (const auto& r :
         query(default_db(), "SELECT name, password, uid FROM users ORDER BY rowid")) {
      out += (out.empty() ? "" : ",") + r;
    }
    return out;
  };
  for (const char* command : {"set-password", "remove-user"}) {
    SCOPED_TRACE(command);
    // With two matching rows and no choice made, the command lists them by uid and role and
    // changes neither. The input line is there for set-password, so its refusal cannot come from a
    // missing password.
    expect_failure(run({command, "pat"}, "new\n"),
                   "tally-admin: 2 users are named pat; nothing was changed:\n" + listing +
                       "tally-admin: say which with --uid N, or give --force to change them all\n");
    // A uid that no pat has must not fall back to the other rows of that name.
    expect_failure(run({command, "pat", "--uid", "9"}, "new\n"),
                   "tally-admin: no user pat with uid 9\n");
    EXPECT_EQ(rows(), untouched);
  }
  expect_ok(run({"set-password", "pat", "--uid", "2"}, "new\n"),
            "set the password of pat (uid 2)\n");
  // The first pat still has the plain text "a", so --uid 2 reached one row only.
  EXPECT_EQ(query(default_db(), "SELECT password FROM users WHERE uid = 1"), Rows{"a"});
  const Rows second = query(default_db(), "SELECT password FROM users WHERE uid = 2");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(hash_verifies(second[0], "new"));
  expect_ok(run({"set-password", "pat", "--force"}, "both\n"),
            "set the password of 2 users named pat\n");
  const Rows both = query(default_db(), "SELECT password FROM users WHERE name = 'pat'");
  ASSERT_EQ(both.size(), 2u);
  // Each row is verified by itself, since a salted hash need not be the same text in both.
  for (const auto& hash : both) EXPECT_TRUE(hash_verifies(hash, "both"));
  expect_ok(run({"remove-user", "pat", "--uid", "1"}), "removed user pat (uid 1)\n");
  // Removing uid 1 leaves the other pat and sam, so --uid narrows the removal just as it narrowed
  // the password change.
  EXPECT_EQ(query(default_db(), "SELECT uid FROM users ORDER BY rowid"), (Rows{"2", "3"}));
}

// SQLite's own words named no file and no way on.
TEST_F(AdminTest, FailuresNameTheFileAndTheNextStep) {
  // Uses AdminTest and not AdminUsers because the file must lack the tables that init would have
  // made. Each step below damages it in another way, and each message has to keep SQLite's own
  // words and add the path and a hint.
  make_db("CREATE TABLE activities (tid INTEGER PRIMARY KEY, name TEXT, points INTEGER);");
  expect_failure(run({"list-users"}),
                 "tally-admin: ./database/data.db: no such table: users (tally-admin init makes "
                 "the tables in a file that has none; tally-admin check lists what differs)\n");
  // The users table now exists but has no role column, so the same command gets further and fails
  // on the column instead.
  execute(default_db(), "CREATE TABLE users (name TEXT, password TEXT, uid INTEGER);");
  expect_failure(run({"list-users"}),
                 "tally-admin: ./database/data.db: no such column: role (tally-admin check lists "
                 "what differs from the schema)\n");
  fs::remove(default_db());
  std::ofstream(default_db()) << "not a database, just some text of sufficient length........";
  expect_failure(run({"list-users"}),
                 "tally-admin: ./database/data.db: file is not a database (it is no SQLite "
                 "database; tally-admin restore FILE puts a backup in its place)\n");
}

}  // namespace
}  // namespace tally::testing::admin
