// What one listed row costs: the reading rules for a text column, and a whole listing
// on a real database file (SQLite's own work, reading the rows and writing the reply).
// Each is measured the way the listings did it before (every row read into a record
// with std::string fields, kept in a List, and the whole list rendered at the end into
// a per-thread string) and the way they do it now (each row read into views and
// written at once into the reply's bytes with ListingWriter). The per_row counter is
// the time of one row. Rendering alone is in micro_json.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "api/history.hpp"
#include "api/tasks.hpp"
#include "base/byte_buffer.hpp"
#include "json/listing.hpp"
#include "json/writer.hpp"
#include "store/reading.hpp"
#include "store/store.hpp"

namespace {

using namespace tally;
using api::historyArray;
using api::historyData;
using api::task;
using api::taskArray;

void count_rows(benchmark::State& state, std::int64_t rows_per_iteration) {
  state.counters["per_row"] =
      benchmark::Counter(static_cast<double>(state.iterations() * rows_per_iteration),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// ---- the reading rules, one text column --------------------------------------------

// Into a std::string field that a fresh record brings each row, as the listings did: a
// text longer than the short-string buffer (a history time) allocates every row.
void BM_read_text_into_fresh_string(benchmark::State& state) {
  const std::string_view text = "2026-12-20 10:00:00";
  const store::RowValue value = store::row_value_from_text(text, store::DeclaredKind::plain);
  for (auto _ : state) {
    std::string field;
    if (!store::read_into(value, field)) state.SkipWithError("did not read");
    benchmark::DoNotOptimize(field.data());
  }
}

void BM_read_text_into_view(benchmark::State& state) {
  const std::string_view text = "2026-12-20 10:00:00";
  const store::RowValue value = store::row_value_from_text(text, store::DeclaredKind::plain);
  for (auto _ : state) {
    store::TextView field;
    if (!store::read_into(value, field)) state.SkipWithError("did not read");
    benchmark::DoNotOptimize(field.text().data());
  }
}

// ---- the whole listing on a database file ------------------------------------------

class Fixture {
 public:
  explicit Fixture(int rows) {
    char pattern[] = "/tmp/tally-micro-listing-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/data.db";
    sqlite3* raw = nullptr;
    sqlite3_open(path_.c_str(), &raw);
    const std::string sql =
        "CREATE TABLE activities (tid INTEGER PRIMARY KEY, name TEXT, points INTEGER);"
        "CREATE TABLE history (uid INTEGER, taskid INTEGER, time TEXT, pointsGained INTEGER);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows) +
        ") INSERT INTO activities (name, points) SELECT printf('Task number %d', i), i % 50 + 1 "
        "FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows) +
        ") INSERT INTO history SELECT i % 100 + 1, i % 10 + 1,"
        " printf('2026-12-%02d 10:%02d:00', i % 28 + 1, i % 60), i % 50 + 1 FROM n;";
    sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    handle_ = std::make_unique<store::Handle>(path_);
  }
  ~Fixture() {
    handle_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  store::Handle& db() { return *handle_; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
  std::unique_ptr<store::Handle> handle_;
};

// SQLite alone: step and the column calls of every row, as the database ceiling does.
void BM_list_tasks_sqlite_only(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  sqlite3* raw = nullptr;
  sqlite3_open_v2(f.path().c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "SELECT * FROM activities", -1, &st, nullptr);
    std::size_t sink = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < 3; ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_TEXT) {
          sink += static_cast<std::size_t>(sqlite3_column_text(st, i)[0]) +
                  static_cast<std::size_t>(sqlite3_column_bytes(st, i));
        } else {
          sink += static_cast<std::size_t>(sqlite3_column_int64(st, i));
        }
      }
    }
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(sink);
  }
  sqlite3_close_v2(raw);
  count_rows(state, state.range(0));
}

// The two listings: their query, record types, and how a row is read each way.
struct Tasks {
  using Record = task;
  using Listing = taskArray;
  static constexpr const char* sql = "SELECT * FROM activities";
  static bool read(store::Cursor& c, task& row) {
    return c.read_row({&row.TID, &row.Name, &row.Points}).has_value();
  }
  static bool append(store::Cursor& c, json::ListingWriter<taskArray>& listing) {
    std::int64_t tid = 0, points = 0;
    store::TextView name;
    if (!c.read_row({&tid, &name, &points})) return false;
    listing.append_row(tid, name.text(), points);
    return true;
  }
};

struct History {
  using Record = historyData;
  using Listing = historyArray;
  static constexpr const char* sql = "SELECT * FROM history";
  static bool read(store::Cursor& c, historyData& row) {
    return c.read_row({&row.UID, &row.TID, &row.Time, &row.PointsGained}).has_value();
  }
  static bool append(store::Cursor& c, json::ListingWriter<historyArray>& listing) {
    std::int64_t uid = 0, tid = 0, points = 0;
    store::TextView time;
    if (!c.read_row({&uid, &tid, &time, &points})) return false;
    listing.append_row(uid, tid, time.text(), points);
    return true;
  }
};

template <class Kind>
void BM_list_via_records(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    auto cursor = f.db().query(Kind::sql);
    json::List<typename Kind::Record> rows;
    while (cursor->advance()) {
      typename Kind::Record row;
      if (!Kind::read(*cursor, row)) state.SkipWithError("a row did not read");
      if (!rows) rows.emplace();
      rows->push_back(std::move(row));
    }
    cursor->release();
    out.clear();
    json::write_json(typename Kind::Listing{std::move(rows)}, out);
    benchmark::DoNotOptimize(out.data());
  }
  count_rows(state, state.range(0));
}

template <class Kind>
void BM_list_row_by_row(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto cursor = f.db().query(Kind::sql);
    json::ListingWriter<typename Kind::Listing> listing;
    while (cursor->advance()) {
      if (!Kind::append(*cursor, listing)) state.SkipWithError("a row did not read");
    }
    cursor->release();
    ByteBuffer body = std::move(listing).finish();
    benchmark::DoNotOptimize(body.data());
  }
  count_rows(state, state.range(0));
}

}  // namespace

BENCHMARK(BM_read_text_into_fresh_string);
BENCHMARK(BM_read_text_into_view);
BENCHMARK(BM_list_tasks_sqlite_only)->Arg(1000);
BENCHMARK_TEMPLATE(BM_list_via_records, Tasks)->Arg(1000);
BENCHMARK_TEMPLATE(BM_list_row_by_row, Tasks)->Arg(1000);
BENCHMARK_TEMPLATE(BM_list_via_records, History)->Arg(1000)->Arg(20000);
BENCHMARK_TEMPLATE(BM_list_row_by_row, History)->Arg(1000)->Arg(20000);
