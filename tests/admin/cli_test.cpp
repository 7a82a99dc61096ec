// tally-admin's command line: what each form of arguments parses to, and the exact
// refusal for each wrong one (main prints it after "tally-admin: ", then the usage).
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/cli.hpp"

namespace tally::admin {

// For failure messages only: the comparison is Options' own ==.
void PrintTo(const Options& o, std::ostream* out) {
  // Keeps an absent value apart from an empty one: nullopt prints as a bare word, while an empty
  // string prints as a pair of quotes.
  const auto optional = [](const auto& v) {
    return v ? ::testing::PrintToString(*v) : std::string("nullopt");
  };
  *out << "{command " << static_cast<int>(o.command) << ", db " << o.db << ", argument "
       << optional(o.argument) << ", demo " << o.demo << ", force " << o.force << ", journal "
       << o.journal << ", role " << optional(o.role) << ", uid " << optional(o.uid) << "}";
}

namespace {

using Args = std::vector<std::string>;

TEST(AdminCli, EachFormParsesToItsOptions) {
  struct Case {
    const char* label;
    Args args;
    Options want;
  };
  const Options defaults;
  // Applies a change to a copy of the defaults, so each case names only the fields its arguments
  // should alter, and the comparison also catches a field altered by mistake.
  const auto with = [&](auto change) {
    Options o = defaults;
    change(o);
    return o;
  };
  // The help forms expect the untouched defaults, so a default-constructed Options must already
  // hold the help command.
  const Case cases[] = {
      {"init with every default", {"init"}, with([](Options& o) { o.command = Command::kInit; })},
      {"init with every option",
       {"init", "--demo", "--journal", "delete", "--db", "other.db"},
       with([](Options& o) {
         o.command = Command::kInit;
         o.demo = true;
         o.journal = "delete";
         o.db = "other.db";
       })},
      {"options before the name, the last --db wins",
       {"add-user", "--db", "a.db", "--role", "admin", "ann", "--db", "b.db"},
       with([](Options& o) {
         o.command = Command::kAddUser;
         // Both --db options are accepted and the second replaces a.db, even though the name
         // stands between them.
         o.db = "b.db";
         o.role = "admin";
         o.argument = "ann";
       })},
      {"an empty name and a negative uid, forced",
       {"add-user", "", "--role", "", "--uid", "-5", "--force"},
       with([](Options& o) {
         o.command = Command::kAddUser;
         // An empty name counts as given: the optional holds an empty string, which differs from
         // nullopt. The same goes for the empty role below.
         o.argument = "";
         o.role = "";
         // The word after --uid is taken as its value even though it starts with a dash.
         o.uid = -5;
         o.force = true;
       })},
      {"a value that looks like an option is the value",
       {"add-user", "ann", "--role", "--force"},
       with([](Options& o) {
         o.command = Command::kAddUser;
         o.argument = "ann";
         // Here --force is consumed as the role, so force itself must stay false.
         o.role = "--force";
       })},
      {"the largest uid",
       {"remove-user", "ann", "--uid", "9223372036854775807"},
       with([](Options& o) {
         o.command = Command::kRemoveUser;
         o.argument = "ann";
         // This is 2^63 - 1, the top of the signed 64-bit range; the refusal test below tries the
         // next number up.
         o.uid = INT64_MAX;
       })},
      {"backup to a file", {"backup", "copy.db"}, with([](Options& o) {
         o.command = Command::kBackup;
         o.argument = "copy.db";
       })},
      {"help", {"help"}, defaults},
      {"--help", {"--help"}, defaults},
      {"-h", {"-h"}, defaults},
      {"version", {"--version"}, with([](Options& o) { o.command = Command::kVersion; })},
  };
  // The expected values above are built from the same defaults that the parser starts with, so a
  // changed default would pass every case unnoticed. These two checks pin the literal values.
  EXPECT_EQ(defaults.db, "./database/data.db");
  EXPECT_EQ(defaults.journal, "wal");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = parse_options(c.args);
    // Asserts rather than expects, because the next line dereferences the result; a refusal
    // therefore ends the whole test at that case and prints its text.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, c.want);
  }
}

TEST(AdminCli, WrongArgumentsAreRefusedWithTheirReason) {
  struct Case {
    Args args;
    const char* refusal;
  };
  // Arguments start at the command, without a program name. Commands and journal modes are
  // case-sensitive, and each command takes its own options: --uid is fine for add-user but unknown
  // to init. A single-dash word such as -v is reported as an argument, not an option. For --uid
  // the whole text must be a number in range, so a trailing letter, a leading space, an empty
  // value and 2^63 are all refused.
  const Case cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command: frobnicate"},
      {{"Init"}, "unknown command: Init"},
      {{"init", "--uid", "3"}, "unknown option: --uid"},
      {{"schema", "--db", "x.db"}, "unknown option: --db"},
      {{"check", "-v"}, "unexpected argument: -v"},
      {{"list-users", "ann"}, "unexpected argument: ann"},
      {{"backup", "a.db", "b.db"}, "unexpected argument: b.db"},
      {{"add-user"}, "add-user needs a NAME"},
      {{"add-user", "ann"}, "add-user needs --role ROLE"},
      {{"add-user", "ann", "--role"}, "--role needs a value"},
      {{"restore"}, "restore needs a FILE"},
      {{"backup", ""}, "backup needs a FILE, not an empty one"},
      {{"init", "--journal", "truncate"}, "--journal needs wal or delete, not: truncate"},
      {{"init", "--journal", "WAL"}, "--journal needs wal or delete, not: WAL"},
      {{"set-password", "ann", "--uid", "12x"}, "--uid needs an integer, not: 12x"},
      {{"set-password", "ann", "--uid", ""}, "--uid needs an integer, not: "},
      {{"set-password", "ann", "--uid", " 1"}, "--uid needs an integer, not:  1"},
      {{"set-password", "ann", "--uid", "9223372036854775808"},
       "--uid needs an integer, not: 9223372036854775808"},
      {{"check", "--db", ""}, "--db needs a non-empty PATH"},
  };
  for (const Case& c : cases) {
    std::string joined;
    // The cases have no labels, so the arguments serve as one. Brackets keep an empty argument
    // visible: backup with an empty name shows as [backup][].
    for (const std::string& arg : c.args) joined += "[" + arg + "]";
    SCOPED_TRACE(joined);
    auto parsed = parse_options(c.args);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.refusal);
  }
}

// The last lines of the usage are built from the tool's wait and the store's path.
TEST(AdminCli, UsageEndsWithTheWaitAndTheDefaultPath) {
  const std::string ending =
      "\nEvery command is safe while tallyd runs: it waits up to 60 s for tallyd's writers.\n"
      "PATH defaults to ./database/data.db.\n";
  // Without this check a shorter usage text would make the subtraction below wrap around, and
  // substr would throw instead of giving a readable failure.
  ASSERT_GE(kUsage.size(), ending.size());
  EXPECT_EQ(kUsage.substr(kUsage.size() - ending.size()), ending);
}

}  // namespace
}  // namespace tally::admin
