// The reading rules: a column value becomes a row value, and a row value goes into a
// field. Each list row costs three or four of these. And one lookup on a pooled
// connection, with the check that its file is still the one at the path.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/guard.hpp"
#include "store/guard_files.hpp"
#include "store/reading.hpp"
#include "store/store.hpp"

namespace {

using namespace tally::store;

void BM_read_integer(benchmark::State& state) {
  const DeclaredKind declared = classify_declared_type("INTEGER");
  std::int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(n);
    const RowValue v = row_value_from_integer(n + 1234, declared);
    std::int64_t field = 0;
    if (!read_into(v, field)) {
      state.SkipWithError("integer did not read");
      break;
    }
    n = field - 1234;
    benchmark::DoNotOptimize(field);
  }
}

// The field is reused, as a list handler's record field would be overwritten; the
// text fits the short-string buffer, like most task names.
void BM_read_text(benchmark::State& state) {
  const DeclaredKind declared = classify_declared_type("TEXT");
  const std::string_view text = "Water the plants";
  std::string field;
  for (auto _ : state) {
    benchmark::DoNotOptimize(text.data());
    const RowValue v = row_value_from_text(text, declared);
    if (!read_into(v, field)) {
      state.SkipWithError("text did not read");
      break;
    }
    benchmark::DoNotOptimize(field.data());
  }
}

// A DATETIME column: the text is parsed by the time layouts and written back in
// RFC 3339 form.
void BM_read_datetime_text(benchmark::State& state) {
  const DeclaredKind declared = classify_declared_type("DATETIME");
  const std::string_view text = "2026-12-20 10:00:00";
  std::string field;
  for (auto _ : state) {
    benchmark::DoNotOptimize(text.data());
    const RowValue v = row_value_from_text(text, declared);
    if (!read_into(v, field)) {
      state.SkipWithError("datetime did not read");
      break;
    }
    benchmark::DoNotOptimize(field.data());
  }
  if (field != "2026-12-20T10:00:00Z") state.SkipWithError("unexpected RFC 3339 text");
}

// Classifying a declared type happens once per column per cursor.
void BM_classify_declared_type(benchmark::State& state) {
  const std::string_view names[] = {"integer", "text", "datetime", "TEXT"};
  std::size_t i = 0;
  for (auto _ : state) {
    std::string_view name = names[i++ & 3];
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(classify_declared_type(name));
  }
}

