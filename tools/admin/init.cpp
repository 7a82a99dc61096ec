// init: makes the three tables, in a new file or in one that holds no tables yet (the
// empty file that a tallyd started first leaves behind), and chooses its journal mode.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "admin/commands.hpp"
#include "admin/files.hpp"
#include "admin/schema.hpp"
#include "admin/users.hpp"
#include "auth/password.hpp"
#include "base/errno_text.hpp"

namespace tally::admin {
namespace {

namespace fs = std::filesystem;

struct DemoTask {
  const char* name;
  std::int64_t points;
};
constexpr DemoTask kDemoTasks[] = {
    {"Wash the dishes", 10}, {"Take out the trash", 5}, {"Water the plants", 3}};

// Adds the demo tasks and user; gives the lines that report them.
Result<std::string> add_demo_data(sqlite3* db, std::string_view demo_hash) {
  std::string report;
  auto s = prepare(db, "INSERT INTO activities (name, points) VALUES (?1, ?2)");
  if (!s) return Failed(s.error());
  for (const auto& task : kDemoTasks) {
    sqlite3_reset(s->get());
    bind_text(s->get(), 1, task.name);
    sqlite3_bind_int64(s->get(), 2, task.points);
    if (auto done = step_done(db, s->get()); !done) return Failed(done.error());
    report += "added task " + std::to_string(sqlite3_last_insert_rowid(db)) + ": " + task.name +
              " (" + std::to_string(task.points) + " points)\n";
  }
  if (auto added = insert_user(db, "demo", demo_hash, 1, "user"); !added) {
    return Failed(added.error());
  }
  report += "added user demo (uid 1)\n";
  report += "demo login: name \"demo\", password \"demo\"\n";
  return report;
}

// Sets the journal mode, then makes the tables (and the demo data) in one transaction,
// so that a failure leaves no half schema. The table count is asked again inside the
// transaction, which a second init cannot enter at the same time.
Result<std::string> fill_database(const Options& o, const std::optional<std::string>& demo_hash) {
  auto db = open_db(o.db, SQLITE_OPEN_READWRITE);
  if (!db) return Failed(db.error());
  if (auto mode = set_journal_mode(db->get(), o.journal); !mode) return Failed(mode.error());
  auto transaction = Transaction::begin(db->get());
  if (!transaction) return Failed(transaction.error());
  auto tables = count_tables(db->get());
  if (!tables) return Failed(tables.error());
  if (*tables != 0) return Failed("another program made tables in it meanwhile");
  if (auto made = exec(db->get(), std::string(kSchema)); !made) return Failed(made.error());
  std::string report = "created database: " + o.db + "\njournal mode: " + o.journal + "\n";
  if (demo_hash) {
    auto demo = add_demo_data(db->get(), *demo_hash);
    if (!demo) return Failed(demo.error());
    report += *demo;
  }
  if (auto committed = transaction->commit(); !committed) return Failed(committed.error());
  return report;
}

// An existing file: filled when it has no tables, left alone when its tables match the
// schema, refused otherwise.
int init_existing(const Options& o, const std::optional<std::string>& demo_hash) {
  auto db = open_db(o.db, SQLITE_OPEN_READWRITE);
  if (!db) return fail(db.error());
  auto tables = count_tables(db->get());
  if (!tables) return fail("cannot read " + o.db + ": " + tables.error());
  if (*tables == 0) {
    auto report = fill_database(o, demo_hash);
    if (!report) return fail("cannot create the tables in " + o.db + ": " + report.error());
    std::cout << *report;
    return kOk;
  }
  auto differences = schema_differences(db->get());
  if (!differences) return fail("cannot read " + o.db + ": " + differences.error());
  if (differences->empty()) {
    std::cout << "database already exists: " << o.db << '\n';
    return kOk;
  }
  std::string message = o.db + " holds tables that differ from the schema; nothing was changed:";
  for (const auto& line : *differences) message += "\n  " + line;
  return fail(message);
}

}  // namespace

int run_init(const Options& o) {
  std::optional<std::string> demo_hash;
  if (o.demo) {
    auto made = tally::auth::hash_password("demo");
    if (!made) return fail(made.error());
    demo_hash = std::move(*made);
  }
  if (auto made = make_parent_directories(o.db); !made) return fail(made.error());
  const fs::path path(o.db);

  // Creating the file exclusively tells a new file from an existing one without a race
  // against a second init.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) return init_existing(o, demo_hash);
  if (fd < 0) return fail("cannot create " + o.db + ": " + tally::errno_text(errno));
  ::close(fd);

  auto report = fill_database(o, demo_hash);
  if (!report) {
    std::error_code ec;
    fs::remove(path, ec);
    return fail("cannot create the tables in " + o.db + ": " + report.error());
  }
  std::cout << *report;
  return kOk;
}

}  // namespace tally::admin