// A database file with one user in a fresh temporary directory, removed at the end.
class UsersFile {
 public:
  UsersFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tally-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    sqlite3* raw = nullptr;
    sqlite3_open(path().c_str(), &raw);
    sqlite3_exec(raw,
                 "CREATE TABLE users(name TEXT, password TEXT, uid INTEGER, role TEXT);"
                 "INSERT INTO users VALUES('ann', 'pw', 1, 'r');",
                 nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  ~UsersFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string path() const { return (dir_ / "data.db").string(); }

 private:
  std::filesystem::path dir_;
};

// The login lookup on an idle connection, as POST /login runs it: hand-out, the
// statement the connection keeps for the text bound, one step, reset, give back.
void BM_lookup_on_pooled_connection(benchmark::State& state) {
  UsersFile file;
  Handle handle(file.path());
  std::string name, password, role;
  std::int64_t uid = 0;
  for (auto _ : state) {
    if (!handle.single_row_query("SELECT * FROM users WHERE name=?", {"ann"})
             .read({&name, &password, &uid, &role})) {
      state.SkipWithError("lookup failed");
      break;
    }
    benchmark::DoNotOptimize(uid);
  }
}

// The hand-out check alone: SQLite compares the open file with the one at the path.
void BM_file_has_moved_check(benchmark::State& state) {
  UsersFile file;
  sqlite3* raw = nullptr;
  sqlite3_open(file.path().c_str(), &raw);
  sqlite3_exec(raw, "SELECT count(*) FROM users", nullptr, nullptr, nullptr);
  int moved = 0;
  for (auto _ : state) {
    sqlite3_file_control(raw, "main", SQLITE_FCNTL_HAS_MOVED, &moved);
    benchmark::DoNotOptimize(moved);
  }
  if (moved != 0) state.SkipWithError("the file reports moved");
  sqlite3_close(raw);
}

// What a pool miss costs, piece by piece, on a write-ahead-log file: range(0) is how far
// the miss goes (0 open and close, 1 plus the two settings, 2 plus the first prepare,
// which reads the schema, 3 plus one step of that lookup), range(1) is 1 for
// SQLite's own mutex per connection (the flag the pool used to open with), 0 without.
void BM_pool_miss(benchmark::State& state) {
  UsersFile file;
  {
    sqlite3* raw = nullptr;
    sqlite3_open(file.path().c_str(), &raw);
    sqlite3_exec(raw, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  sqlite3* keeper = nullptr;  // as in tallyd, another connection keeps the -wal open
  sqlite3_open(file.path().c_str(), &keeper);
  sqlite3_exec(keeper, "SELECT count(*) FROM users", nullptr, nullptr, nullptr);
  const int pieces = static_cast<int>(state.range(0));
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    (state.range(1) != 0 ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX);
  for (auto _ : state) {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(file.path().c_str(), &raw, flags, nullptr) != SQLITE_OK) {
      state.SkipWithError("open failed");
      break;
    }
    if (pieces >= 1) {
      sqlite3_exec(raw, "PRAGMA locking_mode = NORMAL; PRAGMA synchronous = NORMAL;", nullptr,
                   nullptr, nullptr);
    }
    sqlite3_stmt* stmt = nullptr;
    if (pieces >= 2)
      sqlite3_prepare_v2(raw, "SELECT * FROM users WHERE name='ann'", -1, &stmt, nullptr);
    if (pieces >= 3 && sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError("lookup failed");
    sqlite3_finalize(stmt);
    sqlite3_close_v2(raw);
  }
  sqlite3_close(keeper);
}

}  // namespace

// What every insert adds before it is answered: the evidence that the file is still the
// one first seen (stats of the path, and of the -wal and -shm with a write-ahead log,
// and the header read through the connection), compared. Argument: 1 for a write-ahead
// log, 0 for the rollback journal.
void BM_judge_file_evidence(benchmark::State& state) {
  UsersFile file;
  sqlite3* raw = nullptr;
  sqlite3_open(file.path().c_str(), &raw);
  if (state.range(0) == 1)
    sqlite3_exec(raw, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr);
  sqlite3_exec(raw, "SELECT count(*) FROM users", nullptr, nullptr, nullptr);
  sqlite3_file* main = main_file(raw);
  const Evidence baseline = read_evidence(file.path(), main);
  if (!complete(baseline)) state.SkipWithError("no complete evidence");
  for (auto _ : state) {
    const Evidence now = read_evidence(file.path(), main);
    if (difference(baseline, now)) {
      state.SkipWithError("the file differs");
      break;
    }
  }
  sqlite3_close(raw);
}

// One insert through the handle, as POST /addTask runs it (writer turn, hand-out, the
// kept statement bound and stepped, the judgment, give back). Argument as above.
void BM_insert_through_handle(benchmark::State& state) {
  UsersFile file;
  if (state.range(0) == 1) {
    sqlite3* raw = nullptr;
    sqlite3_open(file.path().c_str(), &raw);
    sqlite3_exec(raw, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  Handle handle(file.path());
  for (auto _ : state) {
    if (!handle.execute("INSERT INTO users VALUES(?, 'pw', 2, 'r')", {"bob"})) {
      state.SkipWithError("insert failed");
      break;
    }
  }
}

BENCHMARK(BM_judge_file_evidence)->Arg(0)->Arg(1);
BENCHMARK(BM_insert_through_handle)->Arg(0)->Arg(1);
BENCHMARK(BM_pool_miss)->ArgsProduct({{0, 1, 2, 3}, {1, 0}});
BENCHMARK(BM_lookup_on_pooled_connection);
BENCHMARK(BM_file_has_moved_check);
BENCHMARK(BM_read_integer);
BENCHMARK(BM_read_text);
BENCHMARK(BM_read_datetime_text);
BENCHMARK(BM_classify_declared_type);
